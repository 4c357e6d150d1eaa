"""Smoke run of the benchmark harness (bench/run.py) at its small scale.

It checks that both systems loaded the whole workload and answered every
measurement, and that the Markdown report was written. It asserts nothing
about speed: timings on a shared test machine say nothing.
"""

import json
import subprocess
import sys
from pathlib import Path

RUN = Path(__file__).resolve().parents[2] / "bench" / "run.py"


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

    for system in ("store", "sqlite"):
        opened = results["open"][system]
        assert "unavailable" not in opened, opened
        assert opened["both"]["n"] > 0

    keys = set()
    for m in results["queries"]:
        keys.add(m["key"])
        assert m["unavailable"] is None, (m["key"], m["unavailable"])
        assert m["store"] and m["store"]["n"] > 0, m["key"]
        assert m["sqlite"] and m["sqlite"]["n"] > 0, m["key"]
    assert {"trace_detail", "search_all", "trace_search_all", "list_traces",
            "list_sessions"} <= keys

    assert results["recall"] and all(e["store"] is not None for e in results["recall"])

    text = report.read_text(encoding="utf-8")
    assert "| Measurement | Store median |" in text
    table = [line for line in text.splitlines() if line.startswith("| ") and "×" in line]
    assert len(table) >= len(results["queries"])
    assert text in proc.stdout
