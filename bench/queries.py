"""The read measurements: trace detail, text search, filtered search, listings.

Both systems are open in this process, on the data the ingest phase loaded.
Every measurement times the same request against each system, alternating
which one goes first, and also checks that the two answers agree (trace span
counts, top-10 membership, filter totals and pages, listing sizes), since a
fast wrong answer is no win. A route the store does not have yet leaves its
measurement with no store samples and a reason. When the Tantivy peer was
loaded, the text searches run against it too, in the same rotation.
"""

import json
import random

import measure
import sqlite_side
import tantivy_side
import vocab
import workload
from workload import TRACE_BASE


class Measurement:
    """Samples of one request kind for both systems, plus agreement counts."""

    def __init__(self, key, label):
        self.key, self.label = key, label
        self.store, self.sqlite, self.tantivy = [], [], []
        self.unavailable = None
        self.agree = 0
        self.compared = 0
        self.extra = {}

    def run(self, rep, store_call, sqlite_call, tantivy_call=None):
        """Times the calls, the first one rotating with rep; returns the
        store's and SQLite's answers (and Tantivy's when it was called)."""
        answers = {}
        order = [("store", store_call), ("sqlite", sqlite_call)]
        if tantivy_call is not None:
            order.append(("tantivy", tantivy_call))
        first = rep % len(order)
        for name, call in order[first:] + order[:first]:
            if name == "store" and self.unavailable:
                answers[name] = None
                continue
            try:
                answers[name], ns = measure.timed(call)
            except measure.RouteUnavailable as err:
                self.unavailable = str(err)
                answers[name] = None
                continue
            getattr(self, name).append(ns)
        if tantivy_call is None:
            return answers["store"], answers["sqlite"]
        return answers["store"], answers["sqlite"], answers["tantivy"]

    def reset(self):
        """Drops the samples taken so far (warm-up requests)."""
        self.store.clear()
        self.sqlite.clear()
        self.tantivy.clear()

    def check(self, same):
        self.compared += 1
        self.agree += bool(same)

    def to_dict(self):
        return {"key": self.key, "label": self.label, "store": measure.summary(self.store),
                "sqlite": measure.summary(self.sqlite),
                "tantivy": measure.summary(self.tantivy), "unavailable": self.unavailable,
                "agree": self.agree, "compared": self.compared, **self.extra}


def search_pools(words):
    """Query term lists by category, from the expected span frequency of each word."""
    eng = words.english
    very_common = [eng[r] for r in words.ranks_with_df(0.5, 1.0, 10)]
    common = [eng[r] for r in words.ranks_with_df(0.02, 0.15, 24)]
    rare = [eng[r] for r in words.ranks_with_df(0.0003, 0.002, 40)]
    multi = []
    for i in range(24):
        multi.append([very_common[i % len(very_common)], rare[i % len(rare)]])
        multi.append([common[i % len(common)], common[(i * 7 + 3) % len(common)]])
        multi.append([common[(i * 5 + 1) % len(common)], rare[(i * 3 + 2) % len(rare)]])
    return {
        "very_common": [[w] for w in very_common],
        "common": [[w] for w in common],
        "rare": [[w] for w in rare],
        "multi": multi,
        "chinese": [[w] for w in vocab.CHINESE_PROBES],
    }


SEARCH_LABELS = {
    "very_common": "Search top-10, very common terms",
    "common": "Search top-10, common terms",
    "rare": "Search top-10, rare terms",
    "multi": "Search top-10, two-term queries",
    "chinese": "Search top-10, Chinese words",
}


class QueryRunner:
    def __init__(self, db, conn, meta, reps, seed, peer=None):
        """`peer`: the opened Tantivy index, or None to leave it out."""
        self.db, self.conn, self.meta, self.reps = db, conn, meta, reps
        self.peer = peer
        self.peer_searcher = peer.searcher() if peer is not None else None
        self.rng = random.Random(seed + 7)
        self.words = workload.Vocabulary()
        self.results = []

    def _new(self, key, label):
        m = Measurement(key, label)
        self.results.append(m)
        return m

    # ---- 3. trace detail ----------------------------------------------------

    def _trace_pass(self, m, ids):
        for rep, trace in enumerate(ids):
            store, rows = m.run(rep, lambda: measure.route(self.db, "GET", f"/v1/traces/{trace}",
                                                           name="/v1/traces/{id}"),
                                lambda: sqlite_side.trace_rows(self.conn, trace))
            if store is not None:
                m.check(json.loads(store)["summary"]["spanCount"] == len({r[2] for r in rows}))

    def trace_detail(self):
        """A cold pass over evenly spaced traces right after open, then a warm one.

        The store validates each segment file on its first read in a process,
        and traces are laid out in id order, so the cold pass touches every
        part of the data set once; the warm pass reads random other traces."""
        count = self.meta["traces"]
        stride = max(1, count // self.reps["cold_traces"])
        cold_ids = list(range(TRACE_BASE, TRACE_BASE + count, stride))
        self._trace_pass(self._new("trace_detail_cold",
                                   "Trace detail, first reads after open (evenly spaced traces)"),
                         cold_ids)
        taken = set(cold_ids)
        pool = [t for t in range(TRACE_BASE, TRACE_BASE + count) if t not in taken] or cold_ids
        ids = self.rng.sample(pool, min(len(pool), self.reps["trace_reps"]))
        self._trace_pass(self._new("trace_detail",
                                   "Trace detail, GET /v1/traces/{id} vs rows of the trace"), ids)

    # ---- 4. text search -----------------------------------------------------

    def _store_search(self, text, k=10):
        out = measure.route_json(self.db, "POST", "/v1/search", json.dumps({"text": text, "k": k}))
        return [(int(hit["trace_id"]), int(hit["span_id"])) for hit in out]

    def _peer_call(self, terms, k=10):
        if self.peer is None:
            return None
        return lambda: tantivy_side.search_top(self.peer, self.peer_searcher, terms, k)

    def search(self):
        pools = search_pools(self.words)
        plan = []
        for category, pool in pools.items():
            for i in range(self.reps["search_per_category"]):
                plan.append((category, pool[i % len(pool)], i // len(pool)))
        self.rng.shuffle(plan)
        # Warm-up, one query per category, not measured: the first Chinese
        # query builds the tokenizer's dictionary.
        for category, pool in pools.items():
            text = measure.query_variant(" ".join(pool[0]), 1000)
            try:
                self._store_search(text)
            except measure.RouteUnavailable:
                break
            sqlite_side.search_top(self.conn, pool[0])
            if self.peer is not None:
                self._peer_call(pool[0])()
        per_cat = {c: self._new(f"search_{c}", SEARCH_LABELS[c]) for c in pools}
        overall = self._new("search_all", "Search top-10, whole query mix")
        overlaps = {c: [] for c in pools}
        peer_overlaps = {c: [] for c in pools}
        for rep, (category, terms, variant) in enumerate(plan):
            m = per_cat[category]
            text = measure.query_variant(" ".join(terms), variant)
            answers = m.run(rep, lambda: self._store_search(text),
                            lambda: sqlite_side.search_top(self.conn, terms),
                            self._peer_call(terms))
            store, lite = answers[0], answers[1]
            if self.peer is not None:
                overall.tantivy.append(m.tantivy[-1])
            if store is None:
                continue
            overall.store.append(m.store[-1])
            overall.sqlite.append(m.sqlite[-1])
            if category != "chinese":
                common_hits = len(set(store) & set(lite))
                overlaps[category].append(common_hits / max(1, len(lite), len(store)))
            if self.peer is not None:
                peer = answers[2]
                peer_overlaps[category].append(
                    len(set(store) & set(peer)) / max(1, len(peer), len(store)))
        overall.unavailable = next((m.unavailable for m in per_cat.values() if m.unavailable), None)
        for category, values in overlaps.items():
            if values:
                per_cat[category].extra["top10_overlap"] = sum(values) / len(values)
        for category, values in peer_overlaps.items():
            if values:
                per_cat[category].extra["tantivy_overlap"] = sum(values) / len(values)
        self._repeated_search(pools["common"][0])
        self._chinese_recall()

    def _repeated_search(self, terms):
        m = self._new("search_repeated", "Search top-10, one query repeated")
        text = " ".join(terms)
        for rep in range(self.reps["search_per_category"] + 1):
            m.run(rep, lambda: self._store_search(text),
                  lambda: sqlite_side.search_top(self.conn, terms))
            if rep == 0:
                m.reset()

    def _chinese_recall(self):
        recall = []
        for word, truth in self.meta["truth"].items():
            truth = set(truth)
            entry = {"word": word, "written": len(truth), "store": None,
                     "sqlite": len(sqlite_side.search_all_span_ids(self.conn, word) & truth)}
            try:
                hits = self._store_search(word, k=len(truth) + 100)
                entry["store"] = len({span for _, span in hits} & truth)
            except measure.RouteUnavailable:
                pass
            if self.peer is not None:
                hits = self._peer_call([word], len(truth) + 100)()
                entry["tantivy"] = len({span for _, span in hits} & truth)
            recall.append(entry)
        self.recall = recall

    # ---- 5. filtered span search ----------------------------------------------

    def _filter_case(self, kind):
        rng, meta = self.rng, self.meta
        if kind == "project_model":
            p, mdl = rng.choice(workload.PROJECTS[:20]), rng.choice(vocab.MODELS)
            return {"projectId": p, "model": mdl}, (p, mdl)
        if kind == "loop":
            loop = rng.choice(meta["loops"])
            return {"loopId": loop}, (loop,)
        if kind == "project_errors":
            p = rng.choice(workload.PROJECTS[:20])
            return {"projectId": p, "status": 1}, (p, 1)
        if kind == "task_mode":
            task, mode = rng.choice(meta["tasks"]), rng.choice(vocab.MODES)
            return {"taskFingerprint": task, "mode": mode}, (task, mode)
        skill, tool = rng.choice(vocab.SKILLS), rng.choice(vocab.TOOLS)
        return {"skill": skill, "toolName": tool}, (skill, tool)

    def trace_search(self):
        labels = {
            "project_model": "Trace search, project + model",
            "loop": "Trace search, loop id",
            "project_errors": "Trace search, project + error status",
            "task_mode": "Trace search, task + mode",
            "skill_tool": "Trace search, skill + tool",
        }
        overall = self._new("trace_search_all", "Trace search, all filters")
        kinds = {k: self._new(f"trace_search_{k}", v) for k, v in labels.items()}
        rep = 0
        for round_no in range(self.reps["filter_reps"] + 1):
            for kind, m in kinds.items():
                body, params = self._filter_case(kind)
                text = json.dumps({"filter": body, "limit": 50})
                store, lite = m.run(
                    rep, lambda: measure.route(self.db, "POST", "/v1/trace-search", text),
                    lambda: sqlite_side.trace_search(self.conn, kind, params))
                rep += 1
                if round_no == 0:  # warm-up round
                    m.reset()
                    continue
                if store is None:
                    continue
                overall.store.append(m.store[-1])
                overall.sqlite.append(m.sqlite[-1])
                out = json.loads(store)
                page = [(int(i["traceId"]), int(i["spanId"])) for i in out["items"]]
                same = out["total"] == lite[0] and page == [tuple(r) for r in lite[1]]
                m.check(same)
                overall.check(same)
        overall.unavailable = next((m.unavailable for m in kinds.values() if m.unavailable), None)

    # ---- 6. listings ------------------------------------------------------------

    def listings(self):
        # The first listing in this process is kept apart: the store
        # remembers a listing while nothing changes, so later ones measure
        # that memo, the first one the fold of every event.
        first = self._new("list_traces_first", "GET /v1/traces, first listing in the process")
        m = self._new("list_traces", "GET /v1/traces, every trace with its summary")
        for rep in range(self.reps["list_traces_reps"] + 1):
            store, rows = m.run(rep, lambda: measure.route(self.db, "GET", "/v1/traces"),
                                lambda: sqlite_side.list_traces(self.conn))
            if rep == 0:
                first.store.extend(m.store)
                first.sqlite.extend(m.sqlite)
                first.unavailable = m.unavailable
                m.reset()
            if store is not None:
                items = json.loads(store)
                m.check([(int(i["trace_id"]), i["span_count"]) for i in items]
                        == [(r[0], r[1]) for r in rows])
        s = self._new("list_sessions", "GET /v1/sessions, a page of 50 with the total")
        total = self.meta["sessions"]
        for rep in range(self.reps["sessions_reps"] + 1):
            cursor = 0 if rep < 2 else self.rng.randrange(total) // 50 * 50
            store, lite = s.run(
                rep,
                lambda: measure.route(self.db, "GET", f"/v1/sessions?cursor={cursor}&limit=50"),
                lambda: sqlite_side.list_sessions(self.conn, 50, cursor))
            if rep == 0:
                s.reset()
            if store is not None:
                out = json.loads(store)
                page = [(int(i["sessionId"]), i["turnCount"]) for i in out["items"]]
                s.check(out["total"] == lite[0] and page == [(r[0], r[1]) for r in lite[1]])

    # ---- 7. aggregates ----------------------------------------------------------

    def aggregates(self):
        """Spans grouped by model and project: the store's rollup aggregate
        against SQLite's GROUP BY over a one-row-per-span table, and the
        storage statistics (which fold every span they size) beside it."""
        sqlite_side.ensure_spans_table(self.conn)
        # The store remembers its last aggregate answer while nothing
        # changes: the first request computes it from the rollup, the
        # repeated ones are answered from that memo; both rows are shown.
        body = json.dumps({"groupBy": "model,project_id", "limit": 50})
        first = self._new("trace_aggregate_first", "Trace aggregate by model and project, first request")
        m = self._new("trace_aggregate", "Trace aggregate by model and project, top 50 groups, repeated")
        for rep in range(self.reps["aggregate_reps"] + 1):
            store, rows = m.run(rep, lambda: measure.route(self.db, "POST", "/v1/trace-aggregate", body),
                                lambda: sqlite_side.aggregate(self.conn))
            if rep == 0:
                first.store.extend(m.store)
                first.sqlite.extend(m.sqlite)
                first.unavailable = m.unavailable
                m.reset()
            if store is not None:
                items = json.loads(store)["items"]
                got = {(i["key"]["model"], i["key"]["project_id"]):
                       (i["spanCount"], i["traceCount"], i["errorCount"], int(i["durationSumNs"]),
                        i["durationMaxNs"], i["inputTokens"], i["outputTokens"]) for i in items}
                want = {(r[0], r[1]): (r[2], r[3], r[4] or 0, r[5] or 0, r[6] or 0, r[7] or 0, r[8] or 0)
                        for r in rows}
                m.check(got == want)
        st = self._new("storage_stats", "Storage statistics by model and project (folds every span)")
        for rep in range(max(2, self.reps["aggregate_reps"] // 3) + 1):
            store, rows = st.run(rep, lambda: measure.route(self.db, "POST", "/v1/storage-stats", body),
                                 lambda: sqlite_side.storage_stats(self.conn))
            if rep == 0:
                st.reset()
            if store is not None:
                groups = json.loads(store)["groups"]
                st.check({(g["key"]["model"], g["key"]["project_id"], g["traceCount"], g["spanCount"],
                           g["eventCount"]) for g in groups}
                         == {(r[0], r[1], r[2], r[3], r[4]) for r in rows})

    def run_all(self):
        self.recall = []
        self.trace_detail()
        self.search()
        self.trace_search()
        self.listings()
        self.aggregates()
        return [m.to_dict() for m in self.results], self.recall
