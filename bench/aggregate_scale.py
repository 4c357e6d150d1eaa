"""The first trace aggregate of a process against SQLite's GROUP BY, at any
span count, without the whole harness (no OTLP load, no events table, no
FTS5): the store is loaded with wire batches of the harness's workload, and
SQLite gets only the one-row-per-span table the aggregate query reads,
folded from the same events the way the harness folds them.

    python bench/aggregate_scale.py WORKDIR SPANS load    # spool, store and SQLite spans table
    python bench/aggregate_scale.py WORKDIR SPANS time N  # N fresh store processes, N SQLite queries

`time` prints one JSON line: every sample, the medians, the store's repeated
(remembered) answer, and whether the store's groups equal SQLite's rows.
Runs against the installed package, or whatever PYTHONPATH puts first.
"""
import json
import os
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import sqlite_side  # noqa: E402

BODY = json.dumps({"groupBy": "model,project_id", "limit": 50})
# One sample: a fresh process opens the store and asks twice.
FIRST_AGGREGATE = """
import json, sys, time
from zarnith_db._native import NativeZarnithDB
db = NativeZarnithDB(sys.argv[1])
t = time.perf_counter_ns()
out = db.route_json("POST", "/v1/trace-aggregate", sys.argv[2])
first = time.perf_counter_ns() - t
t = time.perf_counter_ns()
db.route_json("POST", "/v1/trace-aggregate", sys.argv[2])
again = time.perf_counter_ns() - t
print(json.dumps({"first_ms": first / 1e6, "again_ms": again / 1e6, "items": json.loads(out)["items"]}))
db.close()
"""
# The span fields the query reads, in the spans table's column order.
FIELDS = ("model", "project_id", "status", "duration_ns", "input_tokens", "output_tokens")


def load(workdir, spans, store, lite):
    import run

    os.makedirs(workdir, exist_ok=True)
    spool, _ = run.ensure_spool(workdir, run.DEFAULT_SEED, spans, False)
    start = time.time()
    with open(os.path.join(workdir, "ingest.log"), "w") as log:
        subprocess.run([sys.executable, os.path.join(HERE, "worker.py"), "ingest-store", spool, store],
                       check=True, stdout=subprocess.DEVNULL, stderr=log)
    print(f"store loaded in {time.time() - start:.0f} s", flush=True)
    folded = {}
    with open(spool, encoding="utf-8") as f:
        for line in f:
            for ev in json.loads(line):
                row = folded.setdefault((int(ev["trace_id"]), int(ev["span_id"])), [None] * len(FIELDS))
                attrs = ev.get("attrs") or {}
                for i, name in enumerate(FIELDS):
                    v = attrs.get(name) if name == "project_id" else ev.get(name)
                    if v is not None and (row[i] is None or v > row[i]):  # MAX() over the events
                        row[i] = v
    conn = sqlite3.connect(lite)
    conn.execute("DROP TABLE IF EXISTS spans")
    conn.execute("CREATE TABLE spans(trace_id INTEGER, span_id INTEGER, model TEXT, project_id TEXT, "
                 "status INTEGER, duration_ns INTEGER, input_tokens INTEGER, output_tokens INTEGER)")
    conn.executemany("INSERT INTO spans VALUES (?,?,?,?,?,?,?,?)", ((*k, *v) for k, v in folded.items()))
    conn.commit()
    conn.close()
    print(f"{len(folded)} spans folded into SQLite", flush=True)


def median(xs):
    return sorted(xs)[len(xs) // 2]


def measure(spans, store, lite, n):
    first, again, items = [], [], None
    for _ in range(n):
        out = subprocess.run([sys.executable, "-c", FIRST_AGGREGATE, store, BODY], check=True,
                             capture_output=True, text=True)
        sample = json.loads(out.stdout.strip().splitlines()[-1])
        first.append(sample["first_ms"])
        again.append(sample["again_ms"])
        items = sample["items"]
    conn = sqlite3.connect(lite)
    lite_ms = []
    for _ in range(n):
        start = time.perf_counter_ns()
        rows = sqlite_side.aggregate(conn)
        lite_ms.append((time.perf_counter_ns() - start) / 1e6)
    got = {(i["key"]["model"], i["key"]["project_id"]):
           (i["spanCount"], i["traceCount"], i["errorCount"], int(i["durationSumNs"]), i["durationMaxNs"],
            i["inputTokens"], i["outputTokens"]) for i in items}
    want = {(r[0], r[1]): (r[2], r[3], r[4] or 0, r[5] or 0, r[6] or 0, r[7] or 0, r[8] or 0) for r in rows}
    # SQLite leaves the order of equal counts open, so groups tied with the
    # last one shown may differ; every group above that count must agree.
    floor = min((v[0] for v in want.values()), default=0)
    got_counts, want_counts = sorted(v[0] for v in got.values()), sorted(v[0] for v in want.values())
    got = {k: v for k, v in got.items() if v[0] > floor}
    want = {k: v for k, v in want.items() if v[0] > floor}
    print(json.dumps({"spans": spans, "store_first_ms": [round(x, 1) for x in first],
                      "store_first_median_ms": round(median(first), 1),
                      "store_again_median_ms": round(median(again), 3),
                      "sqlite_ms": [round(x, 1) for x in lite_ms], "sqlite_median_ms": round(median(lite_ms), 1),
                      "answers_agree": got == want and got_counts == want_counts}))


def main():
    workdir, spans, cmd = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    store, lite = os.path.join(workdir, "store"), os.path.join(workdir, "spans.db")
    if cmd == "load":
        load(workdir, spans, store, lite)
    else:
        measure(spans, store, lite, int(sys.argv[4]))


if __name__ == "__main__":
    main()
