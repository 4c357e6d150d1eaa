"""Shared fixtures and helpers for the Python tests: wire events, a fresh
data directory opened through the facade, readers for what the engine
leaves on disk, and a runner for child interpreters."""

import contextlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import zarnith_db
from zarnith_db import ZarnithError, fnv1a64

BASE_TS = 1_700_000_000_000_000_000
U64_MAX = (1 << 64) - 1


def pytest_configure(config):
    config.addinivalue_line("markers", "slow: long-running; runs only with ZR_SLOW_TESTS=1")


def pytest_collection_modifyitems(config, items):
    if os.environ.get("ZR_SLOW_TESTS") == "1":
        return
    skip = pytest.mark.skip(reason="slow test: set ZR_SLOW_TESTS=1")
    for item in items:
        if "slow" in item.keywords:
            item.add_marker(skip)


def ev(trace, span, ts=0, *, key=None, seq=1, event_type=1, **fields):
    """One wire event of span (trace, span) at BASE_TS + ts; the event key
    defaults to "trace:span"."""
    event = {
        "trace_id": trace,
        "span_id": span,
        "ext_span_id": key if key is not None else f"{trace}:{span}",
        "seq": seq,
        "event_type": event_type,
        "ts": BASE_TS + ts,
    }
    event.update(fields)
    return event


def wire_events(n, start=0, trace="t", text="hello world"):
    """n start events, one span each, with distinct event keys."""
    return [
        ev(f"{trace}{(start + i) // 10}", f"s{start + i}", start + i, key=f"e{start + i}", model="gpt-test",
           input_text=f"{text} {start + i}")
        for i in range(n)
    ]


def event_id(key, seq, code):
    """The id of the event (key, seq, event type code)."""
    return fnv1a64(key.encode() + seq.to_bytes(8, "little") + bytes([code]))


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


def run_python(code, *args, check=True, env=None):
    """Runs `code` in a fresh interpreter with the installed package."""
    proc = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
        capture_output=True,
        text=True,
        timeout=300,
        env=env,
    )
    if check and proc.returncode != 0:
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc


HOLDER = """
import os, sys, time
d = os.path.join(sys.argv[1], ".zarnith.write.lock.d")
os.mkdir(d)
with open(os.path.join(d, "owner.json"), "w") as f:
    f.write('{"pid":%d,"host":"h","created_unix_ms":1,"data_dir":"x","executable":"y"}\\n' % os.getpid())
print("held", flush=True)
time.sleep(120)
"""


@contextlib.contextmanager
def holding_write_lock(data_dir):
    """A live child process holds the write lock of `data_dir` meanwhile."""
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, data_dir], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        yield holder
    finally:
        holder.kill()
        holder.wait()


@pytest.fixture
def data_dir(tmp_path):
    return str(tmp_path / "data")


@pytest.fixture
def db(data_dir):
    handle = zarnith_db.open(data_dir)
    yield handle
    handle.close()


def failure(db, method, path, body=None, tenant=None, error=ZarnithError):
    """(status, body text) of a request through the facade that must raise
    `error`."""
    with pytest.raises(error) as err:
        db.request_text(method, path, body, tenant=tenant)
    return err.value.status, err.value.body


def ingest(db, events, tenant=None):
    """Ingests wire events through either the facade or the native object and
    checks the acknowledged count."""
    if isinstance(db, zarnith_db.ZarnithDB):
        assert db.ingest(events, tenant=tenant) == len(events)
        return
    out = db.route_json("POST", "/v1/ingest", json.dumps(events), tenant)
    assert json.loads(out) == {"ingested": len(events)}
