"""Annotations on one directory shared by several processes: concurrent
writers get distinct, gap-free ids and keep each other's records and
changes, a reading process sees every acknowledged change on its next list
read, and a damaged metadata.dat is kept aside instead of overwritten."""

import glob
import os
import subprocess
import sys
import textwrap
import time
import zlib

import pytest

import zarnith_db

WRITER = textwrap.dedent("""
    import sys
    import zarnith_db
    data_dir, name, count, ack_path, tenant = sys.argv[1:6]
    tenant = None if tenant == "-" else tenant
    with zarnith_db.open(data_dir) as db, open(ack_path, "w", buffering=1) as ack:
        for i in range(int(count)):
            rec = db.create_annotation(i, name, source=name, attrs={"i": i}, tenant=tenant)
            ack.write(f"a {rec['annotationId']}\\n")
            out = db.update_annotation(rec["annotationId"], status="resolved", reason=f"{name}-{i}",
                                       attrs={"changed": True}, tenant=tenant)
            assert out["status"] == "resolved", out
            ack.write(f"u {rec['annotationId']}\\n")
""")


def read_acks(paths):
    added, updated = set(), set()
    for path in paths:
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                if line.endswith("\n"):
                    kind, ident = line.split()
                    (added if kind == "a" else updated).add(int(ident))
    return added, updated


def all_annotations(db):
    out, cursor = {}, 0
    while cursor is not None:
        page = db.annotations(include_deleted=True, limit=500, cursor=cursor)
        out.update((int(r["annotationId"]), r) for r in page["items"])
        cursor = page["nextCursor"]
    return out


def run_writers_with_reader(data_dir, tmp_path, count):
    reader = zarnith_db.open(data_dir)  # this process only reads
    acks = [str(tmp_path / f"ack-{name}") for name in ("w1", "w2")]
    procs = [
        subprocess.Popen([sys.executable, "-c", WRITER, data_dir, name, str(count), ack, tenant],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for name, ack, tenant in (("w1", acks[0], "-"), ("w2", acks[1], "-"))
    ]
    reads = 0
    checked_while_writing = 0
    while any(p.poll() is None for p in procs):
        added, updated = read_acks(acks)
        seen = all_annotations(reader)
        reads += 1
        # Everything acknowledged before this read is in its answer.
        missing = added - set(seen)
        assert not missing, f"acknowledged but not listed: {sorted(missing)[:5]}"
        stale = [i for i in updated if seen[i]["status"] != "resolved"]
        assert not stale, f"acknowledged change not listed: {stale[:5]}"
        if 0 < len(added) < 2 * count:
            checked_while_writing += 1
    for p in procs:
        out, err = p.communicate()
        assert p.returncode == 0, err[-2000:]
    return reader, reads, checked_while_writing


def check_final_state(data_dir, reader, count):
    expected_ids = set(range(1, 2 * count + 1))
    for db in (reader, zarnith_db.open(data_dir)):
        recs = all_annotations(db)
        assert set(recs) == expected_ids  # distinct and gap-free
        for name in ("w1", "w2"):
            mine = [r for r in recs.values() if r["label"] == name]
            assert len(mine) == count
            assert sorted(r["attrs"]["i"] for r in mine) == list(range(count))
            for r in mine:
                i = r["attrs"]["i"]
                assert r["status"] == "resolved" and r["reason"] == f"{name}-{i}", r
                assert r["attrs"]["changed"] is True and r["source"] == name
    # Every id appears once in the file, which a fresh open reads back.
    fresh = zarnith_db.open(data_dir)
    created = fresh.create_annotation(1, "after")
    assert created["annotationId"] == str(2 * count + 1)
    fresh.close()


def test_two_writers_and_a_reader_on_one_directory(data_dir, tmp_path):
    count = 150
    start = time.monotonic()
    reader, reads, during = run_writers_with_reader(data_dir, tmp_path, count)
    elapsed = time.monotonic() - start
    assert during >= 5, (reads, during, elapsed)
    print(f"{2 * count} adds and {2 * count} changes in {elapsed:.1f}s; {reads} reads, {during} while writing")
    check_final_state(data_dir, reader, count)
    reader.close()


@pytest.mark.slow
@pytest.mark.skipif(os.environ.get("ZR_SLOW_TESTS") != "1", reason="slow; set ZR_SLOW_TESTS=1")
def test_two_writers_and_a_reader_many_rounds(data_dir, tmp_path):
    reader, reads, during = run_writers_with_reader(data_dir, tmp_path, 400)
    assert during >= 5
    check_final_state(data_dir, reader, 400)
    reader.close()


# ---------------------------------------------------------------- damaged files


def metadata_path(data_dir):
    return os.path.join(data_dir, "metadata.dat")


def seed(data_dir, n=3):
    db = zarnith_db.open(data_dir)
    for i in range(n):
        db.create_annotation(i, f"seed{i}")
    db.close()
    with open(metadata_path(data_dir), "rb") as f:
        return f.read()


def with_version(good, version):
    body = bytearray(good[4:])
    body[4:8] = version.to_bytes(4, "little")
    return zlib.crc32(bytes(body)).to_bytes(4, "little") + bytes(body)


def flip(good, at):
    b = bytearray(good)
    b[at] ^= 0x40
    return bytes(b)


DAMAGE = {
    "truncated": (lambda good: good[: len(good) // 2], "checksum mismatch"),
    "flipped byte": (lambda good: flip(good, len(good) - 10), "checksum mismatch"),
    "empty": (lambda good: b"", "shorter than 4 bytes"),
    "three bytes": (lambda good: good[:3], "shorter than 4 bytes"),
    "foreign": (lambda good: b"PK\x03\x04" + bytes(range(256)) * 3, "checksum mismatch"),
    "foreign with valid crc": (lambda good: zlib.crc32(b"SQLite format 3\x00").to_bytes(4, "little")
                               + b"SQLite format 3\x00", "unknown magic"),
    "newer version": (lambda good: with_version(good, 3), "unsupported version 3"),
}


def error_lines(text):
    return [line for line in text.splitlines() if 'event="metadata_damaged"' in line]


@pytest.mark.parametrize("kind", list(DAMAGE))
def test_damaged_file_at_open_is_kept_aside(data_dir, capfd, kind):
    good = seed(data_dir)
    damage, reason = DAMAGE[kind]
    bad = damage(good)
    with open(metadata_path(data_dir), "wb") as f:
        f.write(bad)
    capfd.readouterr()

    db = zarnith_db.open(data_dir)
    lines = error_lines(capfd.readouterr().err)
    assert len(lines) == 1 and "level=ERROR" in lines[0] and f'reason="{reason}"' in lines[0], lines
    aside = glob.glob(metadata_path(data_dir) + ".damaged-*")
    assert len(aside) == 1 and f'kept_as="{aside[0]}"' in lines[0]
    with open(aside[0], "rb") as f:
        assert f.read() == bad
    assert not os.path.exists(metadata_path(data_dir))

    # The engine starts empty and its first save does not touch the kept file.
    assert db.annotations()["total"] == 0
    rec = db.create_annotation(1, "new")
    assert rec["annotationId"] == "1"
    db.close()
    with open(aside[0], "rb") as f:
        assert f.read() == bad
    again = zarnith_db.open(data_dir)
    assert [r["label"] for r in again.annotations()["items"]] == ["new"]
    again.close()
    assert error_lines(capfd.readouterr().err) == []


def test_file_damaged_while_open_keeps_memory_and_is_kept_aside(data_dir, capfd):
    seed(data_dir)
    db = zarnith_db.open(data_dir)
    bad = b"garbage written by something else" * 4
    tmp = metadata_path(data_dir) + ".other"
    with open(tmp, "wb") as f:
        f.write(bad)
    os.replace(tmp, metadata_path(data_dir))
    capfd.readouterr()

    # A read leaves the file alone and answers from what it had.
    labels = [r["label"] for r in db.annotations()["items"]]
    assert labels == ["seed2", "seed1", "seed0"]
    err = capfd.readouterr().err
    assert 'level=WARN event="metadata_unreadable"' in err and error_lines(err) == []
    assert open(metadata_path(data_dir), "rb").read() == bad

    # The next write moves it aside first, then saves the records it had.
    rec = db.create_annotation(1, "next")
    assert rec["annotationId"] == "4"
    lines = error_lines(capfd.readouterr().err)
    assert len(lines) == 1 and 'reason="checksum mismatch"' in lines[0]
    aside = glob.glob(metadata_path(data_dir) + ".damaged-*")
    assert len(aside) == 1 and open(aside[0], "rb").read() == bad
    db.close()
    again = zarnith_db.open(data_dir)
    items = again.annotations()["items"]
    assert [r["annotationId"] for r in items] == ["4", "3", "2", "1"]
    again.close()
