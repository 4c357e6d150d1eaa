"""Damaged read-model files: one flipped bit in any region of a filter part,
a rollup part or bm25.dat must never hide a span or a search hit. The
store rebuilds the damaged model from segments and memtable, answers in full,
and never saves the damaged model again over the acknowledged data."""

import os
import struct

import pytest

import zarnith_db
from conftest import BASE_TS, ev, ingest
from part_files import largest_part, varint

SPANS = 60


def events(start, count):
    """Spans of trace t1, each with a model, one attribute and a text."""
    return [ev("t1", f"s{i}", i, key=f"e{i}", model="m1", attrs={"project_id": "p1"}, input_text=f"zebra word{i}")
            for i in range(start, start + count)]


# One span of another trace, so that no posting of t1 covers every row.
OTHER = [ev("t2", "x", key="x")]


def answers(db):
    """How many spans of t1 each read path finds."""
    return {
        "detail": len(db.trace("t1")["spans"]),
        "trace_id_search": db.trace_search(traceId="t1", limit=500)["total"],
        "model_search": db.trace_search(model="m1", limit=500)["total"],
        "text_search": len(db.search("zebra", k=500)),
        # A time bound makes the filter index check each candidate's row.
        "filtered_text_search": len(db.search("zebra", k=500, filter={"model": "m1", "time_from": BASE_TS})),
    }


def assert_found(db, spans):
    got = answers(db)
    assert got == dict.fromkeys(got, spans)


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def u64(b, at):
    return struct.unpack_from("<Q", b, at)[0]


# ---- Where each region of each file lies (the layouts of the format headers).


def filter_groups(b):
    """(field, value, offset, count) of every posting group."""
    at, out = u64(b, 64), []
    for _ in range(u64(b, 32)):
        field = bytes(b[at + 4 : at + 4 + u32(b, at)])
        at += 4 + len(field)
        value = bytes(b[at + 4 : at + 4 + u32(b, at)])
        at += 4 + len(value)
        out.append((field, value, u64(b, at), u64(b, at + 8)))
        at += 8 + 8 + 1 + 4
    return out


def filter_t1_group(b):
    return next(off for field, _, off, count in filter_groups(b) if field == b"trace_id" and count >= SPANS)


def rollup_pages(b):
    """(offset, length, row count) of every page."""
    at, out = u64(b, 48), []
    for _ in range(u64(b, 32)):
        at += 1 + (8 if b[at] else 0)  # tenant
        present = b[at]
        at += 1 + ((8 + u64(b, at + 1)) if present else 0)  # project
        at += 8 * 4
        out.append((u64(b, at), u64(b, at + 8), u32(b, at + 16)))
        at += 8 + 8 + 4 + 4
    return out


def rollup_t1_page(b):
    offset, length, _ = next(p for p in rollup_pages(b) if p[2] >= SPANS)
    return offset + length // 2


def bm25_term_block(b, term):
    """(offset, length) of the first postings block of `term`: blocks follow
    each other from the postings offset in dictionary order, each record
    giving its byte length."""
    at, offset = u64(b, 80), u64(b, 72)
    for _ in range(u64(b, 48)):
        size, at = varint(b, at)
        name = bytes(b[at : at + size])
        at += size
        _df, at = varint(b, at)
        blocks, at = varint(b, at)
        for i in range(blocks):
            for _ in range(3):  # first ordinal, ordinal span, count
                _, at = varint(b, at)
            length, at = varint(b, at)
            at += 8  # max factor, checksum
            if name == term and i == 0:
                return offset, length
            offset += length
    raise AssertionError(f"term {term} not in the dictionary")


def block_middle(offset, length):
    return offset + length // 2


def middle(off_at, len_at=None, end_at=None):
    """The middle of a section given by header fields (offset, and length or end)."""

    def at(b):
        start = u64(b, off_at)
        end = start + u64(b, len_at) if len_at is not None else u64(b, end_at)
        return (start + end) // 2

    return at


# The text index is saved as part files; the store built here is flushed
# once, into the first part. The filter and rollup models are directories
# of parts: the largest part of each is damaged.
FILTER, ROLLUP, BM25 = "filter", "rollup", "bm25/part-1.dat"

# (file, region, where to flip). The header and the directories are checked
# when the file is opened; rows, posting groups, pages and blocks when a read
# needs them.
REGIONS = [
    (FILTER, "header", lambda b: 30),
    (FILTER, "identity", lambda b: 17),
    (FILTER, "rows", lambda b: (92 + u64(b, 48)) // 2),
    (FILTER, "row directory", lambda b: u64(b, 48) + 32 * 30 + 4),
    (FILTER, "postings", lambda b: filter_t1_group(b) + 16 * 5 + 9),
    (FILTER, "posting directory", middle(64, len_at=72)),
    (ROLLUP, "header", lambda b: 26),
    (ROLLUP, "pages", rollup_t1_page),
    (ROLLUP, "directory", middle(48, len_at=56)),
    (BM25, "header", lambda b: 36),
    (BM25, "documents", lambda b: 112 + 20 * 30 + 3),
    (BM25, "event ids", lambda b: u64(b, 64) + 8 * 30 + 2),
    (BM25, "postings", lambda b: block_middle(*bm25_term_block(b, b"zebra"))),
    (BM25, "dictionary", middle(80, len_at=88)),
]

DAMAGE_EVENT = {FILTER: "filter_attrs_cache_damaged", ROLLUP: "trace_rollup_cache_damaged", BM25: "bm25_cache_damaged"}


def build_store(data_dir):
    db = zarnith_db.open(data_dir)
    ingest(db, events(0, SPANS) + OTHER)
    full = answers(db)
    db.close()
    assert full == dict.fromkeys(full, SPANS)
    for name in (FILTER, ROLLUP, BM25):
        assert os.path.exists(model_file(data_dir, name)), name


def model_file(data_dir, name):
    """The file holding a model's rows: the largest part of the filter and
    rollup models, bm25.dat for the text index."""
    if name in (FILTER, ROLLUP):
        return os.path.join(data_dir, largest_part(data_dir, name))
    return os.path.join(data_dir, name)


def flip_bit(path, where):
    with open(path, "r+b") as f:
        b = bytearray(f.read())
        at = where(b)
        assert 0 <= at < len(b)
        f.seek(at)
        f.write(bytes([b[at] ^ 0x10]))


@pytest.mark.parametrize("name,region,where", REGIONS, ids=[f"{n}:{r}" for n, r, _ in REGIONS])
def test_one_flipped_bit_hides_nothing(data_dir, capfd, name, region, where):
    build_store(data_dir)
    path = model_file(data_dir, name)
    flip_bit(path, where)
    capfd.readouterr()

    db = zarnith_db.open(data_dir)
    assert_found(db, SPANS)
    # The model that met the damage is rebuilt, takes a new batch and is
    # saved again: a later acknowledged batch is found after a reopen too.
    ingest(db, events(SPANS, 10))
    assert_found(db, SPANS + 10)
    db.close()
    # Whenever it is met, the damage is reported with where it lies.
    log = capfd.readouterr().err
    assert f'level=ERROR event="{DAMAGE_EVENT[name]}"' in log
    assert f"{os.path.relpath(path, data_dir)}: " in log and "does not match its checksum" in log

    db = zarnith_db.open(data_dir)
    assert_found(db, SPANS + 10)
    db.close()
    assert "cache_damaged" not in capfd.readouterr().err


def test_damage_found_in_one_session_is_not_saved_on_close(data_dir, capfd):
    """The damaged filter index, met by a read, is neither used nor copied
    over the file again when the session closes after more writes."""
    build_store(data_dir)
    flip_bit(model_file(data_dir, FILTER), lambda b: filter_t1_group(b) + 16 * 7 + 3)

    db = zarnith_db.open(data_dir)
    assert len(db.trace("t1")["spans"]) == SPANS
    ingest(db, events(SPANS, 5))
    db.flush()
    ingest(db, events(SPANS + 5, 5))
    db.close()

    db = zarnith_db.open(data_dir)
    assert_found(db, SPANS + 10)
    db.close()
    assert "cache_damaged" not in capfd.readouterr().err.split("open_durable_done")[-1]


def test_old_unchecked_files_count_as_absent(data_dir):
    """Files of the previous layouts (without checksums) are rebuilt."""
    build_store(data_dir)
    for name, version_at_4 in ((FILTER, 3), (ROLLUP, 5), (BM25, 4)):
        path = model_file(data_dir, name)
        with open(path, "r+b") as f:
            f.seek(4)
            f.write(struct.pack("<I", version_at_4))
    db = zarnith_db.open(data_dir)
    assert_found(db, SPANS)
    db.close()
    for name, version in ((FILTER, 4), (ROLLUP, 6), (BM25, 6)):
        with open(model_file(data_dir, name), "rb") as f:
            assert struct.unpack("<4xI", f.read(8))[0] == version, name
