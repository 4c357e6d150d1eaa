"""When an ingested batch becomes visible: readers keep being answered while
a large batch is being indexed, every acknowledged row is found by every
read, and a batch whose WAL append fails leaves nothing behind, in this
process or after a crash and reopen."""

import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import zarnith_db
from conftest import ev, run_python, segment_record_counts

WORDS = ("refund timeout ledger 风控 拦截 用户 额度 retry gateway invoice 退款 payment "
         "agent tool model 洗钱 session latency cache 反欺诈 shipping order").split()


def wordy_events(trace, n, words_per_event, tag):
    """n start events of one trace, each with a long text of mixed words."""
    out = []
    for i in range(n):
        text = " ".join(WORDS[(i * 7 + j * 3) % len(WORDS)] + str((i + j) % 50) for j in range(words_per_event))
        out.append(ev(trace, f"{tag}{i}", i, key=f"{tag}-{i}", model="m", input_text=text,
                      output_text=f"{text} {tag}mark{i % 10}", logs=[f"line {tag} {i}", text[:200]]))
    return out


def hit_spans(db, text, k=100):
    return {item["span_id"] for item in db.search(text, k=k)}


def test_searches_are_answered_while_a_large_batch_is_indexed(db):
    needles = [ev("needle", f"n{i}", i, key=f"needle-{i}", input_text=f"zzneedle {i}") for i in range(20)]
    db.ingest(needles)
    expected = hit_spans(db, "zzneedle")
    assert len(expected) == 20
    # Below the flush threshold, so the call is parsing, WAL and indexing.
    big = json.dumps(wordy_events("bulk", 4000, 120, "b"))

    done = threading.Event()
    took = {}

    def load():
        start = time.perf_counter()
        out = db.native.route_json("POST", "/v1/ingest", big)
        took["ingest"] = time.perf_counter() - start
        took["answer"] = json.loads(out)
        done.set()

    loader = threading.Thread(target=load)
    loader.start()
    during = []
    try:
        while not done.is_set():
            start = time.perf_counter()
            found = hit_spans(db, "zzneedle")
            end = time.perf_counter()
            # Every acknowledged row is found at every moment of the ingest.
            assert found == expected
            if not done.is_set():
                during.append(end - start)
    finally:
        loader.join()
    assert took["answer"] == {"ingested": 4000}
    # The batch is acknowledged: each of its rows is visible to every read.
    assert len(hit_spans(db, "bmark3", k=1000)) == 400
    assert len(db.trace("bulk")["spans"]) == 4000
    # A search that had to wait for the text indexing of the batch would take
    # most of the ingest call; these wait at most for the rows to be linked.
    assert took["ingest"] > 0.2, took
    assert len(during) >= 5, (during, took)
    assert max(during) < 0.3 * took["ingest"], (max(during), took)


def test_acknowledged_rows_are_visible_to_every_model_after_each_ingest(db):
    # Batches large enough for the second indexing thread, each checked
    # through the text index, the trace listing, trace detail, the session
    # list and a filtered trace search right after it is acknowledged.
    for b in range(3):
        events = [ev(f"vt{b}", f"v{b}-{i}", i, key=f"v{b}-{i}", session_id=f"sess{b}", model=f"model{b}",
                     input_text=f"visible{b} word{i}", attrs={"project_id": f"p{b}"}) for i in range(600)]
        db.ingest(events)
        assert len(hit_spans(db, f"visible{b}", k=1000)) == 600
        listed = {t["external_trace_id"]: t["span_count"] for t in db.traces()}
        assert listed == {f"vt{k}": 600 for k in range(b + 1)}
        assert len(db.trace(f"vt{b}")["spans"]) == 600
        assert db.sessions()["total"] == b + 1
        assert db.trace_search({"model": f"model{b}"})["total"] == 600



FLUSHING_CHILD = """
import json, os, sys
import zarnith_db

d = sys.argv[1]
db = zarnith_db.open(d)
for b, batch in enumerate(json.loads(open(sys.argv[2]).read())):
    db.ingest(batch)
    # Acknowledged means visible, through the text index and the span reader.
    assert len(db.search(f"flushed{b}", k=len(batch) + 10)) == len(batch)
    assert len(db.trace(f"ft{b}")["spans"]) == len(batch)
    assert db.sessions()["total"] == b + 1
    assert db.trace_search({"model": f"fm{b}"})["total"] == len(batch)
os._exit(0)  # a crash: no flush, no close
"""


def assert_every_model_holds(db, size, batches):
    for b in range(batches):
        assert len(hit_spans(db, f"flushed{b}", k=size + 10)) == size
        assert len(db.trace(f"ft{b}")["spans"]) == size
        assert db.trace_search({"model": f"fm{b}"})["total"] == size
    listed = {t["external_trace_id"]: t["span_count"] for t in db.traces()}
    assert listed == {f"ft{b}": size for b in range(batches)}
    assert db.sessions()["total"] == batches


@pytest.mark.parametrize("size,batches", [
    (1500, 3),  # the third batch brings the memtable past the flush threshold
    (4500, 1),  # one batch past the threshold on its own
    (2100, 2),  # the second batch lands exactly on the threshold and beyond
])
def test_batches_that_flush_are_visible_to_every_model_and_survive_a_crash(tmp_path, size, batches):
    """A batch that flushes writes its segment beside the filter and rollup
    while the text and session index are fed on the other thread: after each
    call every model holds every row, the segment holds the flushed rows,
    and a crash right after loses nothing."""
    data_dir = str(tmp_path / "d")
    path = tmp_path / "batches.json"
    path.write_text(json.dumps([
        [ev(f"ft{b}", f"f{b}-{i}", i, key=f"f{b}-{i}", session_id=f"fs{b}", model=f"fm{b}",
            input_text=f"flushed{b} word{i}", attrs={"project_id": f"fp{b}"}) for i in range(size)]
        for b in range(batches)]))
    run_python(FLUSHING_CHILD, data_dir, path)
    flushed = sum(segment_record_counts(data_dir).values())
    assert 4096 <= flushed <= size * batches
    db = zarnith_db.open(data_dir)
    try:
        assert_every_model_holds(db, size, batches)
    finally:
        db.close()


FAILING_WAL_CHILD = """
import json, os, resource, signal, sys
import zarnith_db
from zarnith_db import ZarnithError

d = sys.argv[1]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails with EFBIG instead

def events(trace, n, word):
    return [{"trace_id": trace, "span_id": f"{trace}{i}", "ext_span_id": f"{trace}-{i}", "seq": 1,
             "event_type": 1, "ts": i, "session_id": f"s-{trace}", "input_text": f"{word} {i}",
             "attrs": {"project_id": f"p-{trace}"}} for i in range(n)]

def hits(db, word):
    return len(db.search(word, k=1000))

db = zarnith_db.open(d)
db.ingest(events("alpha", 300, "alphaword"))
traces_before = len(db.traces())
sessions_before = db.sessions()["total"]
wal = os.path.join(d, "wal.log")
wal_size = os.path.getsize(wal)
# wal.log may grow by a few hundred bytes, far less than the next frame.
resource.setrlimit(resource.RLIMIT_FSIZE, (wal_size + 500, resource.RLIM_INFINITY))
try:
    db.ingest(events("bravo", 300, "bravoword"))
    raise SystemExit("the ingest past the file size limit was acknowledged")
except ZarnithError as err:
    assert err.status == 500, err
    assert "WAL append failed" in str(err), err
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
# The failed frame was cut off again; nothing of the batch reached any model.
assert os.path.getsize(wal) == wal_size, (os.path.getsize(wal), wal_size)
assert hits(db, "bravoword") == 0
assert len(db.traces()) == traces_before
assert db.sessions()["total"] == sessions_before
try:
    db.trace("bravo")
    raise SystemExit("trace of the failed batch is readable")
except zarnith_db.NotFoundError:
    pass
# The next batch takes the failed one's place in the log and is kept.
db.ingest(events("charlie", 300, "charlieword"))
assert hits(db, "charlieword") == 300 and hits(db, "alphaword") == 300
print("ok", flush=True)
os._exit(0)  # a crash: no flush, no close
"""


def test_batch_failing_at_the_wal_leaves_nothing_visible_before_or_after_a_crash(data_dir):
    out = run_python(FAILING_WAL_CHILD, data_dir)
    assert out.stdout.strip().endswith("ok"), out.stdout + out.stderr
    with zarnith_db.open(data_dir) as db:
        assert len(db.search("alphaword", k=1000)) == 300
        assert len(db.search("charlieword", k=1000)) == 300
        assert db.search("bravoword", k=1000) == []
        assert sorted(t["external_trace_id"] for t in db.traces()) == ["alpha", "charlie"]
        with pytest.raises(zarnith_db.NotFoundError):
            db.trace("bravo")
        db.flush()
    # Replayed from the WAL into one segment: exactly the two good batches.
    assert sum(segment_record_counts(data_dir).values()) == 600


LARGE_BATCH_CHILD = """
import json, os, sys
from zarnith_db._native import NativeZarnithDB
data_dir, ack_path, cycle = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = NativeZarnithDB(data_dir)
ack = os.open(ack_path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
print("ready", flush=True)
b = 0
while True:
    tag = f"c{cycle}b{b}"
    # Over 64 KiB of body and over 256 events: the two-thread parse and
    # indexing; about every third batch crosses the flush threshold.
    events = [{"trace_id": tag, "span_id": f"s{i}", "ext_span_id": f"{tag}-{i}", "seq": 1, "event_type": 1,
               "ts": i, "input_text": f"{tag} word{i % 97} 风控 拦截 refund timeout",
               "attrs": {"project_id": "p"}} for i in range(1500)]
    out = db.route_json("POST", "/v1/ingest", json.dumps(events))
    assert json.loads(out) == {"ingested": 1500}, out
    os.write(ack, (tag + "\\n").encode())
    b += 1
"""


def wait_for_ack(ack_path, prefix, child, timeout=120.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if os.path.exists(ack_path):
            with open(ack_path, encoding="utf-8") as f:
                if any(line.startswith(prefix) for line in f):
                    return
        assert child.poll() is None, "the child ended before acknowledging a batch"
        time.sleep(0.02)
    raise AssertionError(f"no batch acknowledged within {timeout} s")


def test_large_batches_killed_mid_ingest_are_kept_whole_or_not_at_all(tmp_path):
    data_dir, ack_path = str(tmp_path / "data"), str(tmp_path / "acked")
    rng = random.Random(7)
    in_flight = set()  # the batch each killed child may have been ingesting
    for cycle in range(4):
        child = subprocess.Popen([sys.executable, "-c", LARGE_BATCH_CHILD, data_dir, ack_path, str(cycle)],
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            # Killed only once this child has had a batch acknowledged, so
            # that every cycle checks acknowledged data even on a slow machine.
            wait_for_ack(ack_path, f"c{cycle}b", child)
            time.sleep(rng.uniform(0.0, 2.0))
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait()
        with open(ack_path, encoding="utf-8") as f:
            acked = [line.strip() for line in f if line.strip()]
        with zarnith_db.open(data_dir) as db:
            listed = {t["external_trace_id"]: t["span_count"] for t in db.traces()}
            # Every acknowledged batch is there whole; the one in flight at
            # the kill is there whole or not at all.
            assert all(listed.get(tag) == 1500 for tag in acked), (acked, listed)
            assert set(listed.values()) == {1500}, listed
            in_flight.add(f"c{cycle}b{sum(1 for a in acked if a.startswith(f'c{cycle}b'))}")
            assert set(listed) - set(acked) <= in_flight, (set(listed) - set(acked), in_flight)
            for tag in (acked[0], acked[-1]):
                assert len(db.search(tag, k=10)) == 10
            assert db.trace_search({"attrs": {"project_id": "p"}, "limit": 1})["total"] == 1500 * len(listed)
