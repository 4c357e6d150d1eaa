"""Child processes of the benchmark: one load or one open per process.

Each system ingests in its own process so that its peak resident memory is
its own, and each open runs in a fresh process so that nothing of a previous
open is warm in the interpreter. Batches are read from the spool file written
by the generator; only the system's own call is timed (reading the spool and
converting rows happen outside the timed section for both systems). The
result is one JSON object on standard output.

    worker.py ingest-store   SPOOL DIR [--otlp] [--flush-every N] [--crash-after F]
                             [--budget-s S]
    worker.py ingest-sqlite  SPOOL DB
    worker.py ingest-tantivy SPOOL DIR
    worker.py open-store     DIR QUERY
    worker.py open-sqlite    DB QUERY
    worker.py open-tantivy   DIR QUERY

A store load also reports its resident memory after 25%, 50% and 100% of
the batches. `--flush-every N` calls `flush()` after every Nth batch (timed
with the batches). `--crash-after F` calls `flush()` once after the first
fraction F of the batches and none after, then prints its answer and ends
the process with `os._exit` without closing the store, as a crash would.
`--budget-s S` stops loading once the timed calls have taken S seconds (the
answer then says how many batches were loaded), so that a load whose
flushes grow with the data still ends in a bounded time.
"""

import argparse
import json
import math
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


def spool_count(path):
    with open(path, encoding="utf-8") as spool:
        return sum(1 for _ in spool)


RSS_SHARES = (0.25, 0.5, 1.0)


def rss_checkpoints(batches):
    """{batch number: share} at which the resident memory is sampled."""
    return {max(1, math.ceil(batches * share)): share for share in RSS_SHARES}


def ingest_store(spool, data_dir, otlp, flush_every=0, crash_after=None, budget_s=None):
    from zarnith_db._native import NativeZarnithDB

    total = spool_count(spool)
    checkpoints = rss_checkpoints(total)
    crash_flush_at = None if crash_after is None else max(1, round(total * crash_after))
    db = NativeZarnithDB(data_dir)
    samples, flushes, rss, events, batcher = [], [], [], 0, OtlpBatcher()
    stopped_at = None
    try:
        for number, body in enumerate(spool_batches(spool), 1):
            path, count = "/v1/ingest", None
            if otlp:
                body, count = batcher.body(json.loads(body))
                path = "/v1/traces"
            if body is not None:
                start = measure.now_ns()
                out = measure.route(db, "POST", path, body)
                samples.append(measure.now_ns() - start)
                if otlp:
                    if json.loads(out) != {"partialSuccess": {}}:
                        raise SystemExit(f"unexpected OTLP answer {out[:200]}")
                else:
                    count = json.loads(out)["ingested"]
                events += count
            if (flush_every and number % flush_every == 0) or number == crash_flush_at:
                start = measure.now_ns()
                db.flush()
                flushes.append(measure.now_ns() - start)
            if number in checkpoints:
                rss.append({"share": checkpoints[number], "batches": number, "events": events,
                            "rss_mib": measure.current_rss_mib()})
            if budget_s and (sum(samples) + sum(flushes)) / 1e9 > budget_s and number < total:
                stopped_at = number
                break
    except measure.RouteUnavailable as err:
        db.close()
        return {"unavailable": str(err)}
    result = {"batch_ns": samples, "events": events, "flush_ns": flushes, "rss": rss,
              "load_ns": sum(samples) + sum(flushes), "batches_total": total}
    if stopped_at is not None:
        result["stopped_after_batches"] = stopped_at
    if crash_after is not None:
        # Dies with the store open: no flush after the one above, no close.
        result["peak_rss_mib"] = measure.peak_rss_mib()
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()
        os._exit(0)
    start = measure.now_ns()
    db.flush()
    flushed = measure.now_ns()
    db.close()
    result.update(final_flush_ns=flushed - start, close_ns=measure.now_ns() - start,
                  peak_rss_mib=measure.peak_rss_mib())
    return result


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


def ingest_tantivy(spool, index_dir):
    import tantivy_side

    index = tantivy_side.create(index_dir)
    writer = index.writer()
    folder = tantivy_side.SpanFolder()
    samples, events, docs = [], 0, 0
    for body in spool_batches(spool):
        batch = json.loads(body)
        spans = folder.add(batch)
        start = measure.now_ns()
        tantivy_side.add_spans(writer, spans)
        writer.commit()
        samples.append(measure.now_ns() - start)
        events += len(batch)
        docs += len(spans)
    rest = folder.rest()
    start = measure.now_ns()
    if rest:
        tantivy_side.add_spans(writer, rest)
        writer.commit()
    writer.wait_merging_threads()
    close_ns = measure.now_ns() - start
    return {"batch_ns": samples, "events": events, "docs": docs + len(rest),
            "close_ns": close_ns, "peak_rss_mib": measure.peak_rss_mib()}


def open_tantivy(index_dir, query):
    import tantivy_side

    start = measure.now_ns()
    index = tantivy_side.open_index(index_dir)
    searcher = index.searcher()
    opened = measure.now_ns()
    hits = tantivy_side.search_top(index, searcher, query.split())
    return {"open_ns": opened - start, "first_search_ns": measure.now_ns() - opened,
            "hits": len(hits), "close_ns": 0, "docs": searcher.num_docs}


COMMANDS = {
    "ingest-store": lambda a: ingest_store(a.source, a.target, a.otlp, a.flush_every,
                                           a.crash_after, a.budget_s),
    "ingest-sqlite": lambda a: ingest_sqlite(a.source, a.target),
    "ingest-tantivy": lambda a: ingest_tantivy(a.source, a.target),
    "open-store": lambda a: open_store(a.source, a.target),
    "open-sqlite": lambda a: open_sqlite(a.source, a.target),
    "open-tantivy": lambda a: open_tantivy(a.source, a.target),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=sorted(COMMANDS))
    parser.add_argument("source")
    parser.add_argument("target")
    parser.add_argument("--otlp", action="store_true")
    parser.add_argument("--flush-every", type=int, default=0)
    parser.add_argument("--crash-after", type=float)
    parser.add_argument("--budget-s", type=float)
    args = parser.parse_args()
    result = COMMANDS[args.command](args)
    sys.stdout.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
