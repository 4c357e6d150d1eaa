"""wal.log deleted, cut short or replaced by an older copy while manifest.dat
survives: new events are still stored and readable (before and after a
reopen, after a crash and after a flush), the flushed events stay intact and
the loss is reported at ERROR on standard error."""

import os

import pytest

import zarnith_db
from conftest import ev, ingest, run_python


def ingest_one(db, trace):
    ingest(db, [ev(trace, f"{trace}.s", key=f"{trace}.s", input_text=f"text of {trace}")])


def span_count(db, trace):
    return db.trace(trace)["summary"]["spanCount"]


def check_all_readable(data_dir, traces):
    db = zarnith_db.open(data_dir)
    try:
        for trace in traces:
            assert span_count(db, trace) == 1, trace
    finally:
        db.close()


def ingest_in_child_then_crash(data_dir, trace):
    """Another process ingests one event and dies before any flush."""
    return run_python(
        """
        import json, os, sys
        from zarnith_db._native import NativeZarnithDB
        db = NativeZarnithDB(sys.argv[1])
        body = json.dumps([{"trace_id": sys.argv[2], "span_id": "s", "ext_span_id": sys.argv[2], "seq": 1,
                            "event_type": 1, "ts": 1}])
        assert json.loads(db.route_json("POST", "/v1/ingest", body)) == {"ingested": 1}
        os._exit(0)
        """,
        data_dir,
        trace,
    )


def delete(wal, older):
    os.remove(wal)


def cut_last_byte(wal, older):
    os.truncate(wal, os.path.getsize(wal) - 1)


def put_older_copy(wal, older):
    with open(wal, "wb") as f:
        f.write(older)


OLD = [f"old{i}" for i in range(10)]


@pytest.mark.parametrize(
    "damage, lost",
    [(delete, "lost_from=1 lost_to=10"), (cut_last_byte, "lost_from=10 lost_to=10"),
     (put_older_copy, "lost_from=6 lost_to=10")],
    ids=["deleted", "cut by one byte", "older copy"],
)
def test_events_after_a_lost_wal_are_stored(data_dir, capfd, damage, lost):
    wal = os.path.join(data_dir, "wal.log")
    db = zarnith_db.open(data_dir)
    for i, trace in enumerate(OLD):
        ingest_one(db, trace)
        if i == 4:
            with open(wal, "rb") as f:
                older = f.read()
    db.close()  # flushes all ten into a segment
    damage(wal, older)
    capfd.readouterr()

    db = zarnith_db.open(data_dir)
    err = capfd.readouterr().err
    error_lines = [line for line in err.splitlines() if 'event="wal_lost"' in line]
    assert len(error_lines) == 1, err
    assert "level=ERROR" in error_lines[0]
    assert f"{lost} flushed_through=10 unflushed_lost=0" in error_lines[0]
    ingest_one(db, "fresh")
    assert span_count(db, "fresh") == 1
    db.close()
    check_all_readable(data_dir, OLD + ["fresh"])

    # Another event, then a crash before any flush: the replay finds it.
    ingest_in_child_then_crash(data_dir, "crash")
    check_all_readable(data_dir, OLD + ["fresh", "crash"])
    db = zarnith_db.open(data_dir)
    db.flush()
    db.close()
    check_all_readable(data_dir, OLD + ["fresh", "crash"])
    assert 'event="wal_lost"' not in capfd.readouterr().err  # reported once, not at every open


def test_intact_wal_reports_no_loss(data_dir, capfd):
    db = zarnith_db.open(data_dir)
    for trace in OLD[:3]:
        ingest_one(db, trace)
    db.close()
    capfd.readouterr()
    check_all_readable(data_dir, OLD[:3])
    assert "wal_lost" not in capfd.readouterr().err


def test_open_process_follows_a_wal_restarted_by_another(data_dir):
    """The log is deleted while this process has the directory open; another
    process starts a new log above the known LSNs and dies without a flush;
    this process reads its event from the new log and appends after it."""
    db = zarnith_db.open(data_dir)
    for trace in OLD[:3]:
        ingest_one(db, trace)
    db.flush()
    os.remove(os.path.join(data_dir, "wal.log"))
    child = ingest_in_child_then_crash(data_dir, "child")
    assert 'level=ERROR event="wal_lost"' in child.stderr and "lost_from=1 lost_to=3" in child.stderr
    try:
        assert span_count(db, "child") == 1
        ingest_one(db, "parent")
        assert span_count(db, "parent") == 1
    finally:
        db.close()
    check_all_readable(data_dir, OLD[:3] + ["child", "parent"])
