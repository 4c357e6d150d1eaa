"""Child processes of the benchmark: one load or one open per process.

Each system ingests in its own process so that its peak resident memory is
its own, and each open runs in a fresh process so that nothing of a previous
open is warm in the interpreter. Batches are read from the spool file written
by the generator; only the system's own call is timed (reading the spool and
converting rows happen outside the timed section for both systems). The
result is one JSON object on standard output.

    worker.py ingest-store  SPOOL DIR [--otlp]
    worker.py ingest-sqlite SPOOL DB
    worker.py open-store    DIR QUERY
    worker.py open-sqlite   DB QUERY
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import measure  # noqa: E402
import sqlite_side  # noqa: E402
from otlp import OtlpBatcher  # noqa: E402


def spool_batches(path):
    with open(path, encoding="utf-8") as spool:
        for line in spool:
            yield line.rstrip("\n")


def ingest_store(spool, data_dir, otlp):
    from zarnith_db._native import NativeZarnithDB

    db = NativeZarnithDB(data_dir)
    samples, events, batcher = [], 0, OtlpBatcher()
    try:
        for body in spool_batches(spool):
            path, count = "/v1/ingest", None
            if otlp:
                body, count = batcher.body(json.loads(body))
                if body is None:
                    continue
                path = "/v1/traces"
            start = measure.now_ns()
            out = measure.route(db, "POST", path, body)
            samples.append(measure.now_ns() - start)
            if otlp:
                if json.loads(out) != {"partialSuccess": {}}:
                    raise SystemExit(f"unexpected OTLP answer {out[:200]}")
            else:
                count = json.loads(out)["ingested"]
            events += count
    except measure.RouteUnavailable as err:
        db.close()
        return {"unavailable": str(err)}
    start = measure.now_ns()
    db.flush()
    db.close()
    return {"batch_ns": samples, "events": events, "close_ns": measure.now_ns() - start,
            "peak_rss_mib": measure.peak_rss_mib()}


def ingest_sqlite(spool, db_path):
    conn = sqlite_side.connect(db_path)
    sqlite_side.create_schema(conn)
    samples, events = [], 0
    for body in spool_batches(spool):
        batch = json.loads(body)
        rows, texts = sqlite_side.rows_for_batch(batch, events + 1)
        start = measure.now_ns()
        sqlite_side.ingest_batch(conn, rows, texts)
        samples.append(measure.now_ns() - start)
        events += len(batch)
    start = measure.now_ns()
    conn.close()
    return {"batch_ns": samples, "events": events, "close_ns": measure.now_ns() - start,
            "peak_rss_mib": measure.peak_rss_mib()}


def open_store(data_dir, query):
    from zarnith_db._native import NativeZarnithDB

    start = measure.now_ns()
    db = NativeZarnithDB(data_dir)
    opened = measure.now_ns()
    result = {"open_ns": opened - start}
    try:
        hits = measure.route_json(db, "POST", "/v1/search", json.dumps({"text": query, "k": 10}))
        result["first_search_ns"] = measure.now_ns() - opened
        result["hits"] = len(hits)
    except measure.RouteUnavailable as err:
        result["unavailable"] = str(err)
    start = measure.now_ns()
    db.close()
    result["close_ns"] = measure.now_ns() - start
    return result


def open_sqlite(db_path, query):
    start = measure.now_ns()
    conn = sqlite_side.connect(db_path)
    opened = measure.now_ns()
    hits = sqlite_side.search_top(conn, query.split())
    result = {"open_ns": opened - start, "first_search_ns": measure.now_ns() - opened,
              "hits": len(hits)}
    start = measure.now_ns()
    conn.close()
    result["close_ns"] = measure.now_ns() - start
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["ingest-store", "ingest-sqlite", "open-store",
                                            "open-sqlite"])
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--otlp", action="store_true")
    args = parser.parse_args()
    if args.command == "ingest-store":
        result = ingest_store(args.source, args.target, args.otlp)
    elif args.command == "ingest-sqlite":
        result = ingest_sqlite(args.source, args.target)
    elif args.command == "open-store":
        result = open_store(args.source, args.target)
    else:
        result = open_sqlite(args.source, args.target)
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
