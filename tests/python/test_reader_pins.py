"""Reader pins between processes: a process keeps one pin file per manifest
version it reads, shared by its reads and kept between them, replaced when
another process's flush gives it a newer version; a pin left by a reader
killed with SIGKILL is swept by the next process that pins."""

import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import zarnith_db
from conftest import ev, ingest

READERS = ".zarnith.readers"

# A reader process: reads trace detail in a loop while another process
# flushes, and after each read notes which pin files of its own exist and
# which versions they name. Then it reports and waits to be killed.
READER = textwrap.dedent("""
    import json, os, sys, time
    import zarnith_db
    data_dir, reads = sys.argv[1], int(sys.argv[2])
    readers = os.path.join(data_dir, ".zarnith.readers")
    mine = f"reader-{os.getpid()}-"
    db = zarnith_db.open(data_dir)
    print("open", flush=True)
    seen = []
    for i in range(reads):
        time.sleep(0.003)
        db.request_text("GET", "/v1/traces/a")
        pins = []
        for name in sorted(os.listdir(readers)):
            if name.startswith(mine):
                pins.append(json.loads(open(os.path.join(readers, name)).read())["version"])
        seen.append(pins)
    print(json.dumps({"seen": seen, "metrics": db.lock_metrics()}), flush=True)
    time.sleep(120)
""")


def own_pins(data_dir, pid):
    path = os.path.join(data_dir, READERS)
    return [n for n in os.listdir(path) if n.startswith(f"reader-{pid}-")] if os.path.isdir(path) else []


def test_one_pin_per_version_while_another_process_flushes_and_a_killed_reader_is_swept(data_dir):
    db = zarnith_db.open(data_dir)
    ingest(db, [ev("a", "a.s0", 1, model="m", input_text="rocket")])
    db.flush()
    reads = 200
    child = subprocess.Popen([sys.executable, "-c", READER, data_dir, str(reads)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "open\n"
        # New manifest versions while the child reads.
        flushes = 0
        while child.poll() is None and flushes < 15:
            ingest(db, [ev("a", f"a.s{flushes + 1}", flushes + 2, model="m")])
            db.flush()
            flushes += 1
            time.sleep(0.01)
        report = json.loads(child.stdout.readline())
        seen = report["seen"]
        assert len(seen) == reads
        # Between reads the child keeps exactly one pin: that of the version
        # it read last; versions only move forward.
        assert all(len(pins) == 1 for pins in seen), seen
        versions = [pins[0] for pins in seen]
        assert versions == sorted(versions) and len(set(versions)) >= 2, versions
        # One pin file per version, not per read.
        created = report["metrics"]["reader_pin_count"]
        assert created == len(set(versions)) < reads, (created, versions)

        assert len(own_pins(data_dir, child.pid)) == 1
        child.send_signal(signal.SIGKILL)
        child.wait()
        assert len(own_pins(data_dir, child.pid)) == 1, "the kill leaves the pin behind"
        before = db.lock_metrics()["stale_reader_cleared_count"]
        ingest(db, [ev("a", "a.s99", 99, model="m")])
        db.flush()
        assert db.trace("a")["summary"]["spanCount"] == flushes + 2
        assert own_pins(data_dir, child.pid) == []
        assert db.lock_metrics()["stale_reader_cleared_count"] == before + 1
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    db.close()
    del db
    gc.collect()
    assert own_pins(data_dir, os.getpid()) == [], "a released engine leaves no pin"
