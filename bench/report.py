"""The Markdown report of a benchmark run.

One table row per measurement: the store's, SQLite's and Tantivy's median
and 99th percentile, the store's advantage over each peer (how many times
better the store is: the peer's time over the store's, or the store's rate
over the peer's), and the performance targets where the project set them.
A second table holds the store's own rows (memory during the load, persist
and restart costs, data on disk by kind of file), each with what it is
compared to. Below them, the agreement checks and the Chinese recall figures.
"""

import disk

NA = "n/a"


def fmt_ms(ns):
    if ns is None:
        return NA
    ms = ns / 1e6
    return f"{ms:,.3f}" if ms < 10 else f"{ms:,.1f}" if ms < 1000 else f"{ms:,.0f}"


def fmt_num(value):
    return NA if value is None else f"{value:,.0f}"


class Row:
    """One table row; `better` is "lower" (times, memory) or "higher" (rates).

    `target` bounds the advantage over SQLite ("advantage", x) or the
    store's median in ms ("absolute_ms", x); `peer_target` bounds the
    advantage over Tantivy."""

    def __init__(self, label, store, sqlite, unit="ms", better="lower", target=None, note="",
                 tantivy=None, peer_target=None):
        self.label, self.store, self.sqlite, self.tantivy = label, store, sqlite, tantivy
        self.unit, self.better, self.target, self.note = unit, better, target, note
        self.peer_target = peer_target

    def _cell(self, stats, which):
        if not stats or stats.get(which) is None:
            return NA if which == "median" or not stats else "–"
        return fmt_ms(stats[which]) if self.unit == "ms" else fmt_num(stats[which])

    def advantage(self, peer="sqlite"):
        other = self.sqlite if peer == "sqlite" else self.tantivy
        if not self.store or not other:
            return None
        a, b = self.store["median"], other["median"]
        if not a or not b:
            return None
        return b / a if self.better == "lower" else a / b

    def _target(self, target, peer):
        kind, value = target
        if kind == "advantage":
            adv = self.advantage(peer)
            name = "SQLite" if peer == "sqlite" else "Tantivy"
            return (f"≥ {value:.3g}× {name}",
                    NA if adv is None else ("yes" if adv >= value else "no"))
        ok = self.store and self.store.get("median") is not None
        return (f"< {value:,.0f} ms",
                ("yes" if self.store["median"] / 1e6 < value else "no") if ok else NA)

    def cells(self):
        goals = [self._target(t, p) for t, p in ((self.target, "sqlite"),
                                                 (self.peer_target, "tantivy")) if t]
        label = f"{self.label} ({self.unit})" if self.unit else self.label
        if self.note:
            label += f" — n/a: {self.note} is not in this build"
        adv, peer_adv = self.advantage("sqlite"), self.advantage("tantivy")
        return [label, self._cell(self.store, "median"), self._cell(self.store, "p99"),
                self._cell(self.sqlite, "median"), self._cell(self.sqlite, "p99"),
                NA if adv is None else f"{adv:.2f}×",
                self._cell(self.tantivy, "median"), self._cell(self.tantivy, "p99"),
                NA if peer_adv is None else f"{peer_adv:.2f}×",
                "; ".join(g[0] for g in goals), "; ".join(g[1] for g in goals)]


def single(value):
    return None if value is None else {"median": value, "p99": None}


def ingest_rows(ingest):
    rows = []
    store, otlp, lite = ingest["store"], ingest["otlp"], ingest["sqlite"]
    peer = ingest.get("tantivy", {})

    def rate(result):
        return single(result.get("events_per_s"))

    rows.append(Row("Ingest, wire batches of 1,000 events, durable per batch", rate(store),
                    rate(lite), "events/s", "higher", ("advantage", 5), tantivy=rate(peer)))
    rows.append(Row("Ingest batch latency, wire", store.get("batch"), lite.get("batch"),
                    tantivy=peer.get("batch")))
    rows.append(Row("Ingest, OTLP/JSON exports of ~500 spans", rate(otlp), rate(lite),
                    "events/s", "higher", ("advantage", 5), note=otlp.get("unavailable", ""),
                    tantivy=rate(peer)))
    rows.append(Row("Ingest batch latency, OTLP/JSON", otlp.get("batch"), lite.get("batch"),
                    tantivy=peer.get("batch")))
    rows.append(Row("Peak RSS of the loading process, wire", single(store.get("peak_rss_mib")),
                    single(lite.get("peak_rss_mib")), "MiB",
                    tantivy=single(peer.get("peak_rss_mib"))))
    rows.append(Row("Final flush and close after the load", single(store.get("close_ns")),
                    single(lite.get("close_ns")), tantivy=single(peer.get("close_ns"))))
    rows.append(Row("Data on disk", single(ingest["disk_mib"]["store"]),
                    single(ingest["disk_mib"]["sqlite"]), "MiB",
                    tantivy=single(ingest["disk_mib"].get("tantivy"))))
    return rows


def open_rows(opens, spans):
    bound = ("absolute_ms", 2000) if spans >= 1_000_000 else None
    peer_bound = ("absolute_ms", 10) if spans <= 200_000 else None
    store, lite, peer = opens["store"], opens["sqlite"], opens.get("tantivy", {})
    return [
        Row("Open of the whole data set", store.get("open"), lite.get("open"),
            tantivy=peer.get("open")),
        Row("First search after open", store.get("first"), lite.get("first"),
            note=store.get("unavailable", ""), tantivy=peer.get("first")),
        Row("Open plus first search", store.get("both"), lite.get("both"),
            target=bound or peer_bound, tantivy=peer.get("both")),
        Row("Close after that one search", store.get("close"), lite.get("close")),
    ]


QUERY_TARGETS = {
    "trace_detail": ("advantage", 1),
    "trace_detail_cold": ("advantage", 1),
    "search_very_common": ("advantage", 10),
    "search_all": ("advantage", 3),
    "trace_search_all": ("advantage", 1),
    "list_traces": ("advantage", 1),
    "list_traces_first": ("advantage", 1),
    "list_sessions": ("advantage", 1),
    "trace_aggregate": ("advantage", 1),
    "trace_aggregate_first": ("advantage", 1),
}


# Search classes the store must answer within 3× of Tantivy's call.
PEER_TARGETS = {key: ("advantage", 1 / 3) for key in
                ("search_common", "search_rare", "search_multi", "search_chinese")}


def query_rows(results):
    rows = []
    for m in results:
        target = QUERY_TARGETS.get(m["key"])
        if target is None and m["key"].startswith("trace_search_"):
            target = ("advantage", 1)
        rows.append(Row(m["label"], m["store"], m["sqlite"], target=target,
                        note=m["unavailable"] or "", tantivy=m.get("tantivy"),
                        peer_target=PEER_TARGETS.get(m["key"]) if m.get("tantivy") else None))
    return rows


def table(rows):
    head = ["Measurement", "Store median", "Store p99", "SQLite median", "SQLite p99",
            "vs SQLite", "Tantivy median", "Tantivy p99", "vs Tantivy", "Target", "Met"]
    rule = "|" + "|".join(["---"] + ["---:"] * 8 + ["---"] * 2) + "|"
    lines = ["| " + " | ".join(head) + " |", rule]
    lines += ["| " + " | ".join(r.cells()) + " |" for r in rows]
    return "\n".join(lines)


# ---- the store's own rows ------------------------------------------------------

def _fmt(value, unit):
    if value is None:
        return NA
    if unit == "ms":
        return fmt_ms(value)
    if unit == "s":
        return f"{value / 1e9:,.1f}"
    return f"{value:,.1f}" if value < 100 else f"{value:,.0f}"


def own_row(label, value, unit, versus=None, versus_label="", bound=None):
    """One row: the store's value, what it is compared with, the ratio
    (value over that; lower is better) and an upper bound on the ratio, or
    on the value itself when `bound` is ("value", x)."""
    ratio = value / versus if value is not None and versus else None
    target = met = ""
    if bound is not None:
        kind, limit = bound
        if kind == "ratio":
            target, got = f"≤ {limit:g}×", ratio
        else:
            shown = f"{limit / 1e6:,.0f} ms" if unit == "ms" else f"{limit:,.0f} {unit}"
            target, got = f"≤ {shown}", value / limit if value is not None else None
            limit = 1.0
        met = NA if got is None else ("yes" if got <= limit else "no")
    compared = f"{versus_label} {_fmt(versus, unit)}" if versus_label else ""
    return [f"{label} ({unit})", _fmt(value, unit), compared,
            NA if ratio is None else f"{ratio:.2f}×", target, met]


def own_rows(ingest, persist, opens, spans):
    large = spans >= 1_000_000
    store = ingest["store"]
    rows = []
    rss = {p["share"]: p for p in store.get("rss", [])}
    for share in (0.25, 0.5, 1.0):
        point = rss.get(share)
        if point is None:
            continue
        label = f"RSS of the loading process after {share:.0%} of the batches " \
                f"({point['events'] // 2:,} spans)"
        if share == 1.0 and 0.25 in rss:
            rows.append(own_row(label, point["rss_mib"], "MiB", rss[0.25]["rss_mib"],
                                "after 25%", ("ratio", 1.2)))
        else:
            rows.append(own_row(label, point["rss_mib"], "MiB"))
    rows.append(own_row("Peak RSS of the loading process, wire", store.get("peak_rss_mib"),
                        "MiB", bound=("value", 1024) if large else None))
    rows.append(own_row("flush() + close() after the load", store.get("close_ns"), "ms",
                        bound=("value", 1e9) if large else None))
    every = persist.get("flush_every", {})
    label = f"Load with flush() after every {every.get('every', '?')}th batch, " \
            "its ingest and flush calls"
    if every.get("stopped_after_batches"):
        label += (f" (stopped at its time budget after {every['stopped_after_batches']:,} of "
                  f"{every['batches_total']:,} batches; compared over those batches)")
    rows.append(own_row(label, every.get("load_ns"), "s", every.get("plain_load_ns"),
                        "load without flushes", ("ratio", 1.2)))
    flush = every.get("flush")
    if flush:
        rows.append(own_row(f"One flush() during that load, median of {flush['n']}",
                            flush["median"], "ms"))
        rows.append(own_row("One flush() during that load, slowest", flush["p99"], "ms"))
    clean = (opens["store"].get("both") or {}).get("median")
    for key, label in (("crash_open", "first"), ("crash_reopen", "second")):
        run = persist.get(key, {})
        both = run["open_ns"] + run["first_search_ns"] if "first_search_ns" in run else None
        share = persist.get("crash_load", {}).get("flushed_share", 0.9)
        rows.append(own_row(f"Restart after a crash (flush after {share:.0%} of the batches, "
                            f"no close): open + first search, {label} process", both, "ms",
                            clean, "after a clean close",
                            ("value", 2e9) if large and key == "crash_open" else None))
    return rows


def disk_rows(ingest):
    kinds = ingest.get("store_kinds_mib")
    if not kinds:
        return []
    whole = sum(kinds.values())
    rows = [own_row(f"Store files: {kind}", size, "MiB", whole, "of the directory")
            for kind, size in kinds.items()]
    read_models = sum(kinds[k] for k in disk.READ_MODELS)
    rows.append(own_row("Read-model files together (" + ", ".join(disk.READ_MODELS) + ")",
                        read_models, "MiB", kinds["segments"], "segments", ("ratio", 1.0)))
    peer = ingest["disk_mib"].get("tantivy")
    if peer:
        rows.append(own_row("Text index files", kinds["text"], "MiB", peer, "Tantivy's index",
                            ("ratio", 1.5)))
        rows.append(own_row("Whole store directory", whole, "MiB", peer, "Tantivy's index"))
    return rows


def own_table(rows):
    head = ["Measurement", "Store", "Compared with", "Ratio", "Target", "Met"]
    lines = ["| " + " | ".join(head) + " |", "|---|---:|---|---:|---|---|"]
    lines += ["| " + " | ".join(r) + " |" for r in rows]
    return "\n".join(lines)


def checks_section(results, recall, ingest, persist, spans):
    lines = ["| Check | Result |", "|---|---|"]
    peer = ingest.get("tantivy", {})
    if "docs" in peer:
        lines.append(f"| Tantivy documents (one per span) | {peer['docs']:,} of {spans:,} |")
    for key, which in (("crash_open", "first"), ("crash_reopen", "second")):
        run = persist.get(key, {})
        if "hits" in run:
            lines.append(f"| Restart after a crash, {which} process: hits of the first search "
                         f"| {run['hits']} |")
    for m in results:
        if m["compared"]:
            lines.append(f"| {m['label']}: answers agree | {m['agree']} of {m['compared']} |")
        if "top10_overlap" in m:
            lines.append(f"| {m['label']}: mean top-10 overlap with FTS5 | "
                         f"{m['top10_overlap']:.0%} |")
        if "tantivy_overlap" in m:
            lines.append(f"| {m['label']}: mean top-10 overlap with Tantivy | "
                         f"{m['tantivy_overlap']:.0%} |")
    out = "\n".join(lines)
    if recall:
        systems = [("store", "Store"), ("sqlite", "FTS5")]
        if any(e.get("tantivy") is not None for e in recall):
            systems.append(("tantivy", "Tantivy"))
        rec = ["| Chinese word | Spans written | "
               + " | ".join(f"{n} found | {n} recall" for _, n in systems) + " |",
               "|---|---:|" + "---:|" * (2 * len(systems))]
        tot = {"written": 0, **{k: 0 for k, _ in systems}}
        for e in recall:
            pct = (lambda n: NA if n is None else f"{n / max(1, e['written']):.1%}")
            rec.append(f"| {e['word']} | {e['written']:,} | " + " | ".join(
                f"{fmt_num(e.get(k))} | {pct(e.get(k))}" for k, _ in systems) + " |")
            for k in tot:
                tot[k] = None if tot[k] is None or e.get(k) is None else tot[k] + e[k]
        share = (lambda n: NA if n is None else f"{n / max(1, tot['written']):.1%}")
        rec.append(f"| all | {tot['written']:,} | " + " | ".join(
            f"{fmt_num(tot[k])} | {share(tot[k])}" for k, _ in systems) + " |")
        out += ("\n\nChinese recall (every span the generator wrote the word into):\n\n"
                + "\n".join(rec))
    return out


def render(header, ingest, persist, opens, results, recall, spans):
    rows = ingest_rows(ingest) + open_rows(opens, spans) + query_rows(results)
    own = own_rows(ingest, persist, opens, spans) + disk_rows(ingest)
    parts = [header, "", table(rows), "", "### The store's own rows", "",
             "Memory while loading, persist and restart costs, and data on disk by kind of "
             "file (classified by path: " + kinds_note() + "). Ratio: the store's figure "
             "over the one it is compared with (lower is better).", "", own_table(own), "",
             "### Checks", "", checks_section(results, recall, ingest, persist, spans), ""]
    return "\n".join(parts)


def kinds_note():
    return "; ".join(f"{kind}: " + ", ".join(p.replace("*", "…") + ("" if p.startswith("*")
                                                                    else "…") for p in pats)
                     for kind, _, pats in disk.KINDS) + "; other: the rest"
