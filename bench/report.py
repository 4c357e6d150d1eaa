"""The Markdown report of a benchmark run.

One table row per measurement: the store's and SQLite's median and 99th
percentile, the store's advantage (how many times better the store is:
SQLite's time over the store's, or the store's rate over SQLite's), and the
performance target where the project set one. Below it, the agreement checks
and the Chinese recall figures.
"""

NA = "n/a"


def fmt_ms(ns):
    if ns is None:
        return NA
    ms = ns / 1e6
    return f"{ms:,.3f}" if ms < 10 else f"{ms:,.1f}" if ms < 1000 else f"{ms:,.0f}"


def fmt_num(value):
    return NA if value is None else f"{value:,.0f}"


class Row:
    """One table row; `better` is "lower" (times, memory) or "higher" (rates)."""

    def __init__(self, label, store, sqlite, unit="ms", better="lower", target=None, note=""):
        self.label, self.store, self.sqlite = label, store, sqlite
        self.unit, self.better, self.target, self.note = unit, better, target, note

    def _cell(self, stats, which):
        if not stats or stats.get(which) is None:
            return NA if which == "median" or not stats else "–"
        return fmt_ms(stats[which]) if self.unit == "ms" else fmt_num(stats[which])

    def advantage(self):
        if not self.store or not self.sqlite:
            return None
        a, b = self.store["median"], self.sqlite["median"]
        if not a or not b:
            return None
        return b / a if self.better == "lower" else a / b

    def cells(self):
        adv = self.advantage()
        target, met = "", ""
        if self.target is not None:
            kind, value = self.target
            if kind == "advantage":
                target = f"≥ {value:g}×"
                met = NA if adv is None else ("yes" if adv >= value else "no")
            else:  # an absolute bound on the store's median, in ms
                target = f"< {value:,.0f} ms"
                ok = self.store and self.store.get("median") is not None
                met = ("yes" if self.store["median"] / 1e6 < value else "no") if ok else NA
        label = f"{self.label} ({self.unit})" if self.unit else self.label
        if self.note:
            label += f" — n/a: {self.note} is not in this build"
        return [label, self._cell(self.store, "median"), self._cell(self.store, "p99"),
                self._cell(self.sqlite, "median"), self._cell(self.sqlite, "p99"),
                NA if adv is None else f"{adv:.2f}×", target, met]


def single(value):
    return None if value is None else {"median": value, "p99": None}


def ingest_rows(ingest):
    rows = []
    store, otlp, lite = ingest["store"], ingest["otlp"], ingest["sqlite"]

    def rate(result):
        return single(result.get("events_per_s"))

    rows.append(Row("Ingest, wire batches of 1,000 events, durable per batch", rate(store),
                    rate(lite), "events/s", "higher", ("advantage", 5)))
    rows.append(Row("Ingest batch latency, wire", store.get("batch"), lite.get("batch")))
    rows.append(Row("Ingest, OTLP/JSON exports of ~500 spans", rate(otlp), rate(lite),
                    "events/s", "higher", note=otlp.get("unavailable", "")))
    rows.append(Row("Ingest batch latency, OTLP/JSON", otlp.get("batch"), lite.get("batch")))
    rows.append(Row("Peak RSS of the loading process, wire", single(store.get("peak_rss_mib")),
                    single(lite.get("peak_rss_mib")), "MiB"))
    rows.append(Row("Final flush and close after the load", single(store.get("close_ns")),
                    single(lite.get("close_ns"))))
    rows.append(Row("Data on disk", single(ingest["disk_mib"]["store"]),
                    single(ingest["disk_mib"]["sqlite"]), "MiB"))
    return rows


def open_rows(opens, large):
    bound = ("absolute_ms", 2000) if large else None
    return [
        Row("Open of the whole data set", opens["store"].get("open"), opens["sqlite"].get("open")),
        Row("First search after open", opens["store"].get("first"), opens["sqlite"].get("first"),
            note=opens["store"].get("unavailable", "")),
        Row("Open plus first search", opens["store"].get("both"), opens["sqlite"].get("both"),
            target=bound),
        Row("Close after that one search", opens["store"].get("close"),
            opens["sqlite"].get("close")),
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


def query_rows(results):
    rows = []
    for m in results:
        target = QUERY_TARGETS.get(m["key"])
        if target is None and m["key"].startswith("trace_search_"):
            target = ("advantage", 1)
        rows.append(Row(m["label"], m["store"], m["sqlite"], target=target,
                        note=m["unavailable"] or ""))
    return rows


def table(rows):
    head = ["Measurement", "Store median", "Store p99", "SQLite median", "SQLite p99",
            "Store advantage", "Target", "Met"]
    rule = "|" + "|".join(["---"] + ["---:"] * 5 + ["---"] * 2) + "|"
    lines = ["| " + " | ".join(head) + " |", rule]
    lines += ["| " + " | ".join(r.cells()) + " |" for r in rows]
    return "\n".join(lines)


def checks_section(results, recall):
    lines = ["| Check | Result |", "|---|---|"]
    for m in results:
        if m["compared"]:
            lines.append(f"| {m['label']}: answers agree | {m['agree']} of {m['compared']} |")
        if "top10_overlap" in m:
            lines.append(f"| {m['label']}: mean top-10 overlap with FTS5 | "
                         f"{m['top10_overlap']:.0%} |")
    out = "\n".join(lines)
    if recall:
        rec = ["| Chinese word | Spans written | Store found | Store recall | FTS5 found "
               "| FTS5 recall |", "|---|---:|---:|---:|---:|---:|"]
        tot = {"written": 0, "store": 0, "sqlite": 0}
        for e in recall:
            pct = (lambda n: NA if n is None else f"{n / max(1, e['written']):.1%}")
            rec.append(f"| {e['word']} | {e['written']:,} | {fmt_num(e['store'])} | "
                       f"{pct(e['store'])} | {e['sqlite']:,} | {pct(e['sqlite'])} |")
            for k in tot:
                tot[k] = None if tot[k] is None or e[k] is None else tot[k] + e[k]
        share = (lambda n: NA if n is None else f"{n / max(1, tot['written']):.1%}")
        rec.append(f"| all | {tot['written']:,} | {fmt_num(tot['store'])} | "
                   f"{share(tot['store'])} | {fmt_num(tot['sqlite'])} | {share(tot['sqlite'])} |")
        out += ("\n\nChinese recall (every span the generator wrote the word into):\n\n"
                + "\n".join(rec))
    return out


def render(header, ingest, opens, results, recall, large):
    rows = ingest_rows(ingest) + open_rows(opens, large) + query_rows(results)
    parts = [header, "", table(rows), "", "### Checks", "", checks_section(results, recall), ""]
    return "\n".join(parts)
