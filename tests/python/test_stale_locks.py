"""Locks and temporaries that killed processes leave behind: a write lock
without a readable owner record is cleared once it is older than the grace,
and temporaries of killed saves are removed by the next open or save while
those of live processes stay."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zarnith_db
from zarnith_db import ZarnithError
from conftest import ingest, wire_events

LOCK = ".zarnith.write.lock.d"


def dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


def run_files(data_dir):
    return sorted(n for n in os.listdir(data_dir) if ".postings-" in n and ".run-" in n)


def test_ownerless_write_lock_is_cleared_after_the_default_grace(data_dir):
    """The reproducer as a user meets it, with the default settings: the lock
    directory exists without an owner record, and the next open gets the lock
    once the directory is 10 s old instead of failing after 30 s."""
    zarnith_db.open(data_dir).close()
    os.mkdir(os.path.join(data_dir, LOCK))
    start = time.monotonic()
    db = zarnith_db.open(data_dir)
    opened_after = time.monotonic() - start
    assert 9.0 <= opened_after < 25, opened_after
    assert db.lock_metrics()["stale_lock_cleared_count"] == 1
    ingest(db, wire_events(2))
    db.close()
    assert not os.path.exists(os.path.join(data_dir, LOCK))


@pytest.mark.parametrize(
    "leftover",
    [
        {},  # killed between creating the directory and writing the record
        {"owner.json.tmp": '{"pid":4'},  # killed while writing the record
        {"owner.json": ""},  # an empty record, as older versions could leave
    ],
)
def test_ownerless_write_lock_waits_for_the_grace_then_clears(data_dir, monkeypatch, leftover):
    """The same with a short grace (the test hook ZR_LOCK_STALE_GRACE_MS): a
    young ownerless lock makes a short-timeout open fail with the unreadable
    owner named, and an open after the grace succeeds."""
    zarnith_db.open(data_dir).close()
    lock = os.path.join(data_dir, LOCK)
    os.mkdir(lock)
    for name, text in leftover.items():
        with open(os.path.join(lock, name), "w") as f:
            f.write(text)
    monkeypatch.setenv("ZR_LOCK_STALE_GRACE_MS", "1500")
    monkeypatch.setenv("ZR_LOCK_TIMEOUT_MS", "200")
    with pytest.raises(ZarnithError) as err:
        zarnith_db.open(data_dir)
    assert err.value.status is None
    assert "open durable write lock failed: timed out after 200ms" in str(err.value)
    assert ("; owner: <empty>" if "owner.json" in leftover else "; owner unreadable: ") in str(err.value)
    assert os.path.isdir(lock)

    monkeypatch.setenv("ZR_LOCK_TIMEOUT_MS", "10000")
    start = time.monotonic()
    db = zarnith_db.open(data_dir)
    assert time.monotonic() - start < 5
    ingest(db, wire_events(1))
    db.close()
    assert sorted(os.listdir(data_dir)).count(LOCK) == 0


def test_owner_record_appears_whole_and_release_leaves_nothing(data_dir):
    """While a child holds the write lock, its directory holds exactly one
    complete owner record; after it is killed, the next writer clears it at
    once (dead owner) and nothing is left beside the data."""
    zarnith_db.open(data_dir).close()
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent("""
        import json, sys, threading, time
        from zarnith_db._native import NativeZarnithDB
        db = NativeZarnithDB(sys.argv[1])
        # A text-search needing a rebuild holds the write lock only briefly;
        # instead keep ingesting so the lock is taken again and again.
        print("open", flush=True)
        i = 0
        while True:
            db.route_json("POST", "/v1/ingest", json.dumps([{"trace_id": "k", "span_id": i,
                          "ext_span_id": f"k{i}", "seq": 1, "event_type": 1, "ts": i}]))
            i += 1
        """), data_dir], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "open"
        lock = os.path.join(data_dir, LOCK)
        seen = 0
        deadline = time.monotonic() + 3
        while time.monotonic() < deadline:
            try:
                names = os.listdir(lock)
            except FileNotFoundError:
                continue
            if "owner.json" in names:
                try:
                    text = open(os.path.join(lock, "owner.json")).read()
                except FileNotFoundError:
                    continue  # released between the listing and the read
                record = json.loads(text)
                assert record["pid"] == child.pid and text.endswith("\n")
                seen += 1
        assert seen > 0
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    db = zarnith_db.open(data_dir)
    db.close()
    leftovers = [n for n in os.listdir(data_dir) if n.startswith(".zarnith.") and n != ".zarnith.readers"]
    assert leftovers == []


def test_temporaries_of_dead_processes_are_removed_at_open(data_dir):
    zarnith_db.open(data_dir).close()
    dead = dead_pid()
    live = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        names = {
            f"filter_attrs.postings-{dead}-1700000000000000000.run-0": False,
            f"filter_attrs.postings-{dead}-1700000000000000000.run-1": False,
            f"filter_attrs.postings-{live.pid}-1700000000000000000.run-0": True,
        }
        for name in names:
            with open(os.path.join(data_dir, name), "wb") as f:
                f.write(b"\0" * 4096)
        seg_tmp = os.path.join(data_dir, "segments", f"seg-7.{dead}.0.idx.tmp")
        with open(seg_tmp, "wb") as f:
            f.write(b"x")
        aside = os.path.join(data_dir, f"{LOCK}.released-{dead}-0")
        os.mkdir(aside)
        with open(os.path.join(aside, "owner.json"), "w") as f:
            f.write('{"pid":%d}\n' % dead)

        db = zarnith_db.open(data_dir)
        assert run_files(data_dir) == sorted(n for n, keep in names.items() if keep)
        assert not os.path.exists(seg_tmp)
        assert not os.path.exists(aside)
        ingest(db, wire_events(3))
        db.close()
        assert run_files(data_dir) == sorted(n for n, keep in names.items() if keep)
    finally:
        live.kill()
        live.wait()


def test_posting_runs_of_a_killed_save_are_removed(data_dir):
    """A child saving the filter index in many small runs is killed while the
    runs exist; the next open removes them and the data is all there."""
    code = """
        import json, sys
        from zarnith_db._native import NativeZarnithDB
        db = NativeZarnithDB(sys.argv[1])
        evs = [{"trace_id": f"t{i // 50}", "span_id": f"s{i}", "ext_span_id": f"e{i}", "seq": 1,
                "event_type": 1, "ts": i, "model": f"m{i % 7}", "attrs": {"user.id": f"u{i}"}}
               for i in range(6000)]
        db.route_json("POST", "/v1/ingest", json.dumps(evs))
        print("ingested", flush=True)
        seq = 1
        while True:
            # Every span changes, so every flush saves all of them again.
            seq += 1
            db.route_json("POST", "/v1/ingest", json.dumps([dict(e, seq=seq) for e in evs]))
            db.flush()
        """
    env = dict(os.environ, ZR_FILTER_POSTING_RUN_BYTES="1024")
    for attempt in range(5):
        child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), data_dir],
                                 stdout=subprocess.PIPE, text=True, env=env)
        try:
            assert child.stdout.readline().strip() == "ingested"
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and not run_files(data_dir):
                pass
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        left = run_files(data_dir)
        if left:
            break
    assert left, "no save was caught with its runs on disk"
    assert all(f"postings-{child.pid}-" in n for n in left)
    db = zarnith_db.open(data_dir)
    assert run_files(data_dir) == []
    spans = db.trace("t3")
    assert spans["summary"]["spanCount"] == 50
    db.close()
