"""Shared fixtures for the Python tests: wire batches, a fresh data directory,
and readers for what the engine leaves on disk."""

import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

from zarnith_db._native import NativeZarnithDB


def wire_events(n, start=0, trace="t", text="hello world"):
    """n start events, one span each, with distinct event keys."""
    return [
        {
            "trace_id": f"{trace}{(start + i) // 10}",
            "span_id": f"s{start + i}",
            "ext_span_id": f"e{start + i}",
            "seq": 1,
            "event_type": 1,
            "ts": 1_700_000_000_000_000_000 + start + i,
            "model": "gpt-test",
            "input_text": f"{text} {start + i}",
        }
        for i in range(n)
    ]


def ingest(db, events, tenant=None):
    out = db.route_json("POST", "/v1/ingest", json.dumps(events), tenant)
    assert json.loads(out) == {"ingested": len(events)}


def segment_record_counts(data_dir):
    """Record count of every published segment data file, by segment id."""
    seg_dir = os.path.join(data_dir, "segments")
    counts = {}
    if not os.path.isdir(seg_dir):
        return counts
    for name in os.listdir(seg_dir):
        if name.startswith("seg-") and name.endswith(".dat"):
            with open(os.path.join(seg_dir, name), "rb") as f:
                head = f.read(4 + 24)
            magic, version, count = struct.unpack("<8sQQ", head[4:28])
            assert magic == b"YLAWYBT2" and version == 2
            counts[int(name[4:-4])] = count
    return counts


def run_python(code, *args, check=True):
    """Runs `code` in a fresh interpreter with the installed package."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long test, run only with ZR_SLOW_TESTS=1")


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def db(data_dir):
    handle = NativeZarnithDB(data_dir)
    yield handle
    handle.close()
