"""Key blooms that survive a crash: each segment's bloom is saved beside it
when the segment is written, so a process killed with segments written
since its last flush reopens without reading any segment for the blooms; a
damaged or missing bloom file costs a read of its own segment, and the
single bloom file of earlier versions is replaced without an error."""

import glob
import json
import os
import signal
import struct
import subprocess
import sys
import zlib

import pytest

from conftest import run_python

# Loads three flushed segments, then two written by the ingest threshold
# (4096 rows each) and never followed by a flush, then rows left in the
# memtable; says "ready" and waits to be killed.
LOADER = """
import sys
import zarnith_db

def events(lo, hi):
    return [{"trace_id": f"t{i // 8}", "span_id": f"s{i}", "ext_span_id": f"e{i}", "seq": 1, "event_type": 1,
             "ts": 1_700_000_000_000_000_000 + i, "input_text": f"word{i % 13} item {i}"} for i in range(lo, hi)]

db = zarnith_db.open(sys.argv[1])
for lo in range(0, 900, 300):
    db.ingest(events(lo, lo + 300))
    db.flush()
db.ingest(events(900, 900 + 4096))
db.ingest(events(4996, 4996 + 4096))
db.ingest(events(9092, 9392))
print("ready", flush=True)
sys.stdin.read()
"""

EVENTS = 9392
# Traces in each flushed segment, in each threshold segment and in the memtable.
PROBE_TRACES = [0, 40, 100, 112, 300, 600, 1100, 1170]

READER = """
import json, sys
import zarnith_db
with zarnith_db.open(sys.argv[1]) as db:
    out = {}
    for t in sys.argv[2].split(","):
        out[t] = sorted(s["externalSpanId"] for s in db.trace("t" + t)["spans"])
print(json.dumps(out))
"""


def expected_spans(trace):
    return sorted(f"s{i}" for i in range(trace * 8, min(trace * 8 + 8, EVENTS)))


def load_and_kill(data_dir):
    env = dict(os.environ, ZR_PART_MIN_RECORDS="1000000")
    child = subprocess.Popen([sys.executable, "-c", LOADER, data_dir], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait()
    assert child.returncode == -signal.SIGKILL


def read_traces(data_dir):
    proc = run_python(READER, data_dir, ",".join(map(str, PROBE_TRACES)))
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


def bloom_files(data_dir):
    return sorted(glob.glob(os.path.join(data_dir, "segments", "seg-*.bloom")),
                  key=lambda p: int(os.path.basename(p)[4:-6]))


def legacy_file_for_another_manifest(data_dir):
    """A well-formed single bloom file of earlier versions whose identity
    matches no manifest this store had."""
    body = struct.pack("<IIQQQ", 0x5A52424C, 2, 987654, 123456, 0)
    with open(os.path.join(data_dir, "segment_bloom.dat"), "wb") as f:
        f.write(body + struct.pack("<I", zlib.crc32(body)))


def flip_a_word(path):
    with open(path, "r+b") as f:
        f.seek(60)
        b = f.read(1)
        f.seek(60)
        f.write(bytes([b[0] ^ 0x20]))


# The harmed file is segment 2's, a flushed segment that the saved text
# index parts cover. Segments 4 and 5 (written after the last saved parts)
# are read again for the text index at open, which rebuilds their blooms on
# the way: the single file of earlier versions thus costs 3 segment reads.
@pytest.mark.parametrize("harm,loaded,missing,damaged,rebuilt", [
    ("none", 5, 0, 0, 0),
    ("one file flipped", 4, 0, 1, 1),
    ("one file missing", 4, 1, 0, 1),
    ("single file of earlier versions", 0, 5, 0, 3),
])
def test_a_killed_process_reopens_with_its_segment_blooms(data_dir, harm, loaded, missing, damaged, rebuilt):
    load_and_kill(data_dir)
    files = bloom_files(data_dir)
    assert len(files) == 5 == len(glob.glob(os.path.join(data_dir, "segments", "seg-*.dat")))
    if harm == "one file flipped":
        flip_a_word(files[1])
    elif harm == "one file missing":
        os.remove(files[1])
    elif harm == "single file of earlier versions":
        for path in files:
            os.remove(path)
        legacy_file_for_another_manifest(data_dir)

    answers, log = read_traces(data_dir)
    assert answers == {str(t): expected_spans(t) for t in PROBE_TRACES}
    assert f'event="segment_blooms_loaded" loaded={loaded} missing={missing} damaged={damaged}' in log
    assert "level=ERROR" not in log.replace('level=ERROR event="segment_bloom_damaged"', "")
    if rebuilt:
        # Only the segments without a usable file are read.
        assert f'event="segment_blooms_rebuilt" scanned={rebuilt} live=5' in log
        assert f'event="segment_bloom_cache_migrated" segments={rebuilt}' in log
    else:
        assert "segment_blooms_rebuilt" not in log and "segment_bloom_cache_migrated" not in log
    assert ('event="segment_bloom_damaged" segment=2' in log) == bool(damaged)

    # Every segment has its file again, the old single file is gone once a
    # write saved them, and the next process reads no segment for them.
    assert len(bloom_files(data_dir)) == 6  # the close flushed the memtable as segment 6
    answers, log = read_traces(data_dir)
    assert answers == {str(t): expected_spans(t) for t in PROBE_TRACES}
    assert "segment_blooms_rebuilt" not in log
    assert not os.path.exists(os.path.join(data_dir, "segment_bloom.dat"))


CHILD = """
import json, sys
import zarnith_db
with zarnith_db.open(sys.argv[1]) as db:
    if sys.argv[2] == "write":
        db.ingest([{"trace_id": "tnew", "span_id": f"n{i}", "ext_span_id": f"n{i}", "seq": 1, "event_type": 1,
                    "ts": 1_700_000_000_000_000_000 + i} for i in range(30)])
        db.flush()
    else:
        print(json.dumps(sorted(s["externalSpanId"] for s in db.trace(sys.argv[2])["spans"])))
"""


def test_processes_sharing_a_directory_load_each_others_bloom_files(data_dir, capfd):
    import zarnith_db
    from conftest import ev

    with zarnith_db.open(data_dir) as db:
        for b in range(3):
            db.ingest([ev(f"t{b}", f"s{b}-{i}", i) for i in range(40)])
            db.flush()
        # A reader beside this process loads the files this one wrote.
        proc = run_python(CHILD, data_dir, "t1")
        assert json.loads(proc.stdout) == sorted(f"s1-{i}" for i in range(40))
        assert 'event="segment_blooms_loaded" loaded=3 missing=0 damaged=0' in proc.stderr
        assert "segment_blooms_rebuilt" not in proc.stderr
        # A writer beside it adds a segment; this process follows the
        # directory and loads that segment's bloom from the other's file.
        run_python(CHILD, data_dir, "write")
        capfd.readouterr()
        spans = db.trace("tnew")["spans"]
        assert sorted(s["externalSpanId"] for s in spans) == sorted(f"n{i}" for i in range(30))
        log = capfd.readouterr().err
        assert 'event="segment_blooms_loaded" loaded=4 missing=0 damaged=0' in log
        assert "segment_blooms_rebuilt" not in log


SEARCH = """
import json, sys
import zarnith_db
with zarnith_db.open(sys.argv[1]) as db:
    print(json.dumps(len(db.search("alpha", k=100))))
"""


def test_a_rebuild_of_the_text_index_leaves_valid_bloom_files_alone(data_dir):
    import shutil
    import zarnith_db
    from conftest import ev

    with zarnith_db.open(data_dir) as db:
        for b in range(3):
            db.ingest([ev(f"t{b}", f"s{b}-{i}", i, input_text="alpha beta") for i in range(30)])
            db.flush()
    files = bloom_files(data_dir)
    assert len(files) == 3
    before = {p: (os.stat(p).st_ino, os.stat(p).st_mtime_ns) for p in files}
    shutil.rmtree(os.path.join(data_dir, "bm25"))
    proc = run_python(SEARCH, data_dir)
    assert json.loads(proc.stdout) == 90
    # Every segment was read for the text index and its bloom built again;
    # the files already held those blooms and were not written again.
    assert 'event="segment_scan_indexes_ready" segs_scanned=3 cache_loaded=false' in proc.stderr
    assert {p: (os.stat(p).st_ino, os.stat(p).st_mtime_ns) for p in files} == before
