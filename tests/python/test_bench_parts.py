"""Pieces of the benchmark harness whose mistakes would skew its report.

The store's files are sized by kind from path patterns that must keep
working as the read models move from single files to directories of parts;
the Tantivy peer must index exactly one document per span whatever batches
the span's events arrive in, and find Chinese words inside longer clauses.
"""

import json
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))

import disk  # noqa: E402
import tantivy_side  # noqa: E402
import workload  # noqa: E402

KIND_CASES = [
    ("segments/seg-1.dat", "segments"),
    ("segments/seg-12.idx", "segments"),
    ("segments/seg-3.bloom", "blooms"),
    ("segment_bloom.dat", "blooms"),
    ("bm25.dat", "text"),
    ("bm25/part-000004.post", "text"),
    ("text/parts/p-2.dat", "text"),
    ("sidecars/text/p-2.dat", "text"),
    ("filter_attrs.dat", "filter"),
    ("sidecars/filter/part-1.dat", "filter"),
    ("trace_rollup.dat", "rollup"),
    ("sidecars/rollup/part-9.dat", "rollup"),
    ("wal.log", "wal"),
    ("wal.state", "wal"),
    ("wal/0000001.log", "wal"),
    ("manifest.dat", "metadata"),
    ("metadata.dat", "metadata"),
    (".zarnith.readers/pin-77", "metadata"),
    ("gc.log", "metadata"),
    ("vecindex/vectors.dat", "other"),
    ("something-new.bin", "other"),
]


@pytest.mark.parametrize("path,kind", KIND_CASES)
def test_store_files_are_classified_by_path(path, kind):
    assert disk.kind_of(path) == kind


def test_sizes_by_kind_add_up_to_the_directory(tmp_path):
    files = {"segments/seg-1.dat": 700, "segments/seg-1.idx": 50, "bm25.dat": 300,
             "text/p-1.dat": 20, "filter_attrs.dat": 40, "trace_rollup.dat": 30,
             "wal.log": 9, "manifest.dat": 4, "vecindex/v.dat": 3}
    for rel, size in files.items():
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"x" * size)
    sizes = disk.by_kind(str(tmp_path))
    assert list(sizes) == disk.ORDER
    assert sizes == {"blooms": 0, "text": 320, "filter": 40, "rollup": 30, "segments": 750,
                     "wal": 9, "metadata": 4, "other": 3}


def test_a_real_store_directory_has_its_main_kinds(tmp_path):
    from zarnith_db._native import NativeZarnithDB

    db = NativeZarnithDB(str(tmp_path))
    for batch in workload.Workload(3, 60).batches(50):
        body = json.dumps(batch, ensure_ascii=False)
        assert json.loads(db.route_json("POST", "/v1/ingest", body))["ingested"] == len(batch)
    db.flush()
    db.close()
    sizes = disk.by_kind(str(tmp_path))
    total = sum(p.stat().st_size for p in tmp_path.rglob("*") if p.is_file())
    assert sum(sizes.values()) == total
    for kind in ("segments", "text", "metadata"):
        assert sizes[kind] > 0, (kind, sizes)


def _event(trace, span, kind, **fields):
    return {"trace_id": str(trace), "span_id": str(span), "event_type": kind, **fields}


def test_span_folder_makes_one_document_per_span_across_batches():
    folder = tantivy_side.SpanFolder()
    first = folder.add([_event(1, 10, 1, input_text="alpha", span_name="llm.chat"),
                        _event(1, 11, 1, input_text="beta"),
                        _event(1, 11, 2)])
    assert first == [(1, 11, "beta")]
    second = folder.add([_event(1, 10, 2, output_text="gamma"), _event(2, 20, 1,
                                                                       input_text="delta")])
    assert second == [(1, 10, "alpha llm.chat gamma")]
    assert folder.rest() == [(2, 20, "delta")]
    assert folder.rest() == []


def test_han_runs_leave_out_everything_else():
    assert tantivy_side.han_runs("refund 用户风控，拦截。ok 退款") == ["用户风控", "拦截", "退款"]
    assert tantivy_side.han_runs("no chinese here") == []


needs_tantivy = pytest.mark.skipif(not tantivy_side.available()[0],
                                   reason="the tantivy package is not installed")


@needs_tantivy
def test_tantivy_peer_finds_english_or_queries_and_chinese_words(tmp_path):
    index = tantivy_side.create(str(tmp_path))
    writer = index.writer()
    folder = tantivy_side.SpanFolder()
    batches = [
        [_event(5, 1, 1, input_text="refund timeout for the order"),
         _event(5, 2, 1, input_text="gateway latency spike")],
        [_event(5, 1, 2), _event(5, 2, 2),
         _event(6, 3, 1, input_text="我们检查用户风控拦截规则，然后退款。")],
        [_event(6, 3, 2), _event(6, 4, 1, input_text="nothing relevant"), _event(6, 4, 2)],
    ]
    for batch in batches:
        tantivy_side.add_spans(writer, folder.add(batch))
        writer.commit()
    writer.wait_merging_threads()

    reopened = tantivy_side.open_index(str(tmp_path))
    searcher = reopened.searcher()
    assert searcher.num_docs == 4
    cases = [
        (["refund"], [(5, 1)]),
        (["Refund", "latency"], [(5, 1), (5, 2)]),
        (["风控"], [(6, 3)]),       # inside a clause the default tokenizer keeps whole
        (["拦截规则"], [(6, 3)]),   # longer than an n-gram: every trigram must match
        (["欺诈"], []),
        (["absent"], []),
    ]
    for terms, want in cases:
        got = tantivy_side.search_top(reopened, searcher, terms)
        assert sorted(got) == want, terms


def test_a_stopped_flushing_load_is_compared_over_the_same_batches():
    import run

    plain = run.summarize_load({"batch_ns": [10, 20, 30, 40], "rss": [], "load_ns": 100,
                                "events": 8})
    assert plain["cumulative_ns"] == [10, 30, 60, 100]
    assert run.plain_over_same_batches(plain, {"stopped_after_batches": 3}) == 60
    assert run.plain_over_same_batches(plain, {}) == 100


def test_own_rows_meet_or_miss_their_bounds():
    import report

    cases = [  # value, compared with, bound, ratio cell, met
        (110, 100, ("ratio", 1.2), "1.10×", "yes"),
        (130, 100, ("ratio", 1.2), "1.30×", "no"),
        (900, None, ("value", 1024), "n/a", "yes"),
        (1100, None, ("value", 1024), "n/a", "no"),
        (None, 100, ("ratio", 1.2), "n/a", "n/a"),
    ]
    for value, versus, bound, ratio, met in cases:
        cells = report.own_row("x", value, "MiB", versus, "y" if versus else "", bound)
        assert (cells[3], cells[5]) == (ratio, met), (value, versus, bound)
