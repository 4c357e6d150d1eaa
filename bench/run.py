"""Benchmark of the store against SQLite and Tantivy on the same agent-trace workload.

    python bench/run.py --scale small     # 10,000 spans, well under a minute
    python bench/run.py --scale medium    # 100,000 spans, a few minutes
    python bench/run.py --scale large     # 1,000,000 spans, the real figures

Runs against the installed package (`pip install .`). Phases, all on one
disk under --workdir (default: a folder in the system's temporary directory):

1. generate the workload once into a spool file (fixed seed, reused while
   the seed and the span count stay the same);
2. load it into the store (`POST /v1/ingest`, wire batches of 1,000 events),
   into a second store directory through `POST /v1/traces` (OTLP/JSON), into
   SQLite (WAL, synchronous=FULL, FTS5) and into a Tantivy index (when the
   package is installed), each in its own process; size the store's files by
   kind;
3. the store's own rows, each load in its own process: a load with `flush()`
   after every 10th batch, and a load that flushes after 90% of the batches
   and then dies without closing, followed by fresh processes that open that
   directory and search;
4. open each data set in fresh processes and time the open and the first
   search;
5. time trace detail, text search, filtered search, the listings and the
   aggregates against the systems in this process (Tantivy: text search).

It prints a Markdown table (medians, 99th percentiles, the store's
advantage, the targets) and writes it to --report (default:
WORKDIR/report.md), with every sample summary in WORKDIR/results.json.
"""

import argparse
import contextlib
import datetime
import itertools
import json
import os
import platform
import shutil
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import disk  # noqa: E402
import measure  # noqa: E402
import report  # noqa: E402
import sqlite_side  # noqa: E402
import tantivy_side  # noqa: E402
import workload  # noqa: E402
from queries import QueryRunner  # noqa: E402

GENERATOR_VERSION = 1
DEFAULT_SEED = 20_240_601
FIRST_QUERY = "refund timeout"
FLUSH_EVERY = 10
CRASH_AFTER = 0.9
# The flushing load stops once its calls took this many times the plain
# load's (at least FLUSH_BUDGET_MIN_S): while every flush rewrites the whole
# text index its cost grows with the data, and a million spans would take
# hours. It is then compared with the plain load over the same batches.
FLUSH_BUDGET_FACTOR = 10
FLUSH_BUDGET_MIN_S = 300
SCALES = {
    "small": {"spans": 10_000, "cold_traces": 100, "trace_reps": 60, "search_per_category": 12,
              "filter_reps": 6, "list_traces_reps": 5, "sessions_reps": 10, "open_reps": 3,
              "aggregate_reps": 6},
    "medium": {"spans": 100_000, "cold_traces": 300, "trace_reps": 150, "search_per_category": 24,
               "filter_reps": 10, "list_traces_reps": 5, "sessions_reps": 15, "open_reps": 3,
               "aggregate_reps": 8},
    "large": {"spans": 1_000_000, "cold_traces": 1_000, "trace_reps": 400,
              "search_per_category": 60, "filter_reps": 20, "list_traces_reps": 7,
              "sessions_reps": 30, "open_reps": 3, "aggregate_reps": 10},
}


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


# ---- phase 1: the workload spool --------------------------------------------

def ensure_spool(workdir, seed, spans, regen):
    spool = os.path.join(workdir, f"spool-{seed}-{spans}.jsonl")
    meta_path = spool + ".meta.json"
    if not regen and os.path.exists(meta_path):
        with open(meta_path, encoding="utf-8") as f:
            meta = json.load(f)
        if meta.get("generator") == GENERATOR_VERSION:
            log(f"reusing workload spool {spool}")
            return spool, meta
    log(f"generating {spans:,} spans (seed {seed})")
    gen = workload.Workload(seed, spans)
    with open(spool + ".tmp", "w", encoding="utf-8") as out:
        for batch in gen.batches(1_000):
            out.write(json.dumps(batch, ensure_ascii=False, separators=(",", ":")) + "\n")
    os.replace(spool + ".tmp", spool)
    meta = {"generator": GENERATOR_VERSION, "seed": seed, "spans": spans,
            "events": gen.events_count, "traces": gen.traces, "sessions": gen.sessions,
            "loops": sorted(gen.loops), "tasks": sorted(gen.tasks), "truth": gen.truth}
    with open(meta_path, "w", encoding="utf-8") as f:
        json.dump(meta, f, ensure_ascii=False)
    return spool, meta


# ---- child processes ----------------------------------------------------------

WORKER_TIMEOUT_S = 3 * 3600


def worker(workdir, *args):
    """Runs worker.py with the arguments; returns its JSON answer."""
    log_path = os.path.join(workdir, "worker.log")
    with open(log_path, "ab") as err:
        try:
            proc = subprocess.run([sys.executable, os.path.join(HERE, "worker.py"), *args],
                                  stdout=subprocess.PIPE, stderr=err, check=False,
                                  timeout=WORKER_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            raise SystemExit(f"worker {args[0]} gave no answer in {WORKER_TIMEOUT_S} s") from None
    if proc.returncode != 0:
        with open(log_path, "rb") as f:
            tail = f.read()[-3000:].decode("utf-8", "replace")
        raise SystemExit(f"worker {args[0]} failed ({proc.returncode}):\n{tail}")
    return json.loads(proc.stdout.decode().strip().splitlines()[-1])


def dir_mib(path):
    if os.path.isfile(path):
        return os.path.getsize(path) / 2**20
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.path.getsize(os.path.join(root, f)) for f in files)
    return total / 2**20


def fresh(path):
    for p in (path, path + "-wal", path + "-shm"):
        if os.path.isdir(p):
            shutil.rmtree(p)
        elif os.path.exists(p):
            os.remove(p)


def summarize_load(res):
    if res.get("batch_ns") and "rss" in res:  # a store load: keep the running total
        res["cumulative_ns"] = list(itertools.accumulate(res["batch_ns"]))
    if "batch_ns" in res:
        res["events_per_s"] = res["events"] / (sum(res["batch_ns"]) / 1e9)
        res["batch"] = measure.summary(res.pop("batch_ns"))
    if "flush_ns" in res:
        res["flush"] = measure.summary(res.pop("flush_ns"))
    return res


def ingest_phase(workdir, spool, paths, peer_reason):
    for p in paths.values():
        fresh(p)
    out = {}
    log("loading the store (wire batches)")
    out["store"] = worker(workdir, "ingest-store", spool, paths["store"])
    log("loading a second store (OTLP/JSON)")
    out["otlp"] = worker(workdir, "ingest-store", spool, paths["otlp"], "--otlp")
    log("loading SQLite")
    out["sqlite"] = worker(workdir, "ingest-sqlite", spool, paths["sqlite"])
    if peer_reason:
        out["tantivy"] = {"unavailable": peer_reason}
    else:
        log("loading Tantivy")
        os.makedirs(paths["tantivy"])
        out["tantivy"] = worker(workdir, "ingest-tantivy", spool, paths["tantivy"])
    for res in out.values():
        summarize_load(res)
    out["disk_mib"] = {"store": dir_mib(paths["store"]),
                       "sqlite": dir_mib(paths["sqlite"]) + dir_mib(paths["sqlite"] + "-wal")}
    if not peer_reason:
        out["disk_mib"]["tantivy"] = dir_mib(paths["tantivy"])
    out["store_kinds_mib"] = {k: v / 2**20 for k, v in disk.by_kind(paths["store"]).items()}
    return out


def plain_over_same_batches(plain, other):
    """The plain load's time (ns) over the batches `other` loaded: all of
    them, or the first ones when `other` stopped early."""
    done = other.get("stopped_after_batches")
    cumulative = plain.get("cumulative_ns") or []
    if done and cumulative:
        return cumulative[min(done, len(cumulative)) - 1]
    return plain.get("load_ns")


def store_rows_phase(workdir, spool, paths, plain):
    """The store's persistence rows, each load and open in its own process.

    `plain` is the result of the store's load without flushes."""
    out = {}
    budget = max(FLUSH_BUDGET_MIN_S, FLUSH_BUDGET_FACTOR * plain.get("load_ns", 0) / 1e9)
    log(f"loading the store with a flush after every {FLUSH_EVERY}th batch "
        f"(stops after {budget:,.0f} s)")
    every = summarize_load(worker(
        workdir, "ingest-store", spool, paths["flush_every"], "--flush-every", str(FLUSH_EVERY),
        "--budget-s", str(budget)))
    every["every"] = FLUSH_EVERY
    every["budget_s"] = budget
    every["plain_load_ns"] = plain_over_same_batches(plain, every)
    out["flush_every"] = every
    log(f"loading the store with a flush after {CRASH_AFTER:.0%} of the batches, then a crash")
    out["crash_load"] = summarize_load(worker(
        workdir, "ingest-store", spool, paths["crash"], "--crash-after", str(CRASH_AFTER)))
    out["crash_load"]["flushed_share"] = CRASH_AFTER
    log("opening the crashed directory")
    out["crash_open"] = worker(workdir, "open-store", paths["crash"], FIRST_QUERY)
    out["crash_reopen"] = worker(workdir, "open-store", paths["crash"], FIRST_QUERY)
    return out


def open_phase(workdir, paths, reps, peer_reason):
    log("timing opens")
    samples = {"store": [], "sqlite": []}
    order = [("store", "open-store", paths["store"]),
             ("sqlite", "open-sqlite", paths["sqlite"])]
    if not peer_reason:
        samples["tantivy"] = []
        order.append(("tantivy", "open-tantivy", paths["tantivy"]))
    for rep in range(reps):
        first = rep % len(order)
        for name, cmd, path in order[first:] + order[:first]:
            samples[name].append(worker(workdir, cmd, path, FIRST_QUERY))
    out = {}
    for name, runs in samples.items():
        res = {"open": measure.summary([r["open_ns"] for r in runs]),
               "close": measure.summary([r["close_ns"] for r in runs])}
        done = [r for r in runs if "first_search_ns" in r]
        if done:
            res["first"] = measure.summary([r["first_search_ns"] for r in done])
            res["both"] = measure.summary([r["open_ns"] + r["first_search_ns"] for r in done])
        if len(done) < len(runs):
            res["unavailable"] = runs[0].get("unavailable", "no search")
        out[name] = res
    return out


@contextlib.contextmanager
def stderr_to(path):
    """Sends this process's standard error (the store's log lines) to a file."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(path, "ab") as f:
        os.dup2(f.fileno(), 2)
    try:
        yield
    finally:
        sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)


def query_phase(workdir, paths, meta, reps, seed, peer_reason):
    from zarnith_db._native import NativeZarnithDB

    log("timing reads (trace detail, search, filtered search, listings)")
    with stderr_to(os.path.join(workdir, "engine.log")):
        db = NativeZarnithDB(paths["store"])
        conn = sqlite_side.connect(paths["sqlite"])
        peer = None if peer_reason else tantivy_side.open_index(paths["tantivy"])
        try:
            return QueryRunner(db, conn, meta, reps, seed, peer).run_all()
        finally:
            conn.close()
            db.close()


# ---- report -----------------------------------------------------------------------

def machine():
    def sh(*cmd):
        try:
            return subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            return "?"
    mem = sh("free", "-g").splitlines()
    mem_line = next((line for line in mem if line.startswith("Mem:")), "?")
    return {"nproc": sh("nproc"), "memory_gib": mem_line.split()[1] if mem_line != "?" else "?",
            "free_g": mem, "platform": platform.platform(), "python": platform.python_version(),
            "sqlite": sqlite3.sqlite_version}


def header(args, meta, mach, phases, peer_reason):
    cmd = "python bench/run.py " + " ".join(sys.argv[1:])
    if peer_reason:
        peer = f"- Tantivy: not run ({peer_reason})."
    else:
        peer = (f"- Tantivy {tantivy_side.version()}: one document per span (its events "
                "folded), span and trace ids as fast fields, the text in one field with "
                "frequencies and no positions, its Han runs also in a 2–3-character n-gram "
                "field, a commit after every batch; a query is its terms joined with OR (a "
                "Chinese word against the n-gram field), timed with fetching the top 10 ids. "
                "\"vs Tantivy\" is the store's advantage over Tantivy, reckoned the same way.")
    return "\n".join([
        f"## Store vs SQLite and Tantivy, {args.scale} scale",
        "",
        f"- Date: {datetime.datetime.now(datetime.timezone.utc):%Y-%m-%d %H:%M} UTC",
        f"- Machine: {mach['nproc']} cores, {mach['memory_gib']} GiB memory "
        f"(`nproc`, `free -g`); {mach['platform']}; Python {mach['python']}, "
        f"SQLite {mach['sqlite']}",
        f"- Command: `{cmd}`",
        f"- Workload: seed {meta['seed']}, {meta['spans']:,} spans, {meta['events']:,} events, "
        f"{meta['traces']:,} traces, {meta['sessions']:,} sessions",
        "- Phase times (s): " + ", ".join(f"{k} {v:,}" for k, v in phases.items()),
        "- Times in milliseconds unless stated; \"vs SQLite\" is the store's advantage: SQLite's "
        "median over the store's for times, memory and size, the store's over SQLite's for rates "
        "(above 1: the store wins). Only each system's own call is timed; preparing request "
        "bodies and rows is not.",
        "- SQLite: WAL journal, synchronous=FULL, one transaction per batch, indexes on "
        "(trace_id, span_id), session_id, project_id, loop_id, task_fingerprint and skill, FTS5 "
        "(unicode61) over the same span text the store indexes; search is FTS5 `MATCH` of the "
        "terms joined with OR, ordered by `bm25()`, `LIMIT 10`.",
        peer,
    ])


def main():
    parser = argparse.ArgumentParser(description="Benchmark of the store against SQLite.")
    parser.add_argument("--scale", choices=sorted(SCALES), default="small")
    parser.add_argument("--spans", type=int, help="override the scale's span count")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--workdir", help="data folder (default: one in the temp directory)")
    parser.add_argument("--report", help="where to write the Markdown report")
    parser.add_argument("--regen", action="store_true", help="regenerate the workload spool")
    args = parser.parse_args()

    reps = dict(SCALES[args.scale])
    spans = args.spans or reps["spans"]
    workdir = args.workdir or os.path.join(tempfile.gettempdir(), f"zr-bench-{args.scale}")
    os.makedirs(workdir, exist_ok=True)
    paths = {"store": os.path.join(workdir, "store"), "otlp": os.path.join(workdir, "store-otlp"),
             "sqlite": os.path.join(workdir, "sqlite.db"),
             "tantivy": os.path.join(workdir, "tantivy"),
             "flush_every": os.path.join(workdir, "store-flush-every"),
             "crash": os.path.join(workdir, "store-crash")}
    peer_ok, peer_reason = tantivy_side.available()
    if not peer_ok:
        log(f"skipping the Tantivy peer: {peer_reason}")

    phases = {}

    def phase(name, fn, *fn_args):
        start = measure.now_ns()
        out = fn(*fn_args)
        phases[name] = round((measure.now_ns() - start) / 1e9, 1)
        log(f"{name} took {phases[name]:,} s")
        return out

    spool, meta = phase("workload", ensure_spool, workdir, args.seed, spans, args.regen)
    ingest = phase("load", ingest_phase, workdir, spool, paths, peer_reason)
    persist = phase("persistence", store_rows_phase, workdir, spool, paths, ingest["store"])
    opens = phase("open", open_phase, workdir, paths, reps["open_reps"], peer_reason)
    results, recall = phase("reads", query_phase, workdir, paths, meta, reps, args.seed,
                            peer_reason)

    mach = machine()
    text = report.render(header(args, meta, mach, phases, peer_reason), ingest, persist, opens,
                         results, recall, spans)
    print(text)
    report_path = args.report or os.path.join(workdir, "report.md")
    with open(report_path, "w", encoding="utf-8") as f:
        f.write(text)
    with open(os.path.join(workdir, "results.json"), "w", encoding="utf-8") as f:
        json.dump({"machine": mach, "meta": {k: v for k, v in meta.items() if k != "truth"},
                   "phases": phases, "ingest": ingest, "persistence": persist, "open": opens,
                   "queries": results,
                   "recall": recall,
                   "report": os.path.abspath(report_path)}, f, ensure_ascii=False, indent=1)
    log(f"report written to {report_path}")


if __name__ == "__main__":
    main()
