"""Durability of the write path: flushes, crashes, torn WAL frames, corrupt
manifests, stale locks, several processes and threads on one directory."""

import os
import shutil
import threading

import pytest

import zarnith_db
from conftest import holding_write_lock, run_python, segment_record_counts, wire_events


def total_rows_after_reopen(data_dir):
    """Reopens the directory, flushes everything and counts stored records."""
    with zarnith_db.open(data_dir) as db:
        db.flush()
    return sum(segment_record_counts(data_dir).values())


def test_ingest_writes_wal_and_flush_publishes_segment(db, data_dir):
    db.ingest(wire_events(3))
    assert os.path.getsize(os.path.join(data_dir, "wal.log")) > 0
    assert segment_record_counts(data_dir) == {}
    db.flush()
    assert segment_record_counts(data_dir) == {1: 3}
    assert os.path.exists(os.path.join(data_dir, "manifest.dat"))
    assert os.path.exists(os.path.join(data_dir, "segments", "seg-1.idx"))


def test_threshold_flush_inside_one_ingest(db, data_dir):
    db.ingest(wire_events(4095))
    assert segment_record_counts(data_dir) == {}
    db.ingest(wire_events(1, start=4095))
    assert segment_record_counts(data_dir) == {1: 4096}


def test_flush_on_empty_memtable_changes_nothing(db, data_dir):
    db.flush()
    assert segment_record_counts(data_dir) == {}
    assert not os.path.exists(os.path.join(data_dir, "manifest.dat"))
    db.ingest(wire_events(2))
    db.flush()
    before = open(os.path.join(data_dir, "manifest.dat"), "rb").read()
    db.flush()
    assert open(os.path.join(data_dir, "manifest.dat"), "rb").read() == before
    assert segment_record_counts(data_dir) == {1: 2}


@pytest.mark.parametrize("call", ["flush", "close"])
def test_failed_segment_write_is_reported_and_loses_nothing(data_dir, call):
    """A directory squatting on the next segment's file name makes the flush's
    publish fail: flush() and close() raise a plain error naming the flush
    (not the aborted-call error of lock contention), the rows stay readable,
    and once the obstacle is gone a flush stores every one of them."""
    db = zarnith_db.open(data_dir)
    db.ingest(wire_events(5))
    blocker = os.path.join(data_dir, "segments", "seg-1.dat")
    os.makedirs(os.path.join(blocker, "inner"))
    with pytest.raises(zarnith_db.ZarnithError) as err:
        getattr(db, call)()
    assert not isinstance(err.value, zarnith_db.AbortedCallError)
    assert str(err.value).startswith("Zarnith flush failed: ")
    assert not os.path.exists(os.path.join(data_dir, "manifest.dat"))  # nothing was published
    if call == "flush":
        assert len(db.traces()) == 1 and len(db.search("hello")) == 5
    shutil.rmtree(blocker)
    if call == "flush":
        db.flush()  # the failed write's id is not reused
        assert list(segment_record_counts(data_dir).values()) == [5]
        assert not [n for n in os.listdir(os.path.join(data_dir, "segments")) if n.endswith(".tmp")]
        db.close()
    del db
    assert total_rows_after_reopen(data_dir) == 5


def test_crash_without_close_loses_nothing(data_dir):
    run_python(
        """
        import os, sys
        import zarnith_db
        db = zarnith_db.open(sys.argv[1])
        for b in range(5):
            evs = [{"trace_id": f"t{b}", "span_id": f"s{i}", "ext_span_id": f"e{b}-{i}", "seq": 1,
                    "event_type": 1, "ts": i} for i in range(100)]
            db.ingest(evs)
        db.flush()
        evs = [{"trace_id": "late", "span_id": i, "ext_span_id": f"l{i}", "seq": 1, "event_type": 1, "ts": i}
               for i in range(7)]
        db.ingest(evs)
        os._exit(0)
        """,
        data_dir,
    )
    assert total_rows_after_reopen(data_dir) == 507


def test_torn_frame_truncated_mid_frame(tmp_path):
    data_dir = str(tmp_path / "d")
    run_python(
        """
        import os, sys
        import zarnith_db
        db = zarnith_db.open(sys.argv[1])
        for b in range(2):
            evs = [{"trace_id": "t", "span_id": f"s{b}-{i}", "ext_span_id": f"e{b}-{i}", "seq": 1,
                    "event_type": 1, "ts": i} for i in range(10)]
            db.ingest(evs)
            if b == 0:
                print(os.path.getsize(os.path.join(sys.argv[1], "wal.log")))
        os._exit(0)
        """,
        data_dir,
    )
    wal = os.path.join(data_dir, "wal.log")
    full = os.path.getsize(wal)
    with open(wal, "r+b") as f:
        f.truncate(full - 7)
    db = zarnith_db.open(data_dir)
    db.ingest(wire_events(3, start=100))  # the torn bytes are cut before this frame
    db.close()
    assert sum(segment_record_counts(data_dir).values()) == 13
    # The frame written after the tear is replayable: a crash now loses nothing.
    assert total_rows_after_reopen(data_dir) == 13


def test_corrupt_byte_in_last_frame(tmp_path):
    data_dir = str(tmp_path / "d")
    run_python(
        """
        import os, sys
        import zarnith_db
        db = zarnith_db.open(sys.argv[1])
        for b in range(3):
            evs = [{"trace_id": "t", "span_id": f"s{b}-{i}", "ext_span_id": f"e{b}-{i}", "seq": 1,
                    "event_type": 1, "ts": i} for i in range(4)]
            db.ingest(evs)
        os._exit(0)
        """,
        data_dir,
    )
    wal = os.path.join(data_dir, "wal.log")
    with open(wal, "r+b") as f:
        f.seek(os.path.getsize(wal) - 20)
        b = f.read(1)
        f.seek(-1, 1)
        f.write(bytes([b[0] ^ 0xFF]))
    assert total_rows_after_reopen(data_dir) == 8


def test_corrupt_manifest_does_not_stop_open(data_dir):
    db = zarnith_db.open(data_dir)
    db.ingest(wire_events(6))
    db.flush()
    db.ingest(wire_events(4, start=6))
    db.close()
    with open(os.path.join(data_dir, "manifest.dat"), "r+b") as f:
        f.seek(10)
        f.write(b"\xff\xff\xff")
    db = zarnith_db.open(data_dir)
    db.ingest(wire_events(1, start=10))
    db.close()
    # The segments of the lost manifest are not overwritten, and the whole WAL
    # is replayed from its start into a new segment with the new record.
    assert segment_record_counts(data_dir) == {1: 6, 2: 4, 3: 11}


def test_stale_write_lock_of_dead_process_is_cleared(data_dir):
    zarnith_db.open(data_dir).close()
    lock_dir = os.path.join(data_dir, ".zarnith.write.lock.d")
    os.makedirs(lock_dir)
    with open(os.path.join(lock_dir, "owner.json"), "w") as f:
        f.write('{"pid":%d,"host":"x","created_unix_ms":1,"data_dir":"d","executable":"e"}\n' % (2**22 + 12345))
    db = zarnith_db.open(data_dir)
    db.ingest(wire_events(2))
    db.close()
    assert sum(segment_record_counts(data_dir).values()) == 2


def test_two_processes_take_turns_and_catch_up(data_dir):
    zarnith_db.open(data_dir).close()
    code = """
        import sys
        import zarnith_db
        db = zarnith_db.open(sys.argv[1])
        name = sys.argv[2]
        for b in range(20):
            evs = [{"trace_id": name, "span_id": f"{b}-{i}", "ext_span_id": f"{name}{b}-{i}", "seq": 1,
                    "event_type": 1, "ts": i} for i in range(250)]
            db.ingest(evs)
            if b % 7 == 6:
                db.flush()
        db.close()
        """
    import subprocess
    import sys
    import textwrap

    procs = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), data_dir, name],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        for name in ("a", "b")
    ]
    for p in procs:
        _, err = p.communicate(timeout=300)
        assert p.returncode == 0, err.decode()
    assert total_rows_after_reopen(data_dir) == 2 * 20 * 250


def test_eight_threads_ingesting_lose_nothing(db, data_dir):
    errors = []

    def worker(t):
        try:
            for b in range(10):
                db.ingest(wire_events(100, start=t * 10_000 + b * 100, trace=f"th{t}-"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    db.close()
    assert sum(segment_record_counts(data_dir).values()) == 8000


def test_missing_vector_index_and_metadata_do_not_fail_open(data_dir):
    db = zarnith_db.open(data_dir)
    db.ingest(wire_events(3))
    db.close()
    shutil.rmtree(os.path.join(data_dir, "vecindex"))
    for name in ("metadata.dat", "bm25.dat", "filter_attrs.dat", "trace_rollup.dat", "segment_bloom.dat"):
        if os.path.exists(os.path.join(data_dir, name)):
            os.remove(os.path.join(data_dir, name))
    shutil.rmtree(os.path.join(data_dir, "bm25"), ignore_errors=True)
    for name in ("filter", "rollup"):
        shutil.rmtree(os.path.join(data_dir, name))
    db = zarnith_db.open(data_dir)
    assert len(db.traces()) == 1
    hits = db.search("hello")
    assert len(hits) == 3
    db.close()
    assert os.path.isdir(os.path.join(data_dir, "vecindex"))


def test_failed_write_lock_aborts_ingest_with_the_lock_text(data_dir, monkeypatch):
    """A live holder of the write lock makes an ingest fail after the lock
    timeout; nothing is ingested. Uses a child process as the holder."""
    import time

    # The timeout is read when the engine opens its lock manager.
    monkeypatch.setenv("ZR_LOCK_TIMEOUT_MS", "1500")
    db = zarnith_db.open(data_dir)
    with holding_write_lock(data_dir) as holder:
        start = time.time()
        with pytest.raises(zarnith_db.AbortedCallError) as err:
            db.ingest(wire_events(1))
        waited = time.time() - start
        assert err.value.status is None
        assert str(err.value).startswith("Zarnith write process lock failed: timed out after 1500ms waiting for ")
        assert "; owner: {\"pid\":%d," % holder.pid in str(err.value)
        assert 1.4 <= waited < 20
    lock_dir = os.path.join(data_dir, ".zarnith.write.lock.d")
    shutil.rmtree(lock_dir, ignore_errors=True)
    assert db.traces() == []
    db.close()
