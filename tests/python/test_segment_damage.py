"""Damaged segment data files: recovery writes them again from the WAL, or
drops them and logs the lost LSN range at ERROR when the WAL no longer holds
their records; until a repair has run, reads that need them answer 500. Lost
rows must never be answered as absent ones."""

import json
import os
import shutil
import struct
import zlib

import pytest

import zarnith_db
from zarnith_db import NotFoundError, ZarnithError
from conftest import ev, ingest


def events(trace, n):
    """n spans of one trace, each with a start and an end event (two rows per
    span, so a segment's row order matters), in one session."""
    out = []
    for i in range(n):
        span = f"{trace}.s{i}"
        out.append(ev(trace, span, i, key=span, model="m", session_id=f"sess-{trace}",
                      input_text=f"rocket launch {trace} {i}"))
        out.append(ev(trace, span, i + 5, key=span, seq=2, event_type=2, output_tokens=i, logs=[f"line {i}"]))
    return out


def seg_path(data_dir, seg_id, ext="dat"):
    return os.path.join(data_dir, "segments", f"seg-{seg_id}.{ext}")


def two_segments(data_dir):
    """Traces a (segment 1) and b (segment 2), each flushed on its own, in
    several ingests; returns the answers the store gives for them."""
    db = zarnith_db.open(data_dir)
    ingest(db, events("a", 3)[:4])
    ingest(db, events("a", 3)[4:])
    db.flush()
    ingest(db, events("b", 2))
    db.flush()
    answers = snapshot_answers(db)
    db.close()
    return answers


def snapshot_answers(db):
    return {path: db.request_text("GET", path) for path in ("/v1/traces/a", "/v1/traces/b", "/v1/traces",
                                                           "/v1/traces/a/steps")}


def flip_middle_byte(path):
    data = bytearray(open(path, "rb").read())
    data[len(data) // 2] ^= 0x5A
    open(path, "wb").write(bytes(data))


def truncate_half(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def swap_with_segment_2(path):
    shutil.copyfile(os.path.join(os.path.dirname(path), "seg-2.dat"), path)


def remove(path):
    os.unlink(path)


DAMAGES = {"flip": flip_middle_byte, "truncate": truncate_half, "swap": swap_with_segment_2, "missing": remove}


def log_events(text, name):
    return [line for line in text.splitlines() if f'event="{name}"' in line]


@pytest.mark.parametrize("damage", sorted(DAMAGES))
def test_reopen_writes_damaged_segment_again_from_the_wal(data_dir, damage, capfd):
    before = two_segments(data_dir)
    original = open(seg_path(data_dir, 1), "rb").read()
    DAMAGES[damage](seg_path(data_dir, 1))
    capfd.readouterr()

    db = zarnith_db.open(data_dir)
    err = capfd.readouterr().err
    repaired = log_events(err, "segment_repaired")
    assert len(repaired) == 1 and "segment=1 " in repaired[0], err
    assert "first_lsn=1 last_lsn=6 rows=6" in repaired[0]
    assert not log_events(err, "segment_lost")
    # The same bytes as written by the flush: same rows in the same order, so
    # deletion vectors and patches still point at the right rows.
    assert open(seg_path(data_dir, 1), "rb").read() == original
    assert snapshot_answers(db) == before
    db.close()
    if damage != "missing":
        assert os.path.exists(seg_path(data_dir, 1, "damaged"))

    # A second open finds nothing to repair.
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    assert snapshot_answers(db) == before
    db.close()
    assert not log_events(capfd.readouterr().err, "segment_repaired")


def test_reproducer_one_event_flipped_byte(data_dir):
    db = zarnith_db.open(data_dir)
    ingest(db, [{"trace_id": "t1", "span_id": "s1", "ext_span_id": "e1", "seq": 1, "event_type": 1,
                 "ts": 5, "input_text": "hello"}])
    db.close()
    flip_middle_byte(seg_path(data_dir, 1))
    db = zarnith_db.open(data_dir)
    assert db.trace("t1")["summary"]["spanCount"] == 1
    assert [t["external_trace_id"] for t in db.traces()] == ["t1"]
    db.close()


def drop_wal(data_dir):
    for name in ("wal.log", "wal.state"):
        os.unlink(os.path.join(data_dir, name))


@pytest.mark.parametrize("damage", ["flip", "truncate", "swap"])
def test_segment_without_wal_records_is_dropped_and_logged(data_dir, damage, capfd):
    before = two_segments(data_dir)
    drop_wal(data_dir)
    DAMAGES[damage](seg_path(data_dir, 1))
    capfd.readouterr()

    db = zarnith_db.open(data_dir)
    err = capfd.readouterr().err
    lost = log_events(err, "segment_lost")
    assert len(lost) == 1, err
    assert "level=ERROR" in lost[0] and "segment=1 first_lsn=1 last_lsn=6 " in lost[0]
    # The other segment's data is intact; the store opens and answers.
    assert db.request_text("GET", "/v1/traces/b") == before["/v1/traces/b"]
    with pytest.raises(NotFoundError) as err:
        db.trace("a")
    assert err.value.status == 404
    assert [t["external_trace_id"] for t in db.traces()] == ["b"]
    db.close()
    assert os.path.exists(seg_path(data_dir, 1, "damaged"))
    assert not os.path.exists(seg_path(data_dir, 1))

    # The drop is committed: the next open neither repairs nor loses again.
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    assert db.request_text("GET", "/v1/traces/b") == before["/v1/traces/b"]
    db.close()
    err = capfd.readouterr().err
    assert not log_events(err, "segment_lost") and not log_events(err, "segment_repaired")


def test_wal_cut_inside_the_range_drops_rather_than_rewrites_part(data_dir, capfd):
    """Frames 1 and 2 hold segment 1's rows; with frame 2 gone the rows that
    are left would shift every later ordinal, so the segment is dropped."""
    two_segments(data_dir)
    wal = os.path.join(data_dir, "wal.log")
    first_len = struct.unpack_from("<I", open(wal, "rb").read(), 8)[0] + 17
    with open(wal, "r+b") as f:
        f.truncate(first_len)
    os.unlink(os.path.join(data_dir, "wal.state"))
    flip_middle_byte(seg_path(data_dir, 1))
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    err = capfd.readouterr().err
    db.close()
    lost = log_events(err, "segment_lost")
    assert len(lost) == 1 and "first_lsn=1 last_lsn=6 " in lost[0], err


def strip_segment_origins(data_dir):
    """Rewrites manifest.dat as a writer that records no segment origins
    would have written it."""
    path = os.path.join(data_dir, "manifest.dat")
    raw = open(path, "rb").read()
    body = raw[4:raw.rindex(b"SGOR")]
    open(path, "wb").write(struct.pack("<I", zlib.crc32(body)) + body)


def test_segment_without_recorded_origin(data_dir, capfd):
    before = two_segments(data_dir)
    strip_segment_origins(data_dir)
    # Undamaged: opens and answers as before.
    db = zarnith_db.open(data_dir)
    assert snapshot_answers(db) == before
    db.close()
    assert b"SGOR" not in open(os.path.join(data_dir, "manifest.dat"), "rb").read()
    flip_middle_byte(seg_path(data_dir, 1))
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    err = capfd.readouterr().err
    lost = log_events(err, "segment_lost")
    assert len(lost) == 1 and 'lsn_range="unknown"' in lost[0], err
    assert db.request_text("GET", "/v1/traces/b") == before["/v1/traces/b"]
    db.close()


# Reads that need a segment damaged after the open (no repair has run yet).
READS = [
    ("GET", "/v1/traces/a", ""),
    ("GET", "/v1/traces/a/steps", ""),
    ("GET", "/v1/traces/a/spans/a.s1", ""),
    ("GET", "/v1/traces", ""),
    ("GET", "/v1/sessions/sess-a/turns", ""),
    ("POST", "/v1/search", json.dumps({"text": "rocket"})),
    ("POST", "/v1/trace-search", json.dumps({"text": "rocket"})),
    ("POST", "/v1/trace-trajectories", json.dumps({"text": "rocket"})),
    ("POST", "/v1/trajectory-groups", json.dumps({"text": "rocket"})),
    ("POST", "/v1/traces/diff", json.dumps({"leftTraceId": "a", "rightTraceId": "b"})),
    ("POST", "/v1/storage-stats", "{}"),
]


@pytest.mark.parametrize("damage", ["flip", "truncate", "swap"])
def test_damage_after_open_answers_500_until_repaired(data_dir, damage, capfd):
    before = two_segments(data_dir)
    db = zarnith_db.open(data_dir)
    DAMAGES[damage](seg_path(data_dir, 1))
    for method, path, body in READS:
        with pytest.raises(ZarnithError) as err:
            db.request_text(method, path, body)
        assert err.value.status == 500, (path, err.value)
        envelope = json.loads(err.value.body)
        assert list(envelope) == ["error"] and "segment 1" in envelope["error"], (path, envelope)
    # Trace b lives only in segment 2: its detail does not need segment 1.
    assert db.request_text("GET", "/v1/traces/b") == before["/v1/traces/b"]
    assert log_events(capfd.readouterr().err, "segment_unreadable")
    db.close()

    # The next open repairs it from the WAL.
    db = zarnith_db.open(data_dir)
    assert snapshot_answers(db) == before
    db.close()
