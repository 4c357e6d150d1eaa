"""Recall@10 and query time of the disk graph vector index next to hnswlib
at the same M (16), ef_construction (64) and search beams, on a clustered
set (100 clusters) and a uniform random set.

    python3 bench/vector_bench.py [--n 100000] [--dim 128] [--queries 1000]
        [--bench-bin build-tests/vector/vector_index_bench]

Needs numpy and hnswlib (pip). The disk graph side runs the C++ tool
vector_index_bench (one query per call; caches cold on a freshly opened
index, then warm); hnswlib is called from Python, one query per call, on
one thread, so its times include the binding's per-call cost. Besides wall
time, both sides report CPU time per query (the bench thread's, and this
process's), which a busy shared machine disturbs less."""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

EFS = (100, 200, 400)
K = 10


def make_set(kind, n, nq, dim, seed):
    rng = np.random.default_rng(seed)
    if kind == "uniform":
        return rng.random((n, dim), dtype=np.float32), rng.random((nq, dim), dtype=np.float32)
    centers = rng.random((100, dim), dtype=np.float32)

    def draw(m):
        pick = rng.integers(0, 100, m)
        return (centers[pick] + rng.normal(0, 0.05, (m, dim))).astype(np.float32)

    return draw(n), draw(nq)


def exact_knn(base, queries, k):
    norms = (base * base).sum(1)
    out = np.empty((len(queries), k), dtype=np.int32)
    for s in range(0, len(queries), 100):
        q = queries[s:s + 100]
        d = norms[None, :] - 2 * q @ base.T
        idx = np.argpartition(d, k, axis=1)[:, :k]
        rows = np.take_along_axis(d, idx, 1).argsort(1)
        out[s:s + 100] = np.take_along_axis(idx, rows, 1)
    return out


def recall(found, truth):
    return float(np.mean([len(set(f) & set(t)) / len(t) for f, t in zip(found, truth)]))


def run_hnswlib(base, queries, truth):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=16, ef_construction=64, random_seed=100)
    index.set_num_threads(1)
    t = time.perf_counter()
    index.add_items(base, np.arange(len(base)))
    build = time.perf_counter() - t
    rows = []
    for ef in EFS:
        index.set_ef(ef)
        found = []
        t, c = time.perf_counter(), time.process_time()
        for q in queries:
            labels, _ = index.knn_query(q, k=K)
            found.append(labels[0])
        us = (time.perf_counter() - t) * 1e6 / len(queries)
        cpu_us = (time.process_time() - c) * 1e6 / len(queries)
        rows.append({"ef": ef, "recall": recall(found, truth), "us": us, "cpu_us": cpu_us, "build_s": build})
    return rows


def run_disk_graph(bench_bin, base, queries, truth):
    with tempfile.TemporaryDirectory() as tmp:
        paths = {name: os.path.join(tmp, name) for name in ("base.f32", "queries.f32", "truth.i32")}
        base.tofile(paths["base.f32"])
        queries.tofile(paths["queries.f32"])
        truth.astype(np.int32).tofile(paths["truth.i32"])
        out = subprocess.run([bench_bin, os.path.join(tmp, "index"), paths["base.f32"], paths["queries.f32"],
                              str(base.shape[1]), paths["truth.i32"], str(K), *map(str, EFS)],
                             check=True, capture_output=True, text=True)
        return [json.loads(line) for line in out.stdout.splitlines() if line.startswith("{")]


def route_timing(n, dim, nq):
    """us per POST /v1/search with a vector (k=10) on a store of n embedded
    spans: first pass right after opening (index caches cold), then warm."""
    from zarnith_db._native import NativeZarnithDB

    base, queries = make_set("clustered", n, nq, dim, 3)
    with tempfile.TemporaryDirectory() as tmp:
        db = NativeZarnithDB(tmp)
        for s in range(0, n, 5000):
            events = [{"trace_id": str(i // 20), "span_id": str(i), "ext_span_id": f"e{i}", "seq": 1,
                       "event_type": 1, "ts": 1_700_000_000_000_000_000 + i, "input_text": f"span {i}"}
                      for i in range(s, min(n, s + 5000))]
            db.route_json("POST", "/v1/ingest", json.dumps(events))
        db.flush()
        t = time.perf_counter()
        for s in range(0, n, 10000):
            body = [{"trace_id": str(i // 20), "span_id": str(i), "vector": base[i].tolist()}
                    for i in range(s, min(n, s + 10000))]
            db.route_json("POST", "/v1/embeddings", json.dumps(body))
        embed_s = time.perf_counter() - t
        db.close()
        db = NativeZarnithDB(tmp)
        bodies = [json.dumps({"vector": q.tolist(), "k": K}) for q in queries]
        passes = []
        for _ in range(2):
            t = time.perf_counter()
            for body in bodies:
                db.route_json("POST", "/v1/search", body)
            passes.append((time.perf_counter() - t) * 1e6 / len(bodies))
        db.close()
    return embed_s, passes


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--bench-bin", default="build-tests/vector/vector_index_bench")
    ap.add_argument("--route-n", type=int, default=20000, help="spans of the route timing (0 skips it)")
    args = ap.parse_args()
    if args.route_n:
        embed_s, (cold, warm) = route_timing(args.route_n, args.dim, 200)
        print(f"route: {args.route_n} spans embedded in {embed_s:.1f} s; POST /v1/search with a vector,"
              f" k={K}: {cold:.0f} us cold, {warm:.0f} us warm")
    print(f"{args.n} x {args.dim}, {args.queries} queries, k={K}, M=16, ef_construction=64")
    print("| set | ef | disk graph recall | hnswlib recall | disk graph us/query cold | warm | hnswlib us/query |"
          " ratio | CPU us/query warm (disk / hnswlib) | CPU ratio | build s (disk / hnswlib) |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for kind, seed in (("clustered", 1), ("uniform", 2)):
        base, queries = make_set(kind, args.n, args.queries, args.dim, seed)
        truth = exact_knn(base, queries, K)
        ours = run_disk_graph(args.bench_bin, base, queries, truth)
        theirs = run_hnswlib(base, queries, truth)
        for a, b in zip(ours, theirs):
            print(f"| {kind} | {a['ef']} | {a['recall']:.4f} | {b['recall']:.4f} | {a['cold_us']:.0f} |"
                  f" {a['warm_us']:.0f} | {b['us']:.0f} | {a['warm_us'] / b['us']:.2f} |"
                  f" {a['warm_cpu_us']:.0f} / {b['cpu_us']:.0f} | {a['warm_cpu_us'] / b['cpu_us']:.2f} |"
                  f" {a['build_s']:.0f} / {b['build_s']:.0f} |", flush=True)


if __name__ == "__main__":
    sys.exit(main())
