"""The text index saved as part files: every memtable flush (the automatic
one inside ingest included) saves the new records as a part, so a process
killed without flush or close reopens with the parts and indexes again only
what they do not cover; answers equal those of a store that never crashed.
Damaged part files or catalogs fall back to a rebuild, and a directory with
only the whole-snapshot file of earlier versions opens."""

import glob
import json
import os
import random
import shutil
import struct
import zlib

import pytest
import zarnith_db
from conftest import ev, run_python
from part_files import varint

WORDS = ["alpha", "beta", "gamma", "delta", "模型", "北京", "推理", "工具", "error", "retry", "cache", "plan"]
QUERIES = ["alpha", "beta gamma", "模型", "北京 推理", "error retry cache", "plan", "delta 工具 alpha", "missing"]
# The automatic flush inside ingest moves 4096 rows into a segment.
FLUSH_ROWS = 4096


def text(rng, n):
    return " ".join(rng.choice(WORDS) + ("" if rng.random() < 0.7 else str(rng.randrange(40))) for _ in range(n))


def batches(seed=7, spans=4600, per_batch=500):
    """Wire batches where a span's start event and its end event (with more
    text) land in different batches, often in different segments."""
    rng = random.Random(seed)
    events = []
    for s in range(spans):
        trace = f"t{s % 97}"
        events.append(ev(trace, f"s{s}", s, seq=1, event_type=1, input_text=text(rng, 6), span_name="step"))
    # The end events come in a shuffled order, spread over later batches.
    order = list(range(spans))
    rng.shuffle(order)
    for s in order:
        events.append(ev(f"t{s % 97}", f"s{s}", s + 10, seq=2, event_type=2, output_text=text(rng, rng.randrange(1, 12))))
    return [events[i : i + per_batch] for i in range(0, len(events), per_batch)]


def answers(db):
    out = {}
    for q in QUERIES:
        for k in (1, 5, 50, 1000):
            out[(q, k)] = db.request_text("POST", "/v1/search", {"text": q, "k": k})
    return out


LOAD_AND_DIE = """
import json, os, sys
import zarnith_db
db = zarnith_db.open(sys.argv[1])
for batch in json.load(open(sys.argv[2])):
    db.ingest(batch)
os._exit(0)
"""

ANSWER = """
import json, sys
import zarnith_db
queries = json.loads(sys.argv[2])
with zarnith_db.open(sys.argv[1]) as db:
    out = [db.request_text("POST", "/v1/search", {"text": q, "k": k}) for q, k in queries]
print(json.dumps(out))
"""


def reference_answers(tmp_path, all_batches):
    with zarnith_db.open(str(tmp_path / "reference")) as db:
        for batch in all_batches:
            db.ingest(batch)
        db.flush()
        return answers(db)


def answers_in_child(data_dir):
    keys = [(q, k) for q in QUERIES for k in (1, 5, 50, 1000)]
    proc = run_python(ANSWER, data_dir, json.dumps(keys))
    got = json.loads(proc.stdout.strip().splitlines()[-1])
    return dict(zip(keys, got)), proc.stderr


def load_and_die(data_dir, tmp_path, all_batches, part_min_records="1"):
    """Loads in a child that dies without flush or close. By default every
    automatic flush saves the read models' parts; `part_min_records=None`
    keeps the default count of flushed records before an automatic flush
    saves them."""
    path = tmp_path / "batches.json"
    path.write_text(json.dumps(all_batches))
    env = dict(os.environ)
    env.pop("ZR_PART_MIN_RECORDS", None)
    if part_min_records is not None:
        env["ZR_PART_MIN_RECORDS"] = part_min_records
    run_python(LOAD_AND_DIE, data_dir, path, env=env)


def part_files(data_dir):
    return sorted(glob.glob(os.path.join(data_dir, "bm25", "part-*.dat")))


def test_kill_after_automatic_flushes_reopens_from_the_parts(data_dir, tmp_path):
    all_batches = batches()
    rows = sum(len(b) for b in all_batches)
    assert rows > 2 * FLUSH_ROWS
    load_and_die(data_dir, tmp_path, all_batches)
    # The automatic flushes saved parts and their catalog, no whole snapshot.
    assert os.path.exists(os.path.join(data_dir, "bm25", "parts"))
    assert len(part_files(data_dir)) >= 2
    assert not os.path.exists(os.path.join(data_dir, "bm25.dat"))

    got, log = answers_in_child(data_dir)
    assert got == reference_answers(tmp_path, all_batches)
    # Nothing the parts cover is read again; the rows after the last flush
    # come back from the WAL.
    assert 'event="bm25_cache_load"' in log and "uncovered_segments=0" in log
    assert "segs_scanned=0 cache_loaded=true" in log
    tail = 0
    for batch in all_batches:
        tail += len(batch)
        tail = 0 if tail >= FLUSH_ROWS else tail
    assert tail > 0 and f"wal_replayed={tail}" in log


def model_loads(log):
    """The segments the filter and the rollup applied again at their load."""
    return [
        next(f for f in line.split() if f.startswith("segs_reapplied="))
        for line in log.splitlines()
        if 'event="filter_attrs_cache_load"' in line or 'event="trace_rollup_cache_load"' in line
    ]


def test_automatic_flushes_save_a_part_once_it_is_large_enough(data_dir, tmp_path):
    all_batches = batches(seed=5)
    rows = sum(len(b) for b in all_batches)
    assert rows // FLUSH_ROWS == 2
    expected = reference_answers(tmp_path, all_batches)
    # Parts once 5,000 records are in segments: the first automatic flush of
    # 4,096 rows saves none, the second saves one part holding both segments; the
    # memtable's rows come back from the WAL.
    load_and_die(data_dir, tmp_path, all_batches, part_min_records="5000")
    assert len(part_files(data_dir)) == 1
    got, log = answers_in_child(data_dir)
    assert got == expected
    assert "uncovered_segments=0" in log and "segs_scanned=0 cache_loaded=true" in log
    # The filter and rollup saved their parts at the same flush.
    assert model_loads(log) == ["segs_reapplied=0"] * 2

    # With the default size nothing of this small load is in a part: the
    # open indexes both segments again and answers the same.
    other = str(tmp_path / "default")
    load_and_die(other, tmp_path, all_batches, part_min_records=None)
    assert part_files(other) == []
    got, log = answers_in_child(other)
    assert got == expected
    assert "segs_scanned=2" in log
    # The filter and rollup parts follow the same count: they too apply
    # both segments again.
    assert model_loads(log) == ["segs_reapplied=2"] * 2


def test_parts_of_an_older_manifest_reindex_only_the_newer_segments(data_dir, tmp_path):
    all_batches = batches(seed=11)
    half = len(all_batches) // 2
    with zarnith_db.open(data_dir) as db:
        for batch in all_batches[:half]:
            db.ingest(batch)
        db.flush()
    saved = tmp_path / "old-bm25"
    shutil.copytree(os.path.join(data_dir, "bm25"), saved)
    with zarnith_db.open(data_dir) as db:
        for batch in all_batches[half:]:
            db.ingest(batch)
        db.flush()
    # A crash between a segment's commit and its part leaves the catalog of
    # an older manifest: the same as putting the older one back.
    shutil.rmtree(os.path.join(data_dir, "bm25"))
    shutil.copytree(saved, os.path.join(data_dir, "bm25"))

    got, log = answers_in_child(data_dir)
    assert got == reference_answers(tmp_path, all_batches)
    load = next(line for line in log.splitlines() if 'event="bm25_cache_load"' in line)
    uncovered = int(load.split("uncovered_segments=")[1].split()[0])
    assert uncovered >= 2
    assert f"segs_scanned={uncovered} cache_loaded=true" in log

    # Those segments were saved as a part meanwhile.
    got, log = answers_in_child(data_dir)
    assert "uncovered_segments=0" in log and "segs_scanned=0 cache_loaded=true" in log


@pytest.mark.parametrize("damage", ["flipped_part", "truncated_part", "flipped_catalog", "missing_part"])
def test_damaged_parts_or_catalog_rebuild_and_answer_correctly(data_dir, tmp_path, damage):
    all_batches = batches(seed=3)
    load_and_die(data_dir, tmp_path, all_batches)
    parts = part_files(data_dir)
    assert parts
    if damage == "flipped_part":
        with open(parts[0], "r+b") as f:
            f.seek(130)
            byte = f.read(1)
            f.seek(130)
            f.write(bytes([byte[0] ^ 0x20]))
    elif damage == "truncated_part":
        with open(parts[-1], "r+b") as f:
            f.truncate(os.path.getsize(parts[-1]) - 1)
    elif damage == "flipped_catalog":
        catalog = os.path.join(data_dir, "bm25", "parts")
        with open(catalog, "r+b") as f:
            f.seek(20)
            byte = f.read(1)
            f.seek(20)
            f.write(bytes([byte[0] ^ 0x01]))
    else:
        os.remove(parts[0])

    got, log = answers_in_child(data_dir)
    assert got == reference_answers(tmp_path, all_batches)
    assert "cache_loaded=false" in log
    if damage in ("flipped_part", "flipped_catalog"):
        assert 'event="bm25_cache_damaged"' in log and "does not match its checksum" in log
    # The rebuild saved good parts: the next open loads them.
    got, log = answers_in_child(data_dir)
    assert "segs_scanned=0 cache_loaded=true" in log
    assert "bm25_cache_damaged" not in log


BUILD = """
import json, sys
import zarnith_db
with zarnith_db.open(sys.argv[1]) as db:
    for batch in json.load(open(sys.argv[2])):
        db.ingest(batch)
    db.flush()
"""


def as_whole_snapshot(part, dest, version, watermark):
    """The part file with the identity a whole snapshot of manifest
    (version, watermark) records, header checksum recomputed."""
    with open(part, "rb") as f:
        b = bytearray(f.read())
    b[8:24] = struct.pack("<QQ", version, watermark)
    b[108:112] = struct.pack("<I", zlib.crc32(bytes(b[:108])))
    with open(dest, "wb") as f:
        f.write(b)


def whole_snapshot_dir(data_dir, tmp_path, all_batches, version_offset=0):
    """A store of `all_batches`, flushed once, whose text index is then left
    as an earlier version's whole snapshot "bm25.dat" recording the manifest
    version plus `version_offset`; returns its path."""
    path = tmp_path / "batches.json"
    path.write_text(json.dumps(all_batches))
    log = run_python(BUILD, data_dir, path).stderr
    flush = [line for line in log.splitlines() if 'event="flush"' in line][-1]
    version = int(flush.split("version=")[1].split()[0])
    rows = sum(len(b) for b in all_batches)
    parts = part_files(data_dir)
    assert len(parts) == 1
    legacy = os.path.join(data_dir, "bm25.dat")
    as_whole_snapshot(parts[0], legacy, version + version_offset, rows)
    shutil.rmtree(os.path.join(data_dir, "bm25"))
    return legacy


@pytest.mark.parametrize("matches", [True, False])
def test_directory_with_only_a_whole_snapshot_opens(data_dir, tmp_path, matches):
    """A directory saved by an earlier version holds "bm25.dat" and no part
    files: when it records the manifest it is adopted as the first part,
    otherwise it is rebuilt silently; never an error."""
    all_batches = batches(seed=5, spans=600)
    legacy = whole_snapshot_dir(data_dir, tmp_path, all_batches, 0 if matches else 1)

    got, log = answers_in_child(data_dir)
    assert got == reference_answers(tmp_path, all_batches)
    assert "ERROR" not in log and "WARN" not in log
    if matches:
        assert "legacy=true" in log and "segs_scanned=0 cache_loaded=true" in log
    else:
        assert "cache_loaded=false" in log
    # Either way the parts replace the whole snapshot, and load next time.
    assert not os.path.exists(legacy)
    assert len(part_files(data_dir)) == 1
    got, log = answers_in_child(data_dir)
    assert "segs_scanned=0 cache_loaded=true" in log and "legacy=false" in log


def as_fixed_width(path):
    """Rewrites a text index file in the fixed-width layout earlier releases
    wrote (version 5): 20-byte postings (span key, tf) and 52-byte block
    records with absolute offsets and first and last keys; the documents, the
    event ids and each block's max factor stay as they are."""
    with open(path, "rb") as f:
        b = f.read()
    docs, _events, terms = struct.unpack_from("<QQQ", b, 32)
    post_off, dict_off = struct.unpack_from("<QQ", b, 72)
    key = [b[112 + 20 * i : 128 + 20 * i] for i in range(docs)]
    postings, dictionary = bytearray(), bytearray()
    at, offset = dict_off, post_off
    for _ in range(terms):
        size, at = varint(b, at)
        name = b[at : at + size]
        at += size
        df, at = varint(b, at)
        blocks, at = varint(b, at)
        dictionary += struct.pack("<I", size) + name + struct.pack("<QQ", df, blocks)
        last = 0
        for i in range(blocks):
            gap, at = varint(b, at)
            span, at = varint(b, at)
            count, at = varint(b, at)
            length, at = varint(b, at)
            first = gap if i == 0 else last + gap
            last = first + span
            factor = b[at : at + 4]
            at += 8
            ords, p = [first], offset
            for _ in range(count - 1):
                g, p = varint(b, p)
                ords.append(ords[-1] + g)
            tfs = []
            for _ in range(count):
                t, p = varint(b, p)
                tfs.append(t)
            assert p == offset + length and ords[-1] == last
            offset += length
            block = b"".join(key[o] + struct.pack("<I", t) for o, t in zip(ords, tfs))
            dictionary += struct.pack("<QI", post_off + len(postings), count) + factor + key[first] + key[last]
            dictionary += struct.pack("<I", zlib.crc32(block))
            postings += block
    out = bytearray(b[:post_off]) + postings + dictionary
    struct.pack_into("<I", out, 4, 5)
    struct.pack_into("<QQ", out, 80, post_off + len(postings), len(dictionary))
    struct.pack_into("<I", out, 104, zlib.crc32(bytes(dictionary)))
    struct.pack_into("<I", out, 108, zlib.crc32(bytes(out[:108])))
    with open(path, "wb") as f:
        f.write(out)


def file_version(path):
    with open(path, "rb") as f:
        return struct.unpack("<4xI", f.read(8))[0]


@pytest.mark.parametrize("layout", ["parts", "whole snapshot"])
def test_files_in_the_earlier_fixed_width_layout_open_and_answer_alike(data_dir, tmp_path, layout):
    """Text index files written by earlier releases, with 20-byte postings,
    load as they are (nothing is indexed again) and answer exactly as a
    store that never had them; the files written after them are compact."""
    all_batches = batches(seed=11)
    if layout == "parts":
        load_and_die(data_dir, tmp_path, all_batches)
        files = part_files(data_dir)
        assert len(files) >= 2
    else:
        files = [whole_snapshot_dir(data_dir, tmp_path, all_batches)]
    sizes = []
    for path in files:
        assert file_version(path) == 6
        compact = os.path.getsize(path)
        as_fixed_width(path)
        assert file_version(path) == 5
        sizes.append((compact, os.path.getsize(path)))

    got, log = answers_in_child(data_dir)
    assert got == reference_answers(tmp_path, all_batches)
    assert "ERROR" not in log and "WARN" not in log
    assert "segs_scanned=0 cache_loaded=true" in log
    if layout == "parts":
        assert "uncovered_segments=0" in log
        assert all(file_version(p) == 5 for p in files if os.path.exists(p))
    else:
        assert "legacy=true" in log
    # Same content, a fraction of the bytes: postings shrink from 20 bytes.
    for compact, fixed in sizes:
        assert compact * 2 < fixed, sizes
    # Files written from here on are compact, and load next time.
    with zarnith_db.open(data_dir) as db:
        db.ingest([ev("t-new", "s-new", 1, input_text="alpha fresh")])
        db.flush()
    assert file_version(part_files(data_dir)[-1]) == 6
    got, log = answers_in_child(data_dir)
    assert "segs_scanned=0 cache_loaded=true" in log


LOAD_UNTIL_MERGING = """
import glob, json, os, sys
import zarnith_db
from conftest import ev
db = zarnith_db.open(sys.argv[1])
merging = lambda: glob.glob(os.path.join(sys.argv[1], "bm25", "part-*.tmp"))
for n, batch in enumerate(json.load(open(sys.argv[2]))):
    db.ingest(batch)
    if sys.argv[3] == "kill" and merging():
        print(n, flush=True)
        os._exit(0)  # killed in the middle of a merge
if sys.argv[3] == "kill":
    raise SystemExit("no merge was in progress after any batch")
# Small write calls until the merge in progress has ended.
for n in range(5000):
    if not merging():
        break
    db.ingest([ev("filler", f"f{n}", n, input_text="filler")])
db.flush()
db.close()
"""


STEP = 2000


def merging_load(data_dir, tmp_path, all_batches, mode):
    """Loads with a part at every automatic flush and a merge step of a few
    thousand postings per write call, so that a merge runs over many calls."""
    path = tmp_path / "batches.json"
    path.write_text(json.dumps(all_batches))
    env = dict(os.environ, ZR_PART_MIN_RECORDS="1", ZR_PART_MERGE_STEP=str(STEP), ZR_LOG_LEVEL="INFO",
               PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
    return run_python(LOAD_UNTIL_MERGING, data_dir, path, mode, env=env)


def filler_count(data_dir):
    """How many filler spans the load added (one a call) after its batches."""
    with zarnith_db.open(data_dir) as db:
        try:
            return db.trace("filler")["summary"]["spanCount"]
        except zarnith_db.NotFoundError:
            return 0


def test_merge_runs_a_bounded_step_per_write_call(data_dir, tmp_path):
    all_batches = batches(seed=3, spans=9000)
    proc = merging_load(data_dir, tmp_path, all_batches, "finish")
    merged = [line for line in proc.stderr.splitlines() if 'event="bm25_parts_merged"' in line]
    assert merged, proc.stderr
    fields = dict(kv.split("=", 1) for kv in merged[0].split() if "=" in kv)
    # Four parts merged over several write calls, none doing more than about
    # the step's worth of postings (a term is never split).
    assert fields["inputs"].count(",") == 3
    steps, postings = int(fields["steps"]), int(fields["postings"])
    assert steps > 3 and postings > (steps - 1) * STEP
    assert not glob.glob(os.path.join(data_dir, "bm25", "part-*.tmp"))
    fillers = [[ev("filler", f"f{n}", n, input_text="filler")] for n in range(5000)]
    got, _ = answers_in_child(data_dir)
    want = reference_answers(tmp_path, all_batches + fillers[: filler_count(data_dir)])
    assert got == want


LOAD_AND_CLOSE = """
import json, sys
import zarnith_db
db = zarnith_db.open(sys.argv[1])
for batch in json.load(open(sys.argv[2])):
    db.ingest(batch)
db.flush()
db.close()
"""


def test_merges_keep_pace_with_ingest(data_dir, tmp_path):
    """A merge step does at least its share of the merge for the events its
    call indexed: with a step budget of one posting (a term a call), merges
    still end about as fast as new parts come, so the parts stay few."""
    all_batches = batches(seed=11, spans=20000)
    path = tmp_path / "batches.json"
    path.write_text(json.dumps(all_batches))
    env = dict(os.environ, ZR_PART_MIN_RECORDS="1", ZR_PART_MERGE_STEP="1", ZR_LOG_LEVEL="INFO")
    proc = run_python(LOAD_AND_CLOSE, data_dir, path, env=env)
    written = proc.stderr.count('event="bm25_part_written"')
    merged = [line for line in proc.stderr.splitlines() if 'event="bm25_parts_merged"' in line]
    assert written >= 9, proc.stderr[-2000:]
    # Every merge of four parts of 4,096 records ended within about the
    # calls that filled the next part (8 calls of 500 events).
    assert len(merged) >= 2, proc.stderr[-2000:]
    for line in merged:
        steps = int(dict(kv.split("=", 1) for kv in line.split() if "=" in kv)["steps"])
        assert 2 <= steps <= 12, line
    assert len(part_files(data_dir)) <= written - 3 * len(merged)
    assert len(part_files(data_dir)) <= 4
    got, _ = answers_in_child(data_dir)
    assert got == reference_answers(tmp_path, all_batches)


def test_kill_in_the_middle_of_a_merge_keeps_the_old_parts(data_dir, tmp_path):
    all_batches = batches(seed=4, spans=9000)
    proc = merging_load(data_dir, tmp_path, all_batches, "kill")
    loaded = all_batches[: int(proc.stdout.split()[-1]) + 1]
    got, log = answers_in_child(data_dir)
    # The catalog still names the merge's inputs, which load as they were.
    assert 'event="bm25_cache_load"' in log and "cache_loaded=true" in log, log
    assert got == reference_answers(tmp_path, loaded)
    # The unfinished merged file is never named, and goes with the next save.
    assert glob.glob(os.path.join(data_dir, "bm25", "part-*.tmp"))
    with zarnith_db.open(data_dir) as db:
        db.ingest(all_batches[-1][:1])
        db.flush()
    assert not glob.glob(os.path.join(data_dir, "bm25", "part-*.tmp"))


TWO_THREADS = """
import json, sys, threading
import zarnith_db
queries = json.loads(sys.argv[2])
with zarnith_db.open(sys.argv[1]) as db:
    got = [None, None]
    start = threading.Barrier(2)
    def run(slot, order):
        start.wait()
        got[slot] = {i: db.request_text("POST", "/v1/search", {"text": queries[i][0], "k": queries[i][1]}) for i in order}
    threads = [threading.Thread(target=run, args=(0, range(len(queries)))),
               threading.Thread(target=run, args=(1, reversed(range(len(queries)))))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
print(json.dumps([[g[i] for i in range(len(queries))] for g in got]))
"""


@pytest.mark.parametrize("part_min_records", ["1", None])
def test_two_threads_searching_first_after_a_kill_answer_alike(data_dir, tmp_path, part_min_records):
    # With a part at every flush the open replays only the WAL's tail; with
    # the default size nothing is in a part and the first search indexes
    # every segment again. Either way the first two searches race with the
    # load of the parts and the filter, and must answer as a store that
    # never crashed.
    all_batches = batches(seed=9)
    load_and_die(data_dir, tmp_path, all_batches, part_min_records=part_min_records)
    keys = [(q, k) for q in QUERIES for k in (1, 50)]
    proc = run_python(TWO_THREADS, data_dir, json.dumps(keys))
    first, second = json.loads(proc.stdout.strip().splitlines()[-1])
    want = reference_answers(tmp_path, all_batches)
    assert dict(zip(keys, first)) == {key: want[key] for key in keys}
    assert second == first
    assert 'event="segment_scan_indexes_ready"' in proc.stderr
