"""Segment files checked whole at an open, or written by the process, are
remembered by identity in "segments/verified": the next open reads only files
that changed since, even after the writer was killed. Every
way of changing a file (rewritten in place with one byte flipped, cut, copied
over, renamed over, removed) is still caught and repaired from the WAL, a
damaged "verified" file only costs a full check, and damage that appears
while a process runs still answers 500, never other rows."""

import json
import os
import shutil
import time

import pytest

import zarnith_db
from zarnith_db import ZarnithError
from conftest import run_python
from test_segment_damage import DAMAGES, log_events, seg_path, snapshot_answers, two_segments

# A check counts only once it began at least this long after the file's last
# change (a change within one timestamp tick would keep the identity).
STAMP_MARGIN_S = 1.0


def checked(err):
    """(segments, read_whole) of the one segments_checked line of an open."""
    lines = log_events(err, "segments_checked")
    assert len(lines) == 1, err
    fields = dict(kv.split("=", 1) for kv in lines[0].split() if "=" in kv)
    return int(fields["segments"]), int(fields["read_whole"])


def settled_store(data_dir, capfd):
    """Two flushed segments whose checks are remembered (by their writer):
    returns the answers."""
    before = two_segments(data_dir)
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    db.close()
    assert checked(capfd.readouterr().err) == (2, 0)
    assert os.path.exists(os.path.join(data_dir, "segments", "verified"))
    return before


def rename_segment_2_over(path):
    copy = path + ".copy"
    shutil.copyfile(os.path.join(os.path.dirname(path), "seg-2.dat"), copy)
    os.replace(copy, path)


def rewrite_in_place_same_bytes_but_one(path):
    """The same inode and size; one byte changed through an open descriptor."""
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 3)
        b = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b[0] ^ 0x01]))


CHANGES = dict(DAMAGES, rename_over=rename_segment_2_over, in_place=rewrite_in_place_same_bytes_but_one)


def test_unchanged_files_are_not_read_again(data_dir, capfd):
    before = settled_store(data_dir, capfd)
    for _ in range(2):
        db = zarnith_db.open(data_dir)
        assert snapshot_answers(db) == before
        db.close()
        assert checked(capfd.readouterr().err) == (2, 0)


@pytest.mark.parametrize("change", sorted(CHANGES))
def test_changed_file_is_read_whole_and_repaired(data_dir, change, capfd):
    before = settled_store(data_dir, capfd)
    original = open(seg_path(data_dir, 1), "rb").read()
    CHANGES[change](seg_path(data_dir, 1))
    db = zarnith_db.open(data_dir)
    err = capfd.readouterr().err
    repaired = log_events(err, "segment_repaired")
    assert len(repaired) == 1 and "segment=1 " in repaired[0], err
    assert checked(err) == (2, 1)
    assert open(seg_path(data_dir, 1), "rb").read() == original
    assert snapshot_answers(db) == before
    db.close()


@pytest.mark.parametrize("damage", ["flip", "truncate", "garbage"])
def test_damaged_record_of_checks_only_costs_a_full_check(data_dir, damage, capfd):
    before = settled_store(data_dir, capfd)
    path = os.path.join(data_dir, "segments", "verified")
    raw = bytearray(open(path, "rb").read())
    if damage == "flip":
        raw[len(raw) // 2] ^= 0x01
    elif damage == "truncate":
        raw = raw[: len(raw) - 7]
    else:
        raw = bytearray(b"not a record of checks")
    open(path, "wb").write(bytes(raw))
    db = zarnith_db.open(data_dir)
    assert snapshot_answers(db) == before
    db.close()
    err = capfd.readouterr().err
    assert checked(err) == (2, 2)
    assert not log_events(err, "segment_repaired") and not log_events(err, "segment_lost")
    # Saved again whole: the open after that reads nothing.
    time.sleep(STAMP_MARGIN_S + 0.1)
    zarnith_db.open(data_dir).close()
    capfd.readouterr()
    zarnith_db.open(data_dir).close()
    assert checked(capfd.readouterr().err) == (2, 0)


@pytest.mark.parametrize("change", ["flip", "in_place", "truncate", "rename_over"])
def test_change_after_a_fast_open_answers_500_never_other_rows(data_dir, change, capfd):
    """The open trusted both files without reading them; the first read of the
    segment meets a changed file and must not serve it."""
    before = settled_store(data_dir, capfd)
    db = zarnith_db.open(data_dir)
    assert checked(capfd.readouterr().err) == (2, 0)
    CHANGES[change](seg_path(data_dir, 1))
    for method, path, body in [("GET", "/v1/traces/a", ""), ("GET", "/v1/traces/a/steps", ""),
                               ("GET", "/v1/traces", ""), ("POST", "/v1/search", json.dumps({"text": "rocket"}))]:
        with pytest.raises(ZarnithError) as err:
            db.request_text(method, path, body)
        assert err.value.status == 500, (path, err.value)
    assert db.request_text("GET", "/v1/traces/b") == before["/v1/traces/b"]
    db.close()
    db = zarnith_db.open(data_dir)
    assert snapshot_answers(db) == before
    db.close()


# A child that writes segments through threshold flushes (4,096 rows each)
# and is killed without a flush or a close.
KILLED_WRITER = """
import json, os, signal, sys
import zarnith_db
sys.path.insert(0, sys.argv[2])
from test_segment_damage import events
db = zarnith_db.open(sys.argv[1])
for n in range(10):
    db.ingest(events(f"k{n}", 500))
print(json.dumps(db.request_text("GET", "/v1/traces/k0")), flush=True)
os.kill(os.getpid(), signal.SIGKILL)
"""


def killed_writer(data_dir):
    """Loads 10,000 rows (two threshold-flushed segments) in a child killed
    with SIGKILL; returns the answer for trace k0 it gave."""
    proc = run_python(KILLED_WRITER, data_dir, os.path.dirname(__file__), check=False)
    assert proc.returncode == -9, proc.stderr
    assert sorted(n for n in os.listdir(os.path.join(data_dir, "segments")) if n.endswith(".dat")) == [
        "seg-1.dat", "seg-2.dat"]
    return json.loads(proc.stdout.splitlines()[-1])


def rewrite_same_size_times_put_back(path):
    """One byte changed in place; size, access and modification times put
    back. Only the change time, which nobody can set, still moves."""
    st = os.stat(path)
    time.sleep(0.05)  # out of the timestamp tick of the writer's rename
    rewrite_in_place_same_bytes_but_one(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert os.stat(path).st_size == st.st_size and os.stat(path).st_mtime_ns == st.st_mtime_ns


def test_segments_written_before_a_kill_are_not_read_whole(data_dir, capfd):
    k0 = killed_writer(data_dir)
    capfd.readouterr()
    for _ in range(2):
        db = zarnith_db.open(data_dir)
        assert checked(capfd.readouterr().err) == (2, 0)
        assert db.request_text("GET", "/v1/traces/k0") == k0
        assert len(db.traces()) == 10
        db.close()


@pytest.mark.parametrize("change", ["in_place", "times_put_back"])
def test_written_segment_changed_after_a_kill_is_caught(data_dir, change, capfd):
    k0 = killed_writer(data_dir)
    original = open(seg_path(data_dir, 1), "rb").read()
    {"in_place": rewrite_in_place_same_bytes_but_one,
     "times_put_back": rewrite_same_size_times_put_back}[change](seg_path(data_dir, 1))
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    err = capfd.readouterr().err
    assert checked(err) == (2, 1)
    repaired = log_events(err, "segment_repaired")
    assert len(repaired) == 1 and "segment=1 " in repaired[0], err
    assert open(seg_path(data_dir, 1), "rb").read() == original
    assert db.request_text("GET", "/v1/traces/k0") == k0
    db.close()


def test_written_segment_changed_after_the_open_answers_500(data_dir, capfd):
    """The open after the kill trusted the writer's record without reading
    the files; a later change must not reach a reader."""
    k0 = killed_writer(data_dir)
    capfd.readouterr()
    db = zarnith_db.open(data_dir)
    assert checked(capfd.readouterr().err) == (2, 0)
    rewrite_same_size_times_put_back(seg_path(data_dir, 1))
    with pytest.raises(ZarnithError) as err:
        db.request_text("GET", "/v1/traces/k0")
    assert err.value.status == 500
    db.close()
    db = zarnith_db.open(data_dir)
    assert db.request_text("GET", "/v1/traces/k0") == k0
    db.close()
