"""Smoke run of the benchmark harness (bench/run.py) at its small scale.

It checks that every system loaded the whole workload and answered every
measurement (Tantivy where it applies, when the package is installed), that
the store's own loads (flushing every 10th batch; crashing after a flush at
90%) loaded everything and the crashed directory reopened and answered, and
that the Markdown report was written. It asserts nothing about speed:
timings on a shared test machine say nothing.
"""

import importlib.util
import json
import math
import subprocess
import sys
from pathlib import Path

RUN = Path(__file__).resolve().parents[2] / "bench" / "run.py"
PEER = importlib.util.find_spec("tantivy") is not None
SEARCH_KEYS = {"search_very_common", "search_common", "search_rare", "search_multi",
               "search_chinese", "search_all"}


def test_small_benchmark_answers_everything_and_reports(tmp_path):
    work, report = tmp_path / "work", tmp_path / "report.md"
    proc = subprocess.run(
        [sys.executable, str(RUN), "--scale", "small", "--workdir", str(work),
         "--report", str(report)],
        capture_output=True, text=True, timeout=600,
    )
    assert proc.returncode == 0, proc.stderr[-4000:]
    results = json.loads((work / "results.json").read_text(encoding="utf-8"))
    events = results["meta"]["events"]
    assert events > 0

    for system in ("store", "otlp", "sqlite"):
        loaded = results["ingest"][system]
        assert "unavailable" not in loaded, loaded
        assert loaded["events"] == events, system
        assert loaded["batch"]["n"] > 0

    for system in ("store", "sqlite") + (("tantivy",) if PEER else ()):
        opened = results["open"][system]
        assert "unavailable" not in opened, opened
        assert opened["both"]["n"] > 0

    spans, batches = results["meta"]["spans"], math.ceil(events / 1000)
    store = results["ingest"]["store"]
    assert [p["share"] for p in store["rss"]] == [0.25, 0.5, 1.0]
    assert [p["batches"] for p in store["rss"]] == [math.ceil(batches * s)
                                                    for s in (0.25, 0.5, 1.0)]
    assert all(p["rss_mib"] > 0 for p in store["rss"])
    assert store["rss"][-1]["events"] == events
    assert 0 < store["final_flush_ns"] <= store["close_ns"]
    if PEER:
        peer = results["ingest"]["tantivy"]
        assert peer["events"] == events and peer["docs"] == spans
        assert results["ingest"]["disk_mib"]["tantivy"] > 0
    else:
        assert "unavailable" in results["ingest"]["tantivy"]

    kinds = results["ingest"]["store_kinds_mib"]
    assert abs(sum(kinds.values()) - results["ingest"]["disk_mib"]["store"]) < 0.01
    assert kinds["segments"] > 0 and kinds["text"] > 0 and kinds["wal"] > 0

    persist = results["persistence"]
    every = persist["flush_every"]
    assert every["events"] == events and every["flush"]["n"] == batches // 10
    crash = persist["crash_load"]
    assert crash["events"] == events and crash["flush"]["n"] == 1
    for key in ("crash_open", "crash_reopen"):
        assert persist[key]["hits"] > 0, persist[key]

    keys = set()
    for m in results["queries"]:
        keys.add(m["key"])
        assert m["unavailable"] is None, (m["key"], m["unavailable"])
        assert m["store"] and m["store"]["n"] > 0, m["key"]
        assert m["sqlite"] and m["sqlite"]["n"] > 0, m["key"]
        if PEER and m["key"] in SEARCH_KEYS:
            assert m["tantivy"] and m["tantivy"]["n"] == m["store"]["n"], m["key"]
    assert {"trace_detail", "search_all", "trace_search_all", "list_traces",
            "list_sessions"} <= keys

    assert results["recall"] and all(e["store"] is not None for e in results["recall"])
    if PEER:
        # the n-gram field finds a word inside any clause (FTS5 finds a few %)
        assert all(e["tantivy"] >= 0.99 * e["written"] for e in results["recall"])

    text = report.read_text(encoding="utf-8")
    assert "| Measurement | Store median |" in text
    table = [line for line in text.splitlines() if line.startswith("| ") and "×" in line]
    assert len(table) >= len(results["queries"])
    assert "### The store's own rows" in text and "Restart after a crash" in text
    assert ("| Tantivy median |" in text) and (PEER or "Tantivy: not run" in text)
    assert text in proc.stdout
