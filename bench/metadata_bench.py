"""Annotation listings and adds: the store's metadata routes next to an
SQLite table with indexes on the same keys.

For each size (1,000, 10,000 and 100,000 annotations by default) the fixture
is written straight into "metadata.dat" in the file's own format (CRC-32 of
the body, magic, version 2, counters, records), since adding 100,000
annotations through the route would rewrite the whole file 100,000 times.
The same records go into an SQLite table (WAL journal, synchronous=FULL, one
transaction per add) with indexes on label, trace, and (created_at_ns, id).

Measured, as median and 99th percentile of repeated calls:
- open: constructing the store on the directory (loads and indexes the file);
- by label: GET /v1/annotations?label=L (1 label in 20; first page of 50);
- by trace: GET /v1/annotations?trace_id=T (5 annotations per trace);
- newest first: GET /v1/annotations (first page of 50), and a page at the
  middle of the list (cursor = N/2);
- add: POST /v1/annotations, which rewrites and syncs the whole file, and
  the same insert committed in SQLite;
- change: PATCH /v1/annotations/{id} (a new status and reason), which also
  rewrites the whole file, and the same UPDATE committed in SQLite.

SQLite answers the same questions with the same page: a COUNT for the total
and the page's rows turned into the same JSON members.

    python3 bench/metadata_bench.py [--sizes 1000,10000,100000] [--workdir DIR]
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import struct
import sys
import tempfile
import time
import zlib

LABELS = 20
PER_TRACE = 5
BASE_NS = 1_700_000_000_000_000_000


def u64(v):
    return struct.pack("<Q", v)


def string(s):
    b = s.encode()
    return u64(len(b)) + b


def opt_u64(v):
    return b"\x00" if v is None else b"\x01" + u64(v)


def opt_u32(v):
    return b"\x00" if v is None else b"\x01" + struct.pack("<I", v)


def opt_str(v):
    return b"\x00" if v is None else b"\x01" + string(v)


def record(i):
    """The i-th annotation (ids from 1) as a dict of its members."""
    return {
        "id": i + 1,
        "trace_id": 1_000_000 + i // PER_TRACE,
        "label": f"label-{i % LABELS}",
        "score": i % 100,
        "source": "bench",
        "created_at_ns": BASE_NS + i * 1000,
        "attrs": {"project_id": f'"p{i % 10}"'},
    }


def encode_annotation(r):
    out = [u64(r["id"]), opt_u64(None), b"\x00", u64(r["trace_id"]), opt_u64(None),
           opt_str(str(r["trace_id"])), opt_str(None), string(r["label"]), opt_u32(r["score"]),
           opt_str(None), opt_str(r["source"]), u64(r["created_at_ns"]), u64(r["created_at_ns"]),
           b"\x00", opt_str(None), u64(len(r["attrs"]))]
    for k in sorted(r["attrs"]):
        out += [string(k), string(r["attrs"][k])]
    return b"".join(out)


def write_metadata_file(path, n):
    body = [struct.pack("<II", 0x5A524D44, 2), u64(n + 1), u64(1), u64(1), u64(1), u64(n)]
    body += [encode_annotation(record(i)) for i in range(n)]
    body += [u64(0), u64(0), u64(0)]
    data = b"".join(body)
    with open(path, "wb") as f:
        f.write(struct.pack("<I", zlib.crc32(data)) + data)
    return os.path.getsize(path)


SCHEMA = """
CREATE TABLE annotations(
  id INTEGER PRIMARY KEY, tenant_id INTEGER, target INTEGER, trace_id INTEGER, span_id INTEGER,
  external_trace_id TEXT, label TEXT, score INTEGER, source TEXT, status INTEGER,
  created_at_ns INTEGER, updated_at_ns INTEGER, attrs TEXT);
CREATE INDEX annotations_label ON annotations(label, created_at_ns, id);
CREATE INDEX annotations_trace ON annotations(trace_id, created_at_ns, id);
CREATE INDEX annotations_newest ON annotations(created_at_ns, id);
"""
COLUMNS = ("id", "tenant_id", "target", "trace_id", "span_id", "external_trace_id", "label", "score",
           "source", "status", "created_at_ns", "updated_at_ns", "attrs")


def sqlite_row(r):
    return (r["id"], None, 0, r["trace_id"], None, str(r["trace_id"]), r["label"], r["score"], r["source"], 0,
            r["created_at_ns"], r["created_at_ns"], json.dumps(r["attrs"]))


def build_sqlite(path, n):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=FULL")
    conn.executescript(SCHEMA)
    conn.execute("BEGIN")
    conn.executemany(f"INSERT INTO annotations VALUES ({','.join('?' * len(COLUMNS))})",
                     (sqlite_row(record(i)) for i in range(n)))
    conn.execute("COMMIT")
    return conn


def sqlite_page(conn, where, args, cursor, limit=50):
    """The same page the route answers: total, then the page's records."""
    total = conn.execute(f"SELECT COUNT(*) FROM annotations WHERE status != 3{where}", args).fetchone()[0]
    rows = conn.execute(
        f"SELECT * FROM annotations WHERE status != 3{where} ORDER BY created_at_ns DESC, id DESC "
        "LIMIT ? OFFSET ?", (*args, limit, cursor)).fetchall()
    items = []
    for row in rows:
        d = dict(zip(COLUMNS, row))
        items.append({"annotationId": str(d["id"]), "tenantId": None, "target": "trace",
                      "traceId": str(d["trace_id"]), "spanId": None, "externalTraceId": d["external_trace_id"],
                      "label": d["label"], "score": d["score"], "source": d["source"], "status": "active",
                      "createdAtNs": str(d["created_at_ns"]), "attrs": json.loads(d["attrs"])})
    end = cursor + limit
    return json.dumps({"items": items, "count": total, "total": total, "pageCount": len(items),
                       "nextCursor": end if end < total else None}, separators=(",", ":"))


def sample(fn, repeat):
    out = []
    for _ in range(repeat):
        start = time.perf_counter_ns()
        fn()
        out.append(time.perf_counter_ns() - start)
    return out


def summary(samples):
    ordered = sorted(samples)
    p99 = ordered[max(0, -(-len(ordered) * 99 // 100) - 1)]
    return statistics.median(ordered) / 1e6, p99 / 1e6


def fmt(ms):
    return f"{ms:.3f}" if ms < 10 else f"{ms:.1f}"


def bench_size(n, workdir, repeat, adds):
    from zarnith_db._native import NativeZarnithDB

    data_dir = os.path.join(workdir, f"store-{n}")
    shutil.rmtree(data_dir, ignore_errors=True)
    os.makedirs(data_dir)
    file_bytes = write_metadata_file(os.path.join(data_dir, "metadata.dat"), n)
    sqlite_path = os.path.join(workdir, f"sqlite-{n}.db")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(sqlite_path + suffix):
            os.remove(sqlite_path + suffix)
    conn = build_sqlite(sqlite_path, n)

    rows = {}
    opens = []
    for _ in range(3):
        start = time.perf_counter_ns()
        db = NativeZarnithDB(data_dir)
        opens.append(time.perf_counter_ns() - start)
        db.close()
    rows["open (load + index)"] = (summary(opens), None)
    db = NativeZarnithDB(data_dir)
    assert json.loads(db.route_json("GET", "/v1/annotations?limit=1"))["total"] == n

    label = "label-7"
    trace = 1_000_000 + n // PER_TRACE // 2
    mid = n // 2
    queries = [
        ("by label (first page)", f"label={label}", " AND label = ?", (label,), 0),
        ("by trace", f"trace_id={trace}", " AND trace_id = ?", (trace,), 0),
        ("newest first, page 1", "", "", (), 0),
        ("newest first, page at N/2", f"cursor={mid}", "", (), mid),
    ]
    for name, query, where, args, cursor in queries:
        ours = json.loads(db.route_json("GET", f"/v1/annotations?{query}"))
        theirs = json.loads(sqlite_page(conn, where, args, cursor))
        assert ours["total"] == theirs["total"] and [i["annotationId"] for i in ours["items"]] == [
            i["annotationId"] for i in theirs["items"]], name
        store = sample(lambda: db.route_json("GET", f"/v1/annotations?{query}"), repeat)
        base = sample(lambda: sqlite_page(conn, where, args, cursor), repeat)
        rows[name] = (summary(store), summary(base))

    next_id = [n]

    def store_add():
        db.route_json("POST", "/v1/annotations", json.dumps({"trace_id": 7, "label": "added", "source": "bench"}))

    def sqlite_add():
        next_id[0] += 1
        r = record(next_id[0] - 1)
        r["label"] = "added"
        conn.execute(f"INSERT INTO annotations VALUES ({','.join('?' * len(COLUMNS))})", sqlite_row(r))

    rows["add (one annotation, durable)"] = (summary(sample(store_add, adds)), summary(sample(sqlite_add, adds)))

    changed = [0]

    def store_change():
        changed[0] += 1
        body = json.dumps({"status": "resolved" if changed[0] % 2 else "active", "reason": f"r{changed[0]}"})
        db.route_json("PATCH", f"/v1/annotations/{1 + changed[0] * 7 % n}", body)

    def sqlite_change():
        changed[0] += 1
        conn.execute("UPDATE annotations SET status = ?, updated_at_ns = ? WHERE id = ?",
                     (1 if changed[0] % 2 else 0, time.time_ns(), 1 + changed[0] * 7 % n))

    rows["change (one annotation, durable)"] = (summary(sample(store_change, adds)),
                                                 summary(sample(sqlite_change, adds)))
    db.close()
    conn.close()
    return file_bytes, rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", default="1000,10000,100000")
    parser.add_argument("--workdir", default=os.path.join(tempfile.gettempdir(), "zr-metadata-bench"))
    parser.add_argument("--repeat", type=int, default=50)
    parser.add_argument("--adds", type=int, default=20)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    print("| records | file | measurement | store median ms | store p99 ms | SQLite median ms | SQLite p99 ms |")
    print("|---:|---:|---|---:|---:|---:|---:|")
    for n in (int(s) for s in args.sizes.split(",")):
        file_bytes, rows = bench_size(n, args.workdir, args.repeat, args.adds)
        for name, (store, base) in rows.items():
            base_cells = f"{fmt(base[0])} | {fmt(base[1])}" if base else "– | –"
            print(f"| {n:,} | {file_bytes / 1e6:.2f} MB | {name} | {fmt(store[0])} | {fmt(store[1])} | {base_cells} |")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
