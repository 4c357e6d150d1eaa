"""The filter and rollup read models kept as part files that follow the
segments: answers over many parts (spans and traces straddling flushes,
later events changing filter fields, restarts) equal those of one model
rebuilt from every segment; a crash re-applies only the segments the parts
do not cover; damaged parts or catalogs and whole-model files of earlier
versions open without an error."""

import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

import zarnith_db
from conftest import BASE_TS, ev, ingest
from part_files import catalog_parts

MODELS = ["m-a", "m-b", "m-c"]
AGENTS = ["planner", "coder", None]
PROJECTS = ["p1", "p2", "p3"]


def random_batches(seed, batches=24, per_batch=30):
    """Batches of events over a small key space: spans start in one batch and
    end or change in later ones, so a span's events land in several parts,
    and later events move it between filter values."""
    rng = random.Random(seed)
    seq = {}
    out = []
    for b in range(batches):
        batch = []
        for _ in range(per_batch):
            trace = f"t{rng.randrange(12)}"
            span = f"{trace}-s{rng.randrange(6)}"
            n = seq.get(span, 0) + 1
            seq[span] = n
            fields = {}
            if rng.random() < 0.7:
                fields["model"] = rng.choice(MODELS)
            agent = rng.choice(AGENTS)
            if agent:
                fields["agent_name"] = agent
            if rng.random() < 0.6:
                fields["attrs"] = {"project_id": rng.choice(PROJECTS), "mode": rng.choice(["fast", "slow"])}
            if rng.random() < 0.5:
                fields["input_tokens"] = rng.randrange(100)
            if rng.random() < 0.3:
                fields["status"] = rng.randrange(3)
            if rng.random() < 0.5:
                fields["session_id"] = f"sess{rng.randrange(4)}"
            batch.append(ev(trace, span, b * 1000 + len(batch), key=f"k-{span}", seq=n,
                            event_type=1 if n == 1 else rng.choice([2, 3]),
                            input_text=f"word{rng.randrange(5)} text", **fields))
        out.append(batch)
    return out


def strip_plans(value):
    """The answer without its read plans: page counts differ between one
    file and several parts; everything else must be equal."""
    if isinstance(value, dict):
        return {k: strip_plans(v) for k, v in value.items() if k not in ("readPlan",)}
    if isinstance(value, list):
        return [strip_plans(v) for v in value]
    return value


QUERIES = [
    ("POST", "/v1/trace-search", {"model": "m-a", "limit": 500}),
    ("POST", "/v1/trace-search", {"agent_name": "planner", "limit": 500}),
    ("POST", "/v1/trace-search", {"project_id": "p2", "limit": 500}),
    ("POST", "/v1/trace-search", {"model": "m-b", "project_id": "p1", "limit": 500}),
    ("POST", "/v1/trace-search", {"status": 1, "limit": 500}),
    ("POST", "/v1/trace-search", {"model": "m-c", "time_from": str(BASE_TS + 8000), "limit": 500}),
    ("POST", "/v1/trace-search", {"traceId": "t3", "limit": 500}),
    ("POST", "/v1/trace-aggregate", {"groupBy": "model"}),
    ("POST", "/v1/trace-aggregate", {"groupBy": "project_id,agent_name"}),
    ("POST", "/v1/trace-aggregate", {"groupBy": "status", "model": "m-a"}),
    ("GET", "/v1/traces", None),
    ("GET", "/v1/sessions?limit=500", None),
    ("GET", "/v1/sessions?limit=500&project_id=p1", None),
    ("POST", "/v1/search", {"query": "word1", "k": 500, "filter": {"model": "m-b"}}),
    ("POST", "/v1/search", {"query": "text", "k": 500, "filter": {"project_id": "p3", "mode": "fast"}}),
]


def answers(db):
    out = []
    for method, path, body in QUERIES:
        text = db.request_text(method, path, json.dumps(body) if body is not None else None)
        out.append(strip_plans(json.loads(text)))
    return out


def rebuilt_answers(data_dir, tmp_path):
    """The answers of the same segments with every read-model file removed,
    so both models are rebuilt whole from the segments."""
    copy = str(tmp_path / "rebuilt")
    shutil.copytree(data_dir, copy)
    for name in ("filter", "rollup"):
        shutil.rmtree(os.path.join(copy, name), ignore_errors=True)
    for name in ("filter_attrs.dat", "trace_rollup.dat"):
        if os.path.exists(os.path.join(copy, name)):
            os.remove(os.path.join(copy, name))
    db = zarnith_db.open(copy)
    try:
        return answers(db)
    finally:
        db.close()


def test_parts_answer_like_one_rebuilt_model(data_dir, tmp_path, capfd):
    db = zarnith_db.open(data_dir)
    for i, batch in enumerate(random_batches(7)):
        ingest(db, batch)
        if i % 2 == 1:
            db.flush()  # a new part per flush
        if i in (9, 17):
            db.close()  # restarts in the middle: the parts are loaded again
            db = zarnith_db.open(data_dir)
    got = answers(db)  # parts plus rows still in memory
    db.close()
    log = capfd.readouterr().err
    assert 'event="filter_attrs_part_written"' in log and 'event="trace_rollup_part_written"' in log
    # Enough flushes for the size tiers to merge parts.
    assert 'event="filter_attrs_parts_merged"' in log and 'event="trace_rollup_parts_merged"' in log
    for model in ("filter", "rollup"):
        parts, _ = catalog_parts(data_dir, model)
        assert 1 <= len(parts) < 12
        assert not os.path.exists(os.path.join(data_dir, f"{model}_attrs.dat"))
    want = rebuilt_answers(data_dir, tmp_path)
    assert got == want
    # Every filter query found something: the comparison is not of empty lists.
    assert all(a.get("total", 1) or a.get("items") for a in got if isinstance(a, dict))
    db = zarnith_db.open(data_dir)
    assert answers(db) == want
    db.close()


CHILD = """
import json, os, sys
import zarnith_db
batches = json.loads(open(sys.argv[2]).read())
db = zarnith_db.open(sys.argv[1])
for batch in batches:
    db.ingest(batch)
print("loaded", flush=True)
os._exit(0)   # no flush, no close
"""


def big_batches(seed, batches, per_batch):
    rng = random.Random(seed)
    out = []
    for b in range(batches):
        batch = []
        for i in range(per_batch):
            n = b * per_batch + i
            trace = f"c{n // 8}"
            batch.append(ev(trace, f"{trace}-{n % 8}", n, key=f"c{n}", model=rng.choice(MODELS),
                            attrs={"project_id": rng.choice(PROJECTS)}, session_id=f"cs{n % 5}",
                            input_tokens=n % 7, input_text="crash"))
        # A later event of an earlier span: its row changes after its part.
        if b > 0:
            old = rng.randrange(b * per_batch)
            trace = f"c{old // 8}"
            batch.append(ev(trace, f"{trace}-{old % 8}", b * per_batch, key=f"c{old}", seq=2, event_type=2,
                            model="m-late", status=2))
        out.append(batch)
    return out


def test_crash_after_auto_flushes_reapplies_only_uncovered_segments(data_dir, tmp_path, capfd, monkeypatch):
    # Every automatic flush saves parts (the children inherit this).
    monkeypatch.setenv("ZR_PART_MIN_RECORDS", "1")
    # 4096 rows fill the memtable: a first child writes three segments and
    # their parts through automatic flushes only, then dies.
    first = tmp_path / "first.json"
    first.write_text(json.dumps(big_batches(1, 13, 1000)))
    subprocess.run([sys.executable, "-c", CHILD, data_dir, str(first)], check=True, capture_output=True)
    parts, covered = catalog_parts(data_dir, "filter")
    assert covered > 0 and parts
    # Opening re-applies what the parts miss; closing flushes the rest.
    db = zarnith_db.open(data_dir)
    db.close()
    capfd.readouterr()
    second = tmp_path / "second.json"
    batches = big_batches(2, 9, 1000)
    for batch in batches:
        for e in batch:
            e["ext_span_id"] += "-2"
            e["trace_id"] = "d" + e["trace_id"]
            e["span_id"] = "d" + e["span_id"]
    second.write_text(json.dumps(batches))
    subprocess.run([sys.executable, "-c", CHILD, data_dir, str(second)], check=True, capture_output=True)
    capfd.readouterr()

    db = zarnith_db.open(data_dir)
    got = answers(db)
    db.close()
    log = capfd.readouterr().err
    loads = [l for l in log.splitlines() if 'event="filter_attrs_cache_load"' in l]
    assert loads, log
    # The second child's automatic flushes wrote their parts: no segment is
    # re-applied and neither model is rebuilt or rewritten whole; only the
    # WAL tail is replayed.
    assert "segs_reapplied=0" in loads[0], loads[0]
    assert 'event="trace_rollup_cache_load"' in log
    assert "full=true" not in log
    assert got == rebuilt_answers(data_dir, tmp_path)


def test_kill_without_parts_written_for_recent_segments(data_dir, tmp_path, capfd):
    """Parts older than the manifest (the catalog of an earlier flush kept in
    place while later segments were committed) re-apply exactly the later
    segments."""
    db = zarnith_db.open(data_dir)
    batches = random_batches(11, batches=12)
    for batch in batches[:6]:
        ingest(db, batch)
        db.flush()
    db.close()
    saved = {m: tmp_path / f"saved-{m}" for m in ("filter", "rollup")}
    for m, path in saved.items():
        shutil.copytree(os.path.join(data_dir, m), path)
    db = zarnith_db.open(data_dir)
    for batch in batches[6:]:
        ingest(db, batch)
        db.flush()
    db.close()
    # Put the older parts back: as if the process had died before writing
    # the parts of its last six flushes.
    for m, path in saved.items():
        shutil.rmtree(os.path.join(data_dir, m))
        shutil.copytree(path, os.path.join(data_dir, m))
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    got = answers(db)
    db.close()
    log = capfd.readouterr().err
    load = next(l for l in log.splitlines() if 'event="filter_attrs_cache_load"' in l)
    assert "segs_reapplied=6" in load, load
    assert got == rebuilt_answers(data_dir, tmp_path)


def flip(path, at):
    with open(path, "r+b") as f:
        b = bytearray(f.read())
        at = at % len(b)
        f.seek(at)
        f.write(bytes([b[at] ^ 0x20]))


@pytest.mark.parametrize("model", ["filter", "rollup"])
@pytest.mark.parametrize("target", ["catalog.dat", "newest.dat", "oldest.dat", "oldest.keys", "missing"])
def test_damaged_part_or_catalog_reopens_with_full_answers(data_dir, tmp_path, capfd, model, target):
    db = zarnith_db.open(data_dir)
    for batch in random_batches(3, batches=8):
        ingest(db, batch)
        db.flush()
    want = answers(db)
    db.close()
    parts, _ = catalog_parts(data_dir, model)
    assert len(parts) >= 2
    d = os.path.join(data_dir, model)
    if target == "catalog.dat":
        flip(os.path.join(d, "catalog.dat"), 20)
    elif target == "missing":
        os.remove(os.path.join(d, f"part-{parts[0][0]}.dat"))
    else:
        which = parts[-1][0] if target.startswith("newest") else parts[0][0]
        ext = target.split(".")[1]
        path = os.path.join(d, f"part-{which}.{ext}")
        flip(path, os.path.getsize(path) // 2)
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    assert answers(db) == want
    ingest(db, random_batches(4, batches=1)[0])
    db.flush()
    after = answers(db)
    db.close()
    db = zarnith_db.open(data_dir)
    assert answers(db) == after
    db.close()
    assert after == rebuilt_answers(data_dir, tmp_path)


LEGACY = """
import sys, zarnith_db
db = zarnith_db.open(sys.argv[1])
db.close()
"""


def test_whole_model_file_of_earlier_version_opens(data_dir, tmp_path, capfd):
    """A directory whose models are the whole-model files of earlier versions
    (made here by writing them with the current writer through the legacy
    names): they are adopted or rebuilt silently, and replaced by parts."""
    db = zarnith_db.open(data_dir)
    for batch in random_batches(5, batches=6):
        ingest(db, batch)
        db.flush()
    want = answers(db)
    db.close()
    # Stand-ins for files an earlier version saved: no parts, and files that
    # do not describe the manifest (they count as absent).
    for m in ("filter", "rollup"):
        shutil.rmtree(os.path.join(data_dir, m))
    for name in ("filter_attrs.dat", "trace_rollup.dat"):
        with open(os.path.join(data_dir, name), "wb") as f:
            f.write(b"AFRZ" + b"\0" * 100)
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    assert answers(db) == want
    db.close()
    assert "error" not in capfd.readouterr().err.lower().replace("error_", "")
    for m in ("filter", "rollup"):
        assert os.path.exists(os.path.join(data_dir, m, "catalog.dat"))
    assert not os.path.exists(os.path.join(data_dir, "filter_attrs.dat"))


STEPPED_CHILD = """
import json, os, sys
import zarnith_db
db = zarnith_db.open(sys.argv[1])
for batch in json.loads(open(sys.argv[2]).read()):
    for event in batch:
        db.ingest([event])  # one write call, one merge step, per event
    db.flush()  # a part per batch
if sys.argv[3] == "kill":
    os._exit(0)  # merges still in progress are lost with the process
db.close()
"""


@pytest.mark.parametrize("end", ["close", "kill"])
def test_merges_in_steps_answer_like_one_rebuilt_model(data_dir, tmp_path, end):
    """Merges that gather two rows per write call run over many calls, while
    new parts are written beside them; the answers, after a clean close or
    a kill with merges unfinished, equal those of one rebuilt model."""
    path = tmp_path / "batches.json"
    path.write_text(json.dumps(random_batches(5, batches=20)))
    env = dict(os.environ, ZR_PART_MERGE_STEP="16", ZR_LOG_LEVEL="INFO")
    proc = subprocess.run([sys.executable, "-c", STEPPED_CHILD, data_dir, str(path), end], env=env,
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    for model in ("filter_attrs", "trace_rollup"):
        merged = [l for l in proc.stderr.splitlines() if f'event="{model}_parts_merged"' in l]
        assert merged, proc.stderr[-3000:]
    for model in ("filter", "rollup"):
        parts, _ = catalog_parts(data_dir, model)
        assert 1 <= len(parts) < 12
    db = zarnith_db.open(data_dir)
    got = answers(db)
    db.close()
    assert got == rebuilt_answers(data_dir, tmp_path)
