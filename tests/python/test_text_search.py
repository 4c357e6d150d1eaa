"""Full-text search end to end: Chinese and mixed text, ranking, and the
saved text index and key blooms reused after a restart."""

import glob
import json
import os
import shutil

import pytest

import zarnith_db
from zarnith_db import fnv1a64
from conftest import ev, run_python


def span(i, text, trace="doc"):
    return ev(trace, f"s{i}", i, key=f"e{i}", input_text=text)


CORPUS = [
    "我们在北京大学学习机器学习",
    "今天天气很好，适合出去散步",
    "GPT4模型的推理能力很强",
    "the quick brown fox jumps over the lazy dog",
    "a lazy afternoon with tea",
    "北京的冬天很冷",
    "ＡＢＣ report",
]


def search(db, text, k=10, tenant=None):
    out = db.search(text, k=k, tenant=tenant)
    return [item["span_id"] for item in out], out


def span_id(i):
    return fnv1a64(f"s{i}")  # text span ids are hashed


@pytest.mark.parametrize(
    "query,expected",
    [
        ("北京大学", {0}),
        ("北京", {5}),  # the dictionary cuts 北京大学 as one word
        ("模型", {2}),
        ("gpt4", {2}),  # GPT4模型 yields gpt4, then the cut of 模型
        ("LAZY", {3, 4}),
        ("ａｂｃ", {6}),  # full-width letters lowercase to full-width forms
        ("abc", set()),
        ("zzqx", set()),
    ],
)
def test_dictionary_words_are_searchable(db, query, expected):
    db.ingest([span(i, t) for i, t in enumerate(CORPUS)])
    ids, items = search(db, query)
    assert set(ids) == {span_id(i) for i in expected}
    assert all(item["score"] > 0 for item in items)


def test_scores_have_four_decimals_and_memtable_and_segments_are_both_searched(db):
    db.ingest([span(i, t) for i, t in enumerate(CORPUS[:3])])
    db.flush()
    db.ingest([span(i, t) for i, t in enumerate(CORPUS[3:], start=3)])
    raw = db.request_text("POST", "/v1/search", {"text": "北京 lazy 模型"})
    assert '"score":' in raw
    score_text = raw.split('"score":', 1)[1].split(",", 1)[0]
    assert len(score_text.split(".")[1]) == 4
    ids, _ = search(db, "北京 lazy 模型")
    assert set(ids) == {span_id(i) for i in (2, 3, 4, 5)}


def test_tenants_do_not_see_each_others_hits(db):
    db.ingest([span(0, "shared secret words", trace="a")], tenant="5")
    db.ingest([span(1, "shared secret words", trace="b")], tenant=6)
    db.ingest([span(2, "shared secret words", trace="c")])
    for tenant, expected in (("5", {0}), ("6", {1})):
        ids, _ = search(db, "secret", tenant=tenant)
        assert set(ids) == {span_id(i) for i in expected}


RESTART = """
import json, sys
import zarnith_db
with zarnith_db.open(sys.argv[1]) as db:
    out = db.search(sys.argv[2], k=50)
print(json.dumps(sorted(item["span_id"] for item in out)))
"""


def build_store(data_dir, batches=3, per_batch=40):
    with zarnith_db.open(data_dir) as db:
        for b in range(batches):
            db.ingest([span(b * per_batch + i, f"batch{b} item{i} common words 北京大学") for i in range(per_batch)])
            db.flush()


def search_in_child(data_dir, text):
    proc = run_python(RESTART, data_dir, text)
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


def test_first_search_after_restart_loads_saved_files(data_dir):
    build_store(data_dir)
    assert os.path.exists(os.path.join(data_dir, "bm25/parts"))
    # One key bloom file beside each segment.
    assert len(glob.glob(os.path.join(data_dir, "segments", "seg-*.bloom"))) == 3
    assert len(glob.glob(os.path.join(data_dir, "segments", "seg-*.dat"))) == 3
    hits, log = search_in_child(data_dir, "北京大学")
    assert len(hits) == 50
    assert 'event="bm25_cache_load"' in log
    assert 'event="segment_scan_indexes_ready" segs_scanned=0 cache_loaded=true' in log


def newest_part(data_dir):
    parts = glob.glob(os.path.join(data_dir, "bm25", "part-*.dat"))
    assert parts
    return max(parts, key=lambda p: int(p.rsplit("-", 1)[1].split(".")[0]))


@pytest.mark.parametrize("damage", ["missing_bloom", "truncated_bm25", "other_manifest"])
def test_damaged_or_foreign_files_fall_back_to_a_rebuild(data_dir, tmp_path, damage):
    build_store(data_dir, batches=2)
    expected, _ = search_in_child(data_dir, "batch1")
    bm25 = os.path.join(data_dir, "bm25")
    if damage == "missing_bloom":
        # The text index parts still serve; the blooms come back on demand.
        blooms = glob.glob(os.path.join(data_dir, "segments", "seg-*.bloom"))
        assert blooms
        for path in blooms:
            os.remove(path)
        loaded = "segs_scanned=0 cache_loaded=true"
    elif damage == "truncated_bm25":
        part = newest_part(data_dir)
        with open(part, "r+b") as f:
            f.truncate(os.path.getsize(part) - 3)
        loaded = "cache_loaded=false"
    else:
        # Parts saved for an older manifest: only the segment written after
        # them is indexed again.
        saved = tmp_path / "old-bm25"
        shutil.copytree(bm25, saved)
        with zarnith_db.open(data_dir) as db:
            db.ingest([span(1000, "batch1 late arrival")])
            db.flush()
        shutil.rmtree(bm25)
        shutil.copytree(saved, bm25)
        expected = sorted(expected + [span_id(1000)])
        loaded = "segs_scanned=1 cache_loaded=true"
    hits, log = search_in_child(data_dir, "batch1")
    assert hits == expected
    assert loaded in log
    if damage == "truncated_bm25":
        assert 'segs_scanned=2 cache_loaded=false' in log or 'segs_scanned=3 cache_loaded=false' in log
    # What the first restart rebuilt or re-indexed is saved: the next restart
    # loads it and indexes nothing again.
    hits, log = search_in_child(data_dir, "batch1")
    assert hits == expected
    assert "segs_scanned=0 cache_loaded=true" in log


FILTERED = """
import json, sys
import zarnith_db
db = zarnith_db.open(sys.argv[1])
if sys.argv[2] == "load":
    events = [{"trace_id": f"t{i % 7}", "span_id": f"s{i}", "ext_span_id": f"e{i}", "seq": 1, "event_type": 1,
               "ts": 1000 + i, "model": "a" if i % 2 else "b", "attrs": {"project_id": f"p{i % 3}"},
               "input_text": "common " + " ".join(["rare"] * (i % 5))} for i in range(300)]
    db.ingest(events)
    db.flush()
else:
    for k in (10, 200):
        for flt in ({"model": "a"}, {"project_id": "p1"}, {"model": "a", "project_id": "p2"}):
            out = db.search("common rare", k=k, filter=flt)
            print(json.dumps([[item["span_id"], item["score"]] for item in out]))
db.close()
"""


def test_over_budget_post_filtering_matches_candidate_filtering(data_dir):
    def child(mode, budget=None):
        env = dict(os.environ)
        env.pop("ZR_BM25_FILTER_SET_BUDGET_BYTES", None)
        if budget is not None:
            env["ZR_BM25_FILTER_SET_BUDGET_BYTES"] = budget
        proc = run_python(FILTERED, data_dir, mode, env=env)
        return [json.loads(line) for line in proc.stdout.splitlines()]

    child("load")
    within = child("query")
    over = child("query", budget="+48")  # one key's worth: every narrowing filter is over budget
    assert within == over
    sizes = [len(r) for r in within]
    assert sizes == [10, 10, 10, 150, 100, 50]
