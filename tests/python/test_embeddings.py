"""Span embeddings end to end: POST /v1/embeddings feeding similarity and
hybrid POST /v1/search, its checks, replacement, several processes on one
directory, restarts without the upper-layer file, a crash mid-request and
damaged index files."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import zarnith_db
from conftest import ingest, run_python

TRACE = "7000"


def spans(n, start=0, texts=None, trace=TRACE):
    return [
        {"trace_id": trace, "span_id": str(start + i), "ext_span_id": f"e{trace}-{start + i}", "seq": 1,
         "event_type": 1, "ts": 1_700_000_000_000_000_000 + start + i,
         "input_text": texts[i] if texts else f"span number {start + i}"}
        for i in range(n)
    ]


def embed(db, items, tenant=None):
    body = [{"trace_id": TRACE if len(it) == 2 else it[2], "span_id": str(it[0]), "vector": it[1]} for it in items]
    return {"embedded": db.embed(body, tenant=tenant)}


def vsearch(db, vector, k=10, text="", tenant=None):
    out = db.search(text, vector=vector, k=k, tenant=tenant)
    return [(item["span_id"], item["score"]) for item in out]


def failure(call):
    """The status and body of the facade error a call raises, as one text."""
    with pytest.raises(zarnith_db.ZarnithError) as err:
        call()
    return f"status={err.value.status} body={err.value.body}"


def rand_vectors(n, dim, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(dim)] for _ in range(n)]


def test_similarity_search_answers_from_embeddings_in_memtable_and_segments(db):
    ingest(db, spans(30))
    db.flush()
    ingest(db, spans(10, start=30))  # these stay in the memtable
    vecs = rand_vectors(40, 8, 1)
    assert embed(db, [(i, v) for i, v in enumerate(vecs)]) == {"embedded": 40}
    for i in (0, 17, 35):
        hits = vsearch(db, vecs[i], k=3)
        assert hits[0] == (i, 0.0)
        assert len(hits) == 3 and len({h[0] for h in hits}) == 3
        assert [h[1] for h in hits] == sorted(h[1] for h in hits)


def test_hybrid_search_ranks_by_reciprocal_rank_fusion(db):
    ingest(db, spans(4, start=1, texts=["alpha alpha alpha", "alpha alpha", "alpha", "beta"]))
    # Text ranks for "alpha": 1, 2, 3. Vector ranks from the origin: 3, 4, 2, 1.
    embed(db, [(1, [4.0, 0.0]), (2, [3.0, 0.0]), (3, [1.0, 0.0]), (4, [2.0, 0.0])])
    text_only = db.search("alpha")
    assert [item["span_id"] for item in text_only] == [1, 2, 3]
    assert [h[0] for h in vsearch(db, [0.0, 0.0])] == [3, 4, 2, 1]
    # 3: 1/63 + 1/61; 1: 1/61 + 1/64; 2: 1/62 + 1/63; 4: 1/62.
    assert vsearch(db, [0.0, 0.0], text="alpha") == [(3, 0.0323), (1, 0.032), (2, 0.032), (4, 0.0161)]
    raw = db.request_text("POST", "/v1/search", {"text": "alpha", "vector": [0, 0], "k": 2})
    assert '"score":0.0323' in raw and '"score":0.0320' in raw and len(json.loads(raw)) == 2


def test_embedding_a_span_again_replaces_its_vector(db):
    ingest(db, spans(3))
    embed(db, [(0, [0.0, 0.0]), (1, [10.0, 10.0])])
    embed(db, [(0, [20.0, 20.0])])
    hits = vsearch(db, [0.0, 0.0], k=5)
    assert [h[0] for h in hits] == [1, 0]
    assert hits[1][1] == pytest.approx(28.2843, abs=1e-4)
    # Twice in one request: the last one holds.
    embed(db, [(2, [1.0, 1.0]), (2, [-5.0, -5.0])])
    assert vsearch(db, [-5.0, -5.0], k=5)[0] == (2, 0.0)
    assert [h[0] for h in vsearch(db, [0.0, 0.0], k=5)].count(2) == 1


@pytest.mark.parametrize("body,status,needle", [
    ("{\"trace_id\":1}", 400, "JSON array"),
    ("[1]", 400, "must be an object"),
    ("[{\"trace_id\":\"7000\",\"span_id\":\"0\",\"vector\":[]}]", 400, "must not be empty"),
    ("[{\"trace_id\":\"7000\",\"span_id\":\"0\",\"vector\":[1,\"2\"]}]", 400, "array of numbers"),
    ("[{\"trace_id\":\"7000\",\"span_id\":\"0\",\"vector\":[1,1e39]}]", 400, "finite"),
    ("[{\"trace_id\":\"7000\",\"vector\":[1,2]}]", 400, "span_id"),
    ("[{\"trace_id\":\"7000\",\"span_id\":\"0\",\"vector\":[1,2]},"
     "{\"trace_id\":\"7000\",\"span_id\":\"1\",\"vector\":[1,2,3]}]", 400, "dimension mismatch"),
    ("[{\"trace_id\":\"7000\",\"span_id\":\"99\",\"vector\":[1,2]}]", 404, "span not found"),
    ("[{\"trace_id\":\"nope\",\"span_id\":\"0\",\"vector\":[1,2]}]", 404, "span not found"),
    ("[not json", 400, ""),
])
def test_bad_requests_store_nothing(db, data_dir, body, status, needle):
    ingest(db, spans(2))
    msg = failure(lambda: db.request_text("POST", "/v1/embeddings", body))
    assert f"status={status}" in msg and needle in msg
    assert vsearch(db, [1.0, 2.0]) == []
    assert not os.path.exists(os.path.join(data_dir, "vecindex", "meta"))


def test_first_vector_fixes_dimension_for_good(db, data_dir):
    ingest(db, spans(3))
    embed(db, [(0, [1.0, 2.0, 3.0])])
    msg = failure(lambda: embed(db, [(1, [1.0, 2.0])]))
    assert "status=400" in msg and "dimension mismatch" in msg and "3 values" in msg
    db.close()
    again = zarnith_db.open(data_dir)
    assert "dimension mismatch" in failure(lambda: embed(again, [(1, [1.0])]))
    assert embed(again, [(1, [1.0, 2.0, 4.0])]) == {"embedded": 1}
    assert vsearch(again, [1.0, 2.0, 4.0], k=1) == [(1, 0.0)]
    assert vsearch(again, [1.0, 2.0], k=1) == []  # a query of another length finds nothing
    again.close()


def test_size_limit_and_tenants(db):
    ingest(db, spans(2), tenant="5")
    ingest(db, spans(2, trace="7001"), tenant="6")
    too_many = [{"trace_id": TRACE, "span_id": "0", "vector": [1.0]}] * 10001
    msg = failure(lambda: db.request_text("POST", "/v1/embeddings", too_many, tenant="5"))
    assert "status=400" in msg and "10000" in msg
    # Tenant 6 cannot embed tenant 5's span, and learns nothing about it.
    assert "status=404" in failure(lambda: embed(db, [(0, [1.0, 1.0])], tenant="6"))
    assert embed(db, [(0, [1.0, 1.0]), (1, [2.0, 2.0])], tenant="5") == {"embedded": 2}
    assert embed(db, [(0, [1.0, 1.0], "7001")], tenant="6") == {"embedded": 1}
    assert [h[0] for h in vsearch(db, [1.0, 1.0], tenant="6")] == [0]
    assert len(vsearch(db, [1.0, 1.0], tenant="5")) == 2
    assert len(vsearch(db, [1.0, 1.0])) == 3


def test_restart_without_upper_file_still_answers(data_dir):
    db = zarnith_db.open(data_dir)
    ingest(db, spans(400))
    vecs = rand_vectors(400, 16, 3)
    embed(db, [(i, v) for i, v in enumerate(vecs)])
    db.close()
    os.remove(os.path.join(data_dir, "vecindex", "upper"))
    db = zarnith_db.open(data_dir)
    for i in range(0, 400, 40):
        assert vsearch(db, vecs[i], k=1) == [(i, 0.0)]
    db.close()


CHILD_EMBED = """
import json, sys
from zarnith_db._native import NativeZarnithDB
data_dir, first, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
import random
rng = random.Random(seed)
db = NativeZarnithDB(data_dir)
for start in range(first, first + count, 5):
    body = [{"trace_id": "7000", "span_id": str(i), "vector": [rng.gauss(0, 1) for _ in range(8)]}
            for i in range(start, min(start + 5, first + count))]
    db.route_json("POST", "/v1/embeddings", json.dumps(body))
db.close()
"""


def test_two_processes_embedding_into_one_directory(data_dir):
    db = zarnith_db.open(data_dir)
    ingest(db, spans(120))
    db.flush()
    db.close()
    children = [
        subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD_EMBED), data_dir, str(first), "60", str(first)])
        for first in (0, 60)
    ]
    for child in children:
        assert child.wait(timeout=300) == 0
    nodes = os.path.getsize(os.path.join(data_dir, "vecindex", "nodes"))
    assert nodes == 120 * 148  # no process wrote over another's nodes
    db = zarnith_db.open(data_dir)
    for first in (0, 60):
        rng = random.Random(first)
        for i in range(first, first + 60):
            vec = [rng.gauss(0, 1) for _ in range(8)]
            assert vsearch(db, vec, k=1) == [(i, 0.0)]
    db.close()


def test_an_open_process_sees_another_process_embeddings(data_dir):
    db = zarnith_db.open(data_dir)
    ingest(db, spans(10))
    embed(db, [(0, [0.0] * 8)])
    run_python(CHILD_EMBED, data_dir, 5, 5, 11)
    rng = random.Random(11)
    vecs = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(5)]
    assert vsearch(db, vecs[2], k=1) == [(7, 0.0)]
    # And this process's next insert lands after the other's nodes.
    embed(db, [(1, [9.0] * 8)])
    assert vsearch(db, [9.0] * 8, k=1) == [(1, 0.0)]
    assert vsearch(db, vecs[4], k=1) == [(9, 0.0)]
    db.close()


CHILD_BIG_EMBED = """
import json, random, sys
from zarnith_db._native import NativeZarnithDB
data_dir = sys.argv[1]
rng = random.Random(5)
db = NativeZarnithDB(data_dir)
body = [{"trace_id": "7000", "span_id": str(i), "vector": [rng.gauss(0, 1) for _ in range(16)]}
        for i in range(10000)]
print("ready", flush=True)
db.route_json("POST", "/v1/embeddings", json.dumps(body))
print("done", flush=True)
"""


def test_crash_between_inserts_and_flush(data_dir):
    db = zarnith_db.open(data_dir)
    ingest(db, spans(10000))
    db.flush()
    db.close()
    nodes_path = os.path.join(data_dir, "vecindex", "nodes")
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD_BIG_EMBED), data_dir],
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    deadline = time.time() + 120
    while time.time() < deadline:
        if os.path.exists(nodes_path) and os.path.getsize(nodes_path) >= 148 * 1500:
            break
        time.sleep(0.005)
    child.send_signal(signal.SIGKILL)
    child.wait()
    written = os.path.getsize(nodes_path) // 148
    assert 1500 <= written < 10000, "the request must be cut short mid-way"
    assert not os.path.exists(os.path.join(data_dir, "vecindex", "upper"))

    rng = random.Random(5)
    vecs = [[rng.gauss(0, 1) for _ in range(16)] for _ in range(10000)]
    db = zarnith_db.open(data_dir)
    found = sum(vsearch(db, vecs[i], k=1) == [(i, 0.0)] for i in range(0, written, 50))
    assert found >= 0.95 * len(range(0, written, 50))
    # The request was never acknowledged; sending it again completes it.
    body = [{"trace_id": TRACE, "span_id": str(i), "vector": vecs[i]} for i in range(10000)]
    assert db.embed(body) == 10000
    hits = vsearch(db, vecs[20], k=50)
    assert hits[0] == (20, 0.0) and len({h[0] for h in hits}) == len(hits)
    db.close()


def embedded_index_file(data_dir, n_spans, name):
    """Embeds 200 spans of `n_spans`, closes, and returns the path and bytes of
    one index file."""
    db = zarnith_db.open(data_dir)
    ingest(db, spans(n_spans))
    embed(db, [(i, v) for i, v in enumerate(rand_vectors(200, 8, 9))])
    db.close()
    path = os.path.join(data_dir, "vecindex", name)
    return path, bytearray(open(path, "rb").read())


CHILD_DAMAGED = """
import json, sys
from zarnith_db._native import NativeZarnithDB
db = NativeZarnithDB(sys.argv[1])
out = json.loads(db.route_json("POST", "/v1/search", json.dumps({"vector": [0.5] * 8, "k": 5})))
assert len(out) <= 5
try:
    db.route_json("POST", "/v1/embeddings", json.dumps([{"trace_id": "7000", "span_id": "3", "vector": [0.5] * 8}]))
except RuntimeError as e:
    assert "status=400" in str(e), e
out = json.loads(db.route_json("POST", "/v1/search", json.dumps({"vector": [0.5] * 8, "k": 5})))
print(len(out))
db.close()
"""


@pytest.mark.parametrize("name,damage", [
    ("meta", "truncate"), ("meta", "flip"), ("nodes", "truncate"), ("nodes", "flip"),
    ("vectors", "truncate"), ("vectors", "flip"), ("nodes", "empty"), ("upper", "flip"),
])
def test_damaged_index_files_never_crash_the_open(data_dir, name, damage):
    path, data = embedded_index_file(data_dir, 200, name)
    if damage == "truncate":
        data = data[: len(data) // 2 + 3]
    elif damage == "empty":
        data = bytearray()
    else:
        rng = random.Random(1)
        for _ in range(max(1, len(data) // 10)):
            data[rng.randrange(len(data))] ^= 0xFF
    open(path, "wb").write(bytes(data))
    proc = run_python(CHILD_DAMAGED, data_dir)
    assert int(proc.stdout.strip().splitlines()[-1]) <= 5


CHILD_AFTER_DAMAGE = """
import json, random, sys
from zarnith_db._native import NativeZarnithDB
rng = random.Random(9)
vecs = [[rng.gauss(0, 1) for _ in range(8)] for _ in range(200)]
def found(db):
    out = []
    for i, v in enumerate(vecs):
        hits = json.loads(db.route_json("POST", "/v1/search", json.dumps({"vector": v, "k": 1})))
        if hits and hits[0]["span_id"] == i and hits[0]["score"] == 0.0:
            out.append(i)
    return out
db = NativeZarnithDB(sys.argv[1])
found(db)  # searches meet damage the open cannot see
db.route_json("POST", "/v1/embeddings", json.dumps([{"trace_id": "7000", "span_id": "200", "vector": [9.0] * 8}]))
extra = json.loads(db.route_json("POST", "/v1/search", json.dumps({"vector": [9.0] * 8, "k": 1})))
print(json.dumps({"found": found(db), "extra": [h["span_id"] for h in extra]}))
db.close()
"""


@pytest.mark.parametrize("name,damage,survivors,event,salvaged", [
    ("meta", "flip", range(200), "vector_index_rebuilt", 200),
    ("meta", "truncate", range(200), "vector_index_rebuilt", 200),
    ("meta", "delete", range(200), "vector_index_rebuilt", 200),
    ("nodes", "truncate", range(100), "vector_index_damaged", 100),
    ("nodes", "delete", [], "vector_index_damaged", 0),
    ("nodes", "tombstone", range(200), "vector_index_damaged", 200),
    ("vectors", "truncate", range(50), "vector_index_damaged", 50),
    ("vectors", "delete", [], "vector_index_damaged", 0),
    ("vectors", "nan", [i for i in range(200) if i != 9], "vector_index_damaged", 199),
    ("upper", "flip", range(200), "vector_index_upper_damaged", None),
    ("upper", "truncate", range(200), "vector_index_upper_damaged", None),
    ("upper", "delete", range(200), "vector_index_upper_missing", None),
])
def test_damaged_index_files_lose_no_intact_vector(data_dir, name, damage, survivors, event, salvaged):
    path, data = embedded_index_file(data_dir, 201, name)
    if damage == "delete":
        os.remove(path)
    else:
        if damage == "truncate":
            data = data[: {"nodes": 148 * 100 + 17, "vectors": 32 * 50 + 3}.get(name, len(data) // 2)]
        elif damage == "flip":
            data[len(data) // 2] ^= 0x5A
        elif damage == "tombstone":  # a byte no writer writes, in record 7
            data[148 * 7 + 16] = 0x55
        elif damage == "nan":
            data[32 * 9 + 4: 32 * 9 + 8] = b"\x00\x00\xc0\x7f"
        open(path, "wb").write(bytes(data))
    proc = run_python(CHILD_AFTER_DAMAGE, data_dir)
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["found"] == list(survivors)
    assert out["extra"] == [200]
    lines = [line for line in proc.stderr.splitlines() if f'event="{event}"' in line]
    assert lines, proc.stderr
    assert ("level=WARN" if event.endswith("missing") else "level=ERROR") in lines[0]
    if salvaged is not None:
        rebuilt = [line for line in proc.stderr.splitlines() if 'event="vector_index_rebuilt"' in line]
        assert len(rebuilt) == 1 and f" salvaged={salvaged} " in rebuilt[0], proc.stderr
        # The old files are kept aside, byte for byte as they were found.
        if name in ("nodes", "vectors") and damage != "delete":
            assert open(path + ".damaged", "rb").read() == bytes(data)
        elif name == "meta":
            assert os.path.getsize(os.path.join(data_dir, "vecindex", "nodes.damaged")) == 200 * 148
    # A second open finds a sound index: no further rebuild.
    again = run_python(CHILD_AFTER_DAMAGE, data_dir)
    assert json.loads(again.stdout.strip().splitlines()[-1])["found"] == list(survivors)
    assert "vector_index_rebuilt" not in again.stderr and "vector_index_damaged" not in again.stderr
