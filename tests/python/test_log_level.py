"""ZR_LOG_LEVEL lowers the operational log of a whole process: the default
writes INFO lines, "warn" and "error" keep only the more severe ones, "off"
writes nothing. A damaged segment that the WAL can no longer rebuild makes
the engine log an ERROR line."""

import os
import re

import pytest

import zarnith_db
from conftest import run_python, wire_events

CHILD = """
import sys
import zarnith_db
with zarnith_db.open(sys.argv[1]) as db:
    try:
        db.traces()
    except zarnith_db.ZarnithError:
        pass
"""


@pytest.fixture
def damaged_dir(tmp_path):
    """A directory whose only segment is damaged and whose WAL is gone, so the
    next open drops the segment and logs the lost range at ERROR."""
    data_dir = str(tmp_path / "data")
    with zarnith_db.open(data_dir) as db:
        db.ingest(wire_events(50))
    seg = os.path.join(data_dir, "segments", "seg-1.dat")
    with open(seg, "r+b") as f:
        f.seek(os.path.getsize(seg) // 2)
        f.write(b"\xff" * 64)
    os.remove(os.path.join(data_dir, "wal.log"))
    return data_dir


# The levels a child may write and the ones it must write.
@pytest.mark.parametrize("value,allowed,required", [
    (None, {"INFO", "WARN", "ERROR"}, {"INFO", "ERROR"}),
    ("info", {"INFO", "WARN", "ERROR"}, {"INFO", "ERROR"}),
    ("nonsense", {"INFO", "WARN", "ERROR"}, {"INFO", "ERROR"}),
    ("warn", {"WARN", "ERROR"}, {"ERROR"}),
    ("ERROR", {"ERROR"}, {"ERROR"}),
    ("off", set(), set()),
])
def test_log_level_from_the_environment(damaged_dir, value, allowed, required):
    env = {k: v for k, v in os.environ.items() if k != "ZR_LOG_LEVEL"}
    if value is not None:
        env["ZR_LOG_LEVEL"] = value
    proc = run_python(CHILD, damaged_dir, env=env)
    lines = [line for line in proc.stderr.splitlines() if line.startswith("ts=")]
    seen = {re.search(r" level=(\w+) ", line).group(1) for line in lines}
    assert required <= seen <= allowed
    if required:
        assert any('event="segment_lost"' in line for line in lines)
