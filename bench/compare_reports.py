"""Compares the store's medians of bench/run.py reports of two builds.

    python bench/compare_reports.py --before b1.md b2.md b3.md --after a1.md a2.md a3.md

Run pairs alternately (before, after, before, ...) on an idle machine. For
every row the reports share, prints the median of the store's medians per
build, their ratio, and whether the row was more than 10% worse in every pair
(rates, "/s" rows, are worse when lower; everything else when higher).
"""

import argparse
import statistics


def store_medians(path):
    """Row name -> the store's median, from every table of one report."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.startswith("| ") or line.startswith(("| Measurement", "| Row")):
                continue
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) < 2:
                continue
            try:
                out.setdefault(cells[0], float(cells[1].replace(",", "")))
            except ValueError:
                pass
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--before", nargs="+", required=True)
    ap.add_argument("--after", nargs="+", required=True)
    ap.add_argument("--threshold", type=float, default=1.10)
    args = ap.parse_args()
    if len(args.before) != len(args.after):
        ap.error("give as many reports after as before: they are compared in pairs")
    pairs = [(store_medians(b), store_medians(a)) for b, a in zip(args.before, args.after)]
    names = [n for n in pairs[0][0] if all(n in b and n in a for b, a in pairs)]
    print("| Row | before (median) | after (median) | after / before | worse in every pair |")
    print("|---|---:|---:|---:|---|")
    for name in names:
        higher_is_better = "/s" in name

        def worse(b, a):
            if b == 0 or a == 0:
                return False
            return (b / a if higher_is_better else a / b) > args.threshold

        before = [p[0][name] for p in pairs]
        after = [p[1][name] for p in pairs]
        mb, ma = statistics.median(before), statistics.median(after)
        ratio = f"{ma / mb:.2f}" if mb else "n/a"
        flag = "worse" if all(worse(b, a) for b, a in zip(before, after)) else ""
        print(f"| {name} | {mb:,.3f} | {ma:,.3f} | {ratio} | {flag} |")


if __name__ == "__main__":
    main()
