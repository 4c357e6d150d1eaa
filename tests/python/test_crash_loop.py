"""Crash loop: a child ingests one-event batches and flushes now and then
until it is killed with SIGKILL at a random moment; after every kill the
parent reopens the directory and checks that every batch the child saw
acknowledged is readable, that no lock is left stuck, that no open fails and
that no temporary of a killed save survives the open.

The long run (ZR_CRASH_CYCLES cycles, 200 by default) is a slow test; a short
run of a few cycles belongs to the normal suite."""

import json
import os
import random
import re
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zarnith_db

CHILD = textwrap.dedent("""
    import json, os, random, sys
    from zarnith_db._native import NativeZarnithDB
    data_dir, ack_path, cycle, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    db = NativeZarnithDB(data_dir)
    ack = os.open(ack_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    k = 0
    while True:
        trace = f"c{cycle}-{k}"
        batch = [{"trace_id": trace, "span_id": "s", "ext_span_id": trace, "seq": 1, "event_type": 1,
                  "ts": 1_700_000_000_000_000_000 + cycle * 100_000 + k, "model": f"m{k % 5}",
                  "attrs": {"user.id": f"u{k % 13}"}, "input_text": f"crash loop {trace}"}]
        out = db.route_json("POST", "/v1/ingest", json.dumps(batch))
        if json.loads(out) != {"ingested": 1}:
            sys.exit(f"unexpected answer {out}")
        # Recorded only once the store acknowledged the batch.
        os.write(ack, (trace + "\\n").encode())
        os.fsync(ack)
        k += 1
        if rng.random() < 0.08:
            db.flush()
""")

LOCK_DIRS = (".zarnith.open.lock.d", ".zarnith.write.lock.d")


def acked(ack_path):
    """Trace ids whose line was written whole (a kill can cut the last one)."""
    try:
        with open(ack_path) as f:
            text = f.read()
    except FileNotFoundError:
        return []
    return text.split("\n")[:-1]


def leftover_temps(data_dir):
    return [n for n in os.listdir(data_dir)
            if (".postings-" in n and ".run-" in n) or re.match(r"\.zarnith\..*\.lock\.d\.", n)]


def lock_state(data_dir):
    """What a kill left of the lock directories: their entries and records."""
    found = {}
    for d in LOCK_DIRS:
        path = os.path.join(data_dir, d)
        try:
            names = sorted(os.listdir(path))
        except FileNotFoundError:
            continue
        records = {}
        for n in names:
            try:
                with open(os.path.join(path, n)) as f:
                    records[n] = f.read()[:60]
            except OSError as e:
                records[n] = str(e)
        found[d] = records
    return found


def unreadable(db, traces):
    """The acknowledged traces that cannot be read back with their one span."""
    missing = []
    for trace in traces:
        try:
            detail = db.trace(trace)
            if detail["summary"]["spanCount"] != 1:
                missing.append((trace, detail["summary"]["spanCount"]))
        except Exception as e:  # a 404 or a failed read: both are losses here
            missing.append((trace, str(e)[:200]))
    return missing


def crash_loop(tmp_path, capfd, cycles, seed, max_delay):
    data_dir = str(tmp_path / "data")
    work = tmp_path / "work"
    work.mkdir()
    zarnith_db.open(data_dir).close()
    rng = random.Random(seed)
    env = dict(os.environ, ZR_FILTER_POSTING_RUN_BYTES="4096")
    env.pop("ZR_LOCK_STALE_GRACE_MS", None)
    all_acked = []
    stats = {"cycles": 0, "kills": 0, "acked": 0, "checked": 0, "failures": [], "max_open_s": 0.0,
             "temps_left_by_kills": 0, "locks_left_by_kills": 0, "slow_opens": [], "stale_dead_owner": 0,
             "stale_ownerless": 0}
    start = time.monotonic()
    for cycle in range(cycles):
        ack_path = str(work / f"ack-{cycle}.txt")
        stderr_path = work / "child-stderr.txt"
        with open(stderr_path, "w") as err:
            child = subprocess.Popen([sys.executable, "-c", CHILD, data_dir, ack_path, str(cycle),
                                      str(rng.randrange(1 << 30))], stdout=subprocess.DEVNULL, stderr=err,
                                     env=env)
            # Some kills land in start-up, open and recovery, most in the
            # ingest and flush loop.
            time.sleep(rng.uniform(0, 0.4) if rng.random() < 0.25 else rng.uniform(0.3, max_delay))
            if child.poll() is None:
                child.send_signal(signal.SIGKILL)
                stats["kills"] += 1
            child.wait()
        if child.returncode != -signal.SIGKILL:
            stats["failures"].append((cycle, "child exited by itself", stderr_path.read_text()[-2000:]))
            break
        stats["cycles"] += 1
        stats["temps_left_by_kills"] += len(leftover_temps(data_dir))
        locks = lock_state(data_dir)
        if locks:
            stats["locks_left_by_kills"] += 1

        t = time.monotonic()
        try:
            db = zarnith_db.open(data_dir)
        except Exception as e:
            stats["failures"].append((cycle, "open failed", str(e)[:500]))
            break
        opened_in = time.monotonic() - t
        stats["max_open_s"] = max(stats["max_open_s"], opened_in)
        if opened_in > 5:
            stats["slow_opens"].append((cycle, round(opened_in, 2), locks))
        if leftover_temps(data_dir):
            stats["failures"].append((cycle, "temporaries of dead processes after open", leftover_temps(data_dir)))
        new = acked(ack_path)
        all_acked.extend(new)
        # This cycle's batches every time, everything every 50 cycles.
        check = all_acked if (cycle + 1) % 50 == 0 else new
        lost = unreadable(db, check)
        stats["checked"] += len(check)
        db.close()
        if lost:
            stats["failures"].append((cycle, "acknowledged batches unreadable", lost[:20], len(lost)))
            break
        if any(os.path.exists(os.path.join(data_dir, d)) for d in LOCK_DIRS):
            stats["failures"].append((cycle, "lock directory left after close", os.listdir(data_dir)))
            break

    # A last reopen reads everything ever acknowledged.
    db = zarnith_db.open(data_dir)
    lost = unreadable(db, all_acked)
    stats["checked"] += len(all_acked)
    db.close()
    if lost:
        stats["failures"].append(("final", "acknowledged batches unreadable", lost[:20], len(lost)))
    stats["acked"] = len(all_acked)
    stats["seconds"] = round(time.monotonic() - start, 1)
    stats["max_open_s"] = round(stats["max_open_s"], 2)
    log = capfd.readouterr().err
    stats["stale_dead_owner"] = log.count('event="stale_lock_cleared"') - log.count('reason="owner_unreadable"')
    stats["stale_ownerless"] = log.count('reason="owner_unreadable"')
    return stats


def report(stats):
    print("\ncrash loop:", json.dumps(stats, default=str))
    assert stats["failures"] == [], stats["failures"]
    assert stats["acked"] > 0


def test_crash_loop_short(tmp_path, capfd):
    stats = crash_loop(tmp_path, capfd, cycles=10, seed=7, max_delay=0.9)
    report(stats)
    assert stats["cycles"] == 10


@pytest.mark.slow
def test_crash_loop_long(tmp_path, capfd):
    cycles = int(os.environ.get("ZR_CRASH_CYCLES", "200"))
    seed = int(os.environ.get("ZR_CRASH_SEED", "1"))
    stats = crash_loop(tmp_path, capfd, cycles=cycles, seed=seed, max_delay=1.5)
    with capfd.disabled():
        report(stats)
    assert stats["cycles"] == cycles
