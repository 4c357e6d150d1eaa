"""Timing, percentiles and the store's route calls for the benchmark.

A measurement is a list of samples (nanoseconds, or a rate); it is reported
as its median and its 99th percentile (nearest rank). A route of the store
that does not exist in the installed build answers 404 with the router's own
"not found" envelope; `route` turns that answer into `RouteUnavailable` so the
harness can report the measurement as n/a instead of failing.
"""

import json
import math
import resource
import statistics
import time

ROUTER_MISS = 'status=404 body={"error":"not found"}'


class RouteUnavailable(Exception):
    """The installed store has no handler for this route."""


def route(db, method, path, body="", name=None):
    """Calls one route; raises RouteUnavailable when the route does not exist.

    `name` is the route's pattern for messages (default: the path)."""
    try:
        return db.route_json(method, path, body)
    except RuntimeError as err:
        if ROUTER_MISS in str(err):
            raise RouteUnavailable(f"{method} {name or path.split('?')[0]}") from None
        raise


def route_json(db, method, path, body="", name=None):
    return json.loads(route(db, method, path, body, name))


def now_ns():
    return time.perf_counter_ns()


def timed(fn, *args):
    """(result, elapsed ns) of one call."""
    start = time.perf_counter_ns()
    result = fn(*args)
    return result, time.perf_counter_ns() - start


def percentile(samples, q):
    """Nearest-rank percentile of a non-empty list."""
    ordered = sorted(samples)
    rank = max(1, math.ceil(q / 100.0 * len(ordered)))
    return ordered[rank - 1]


def summary(samples):
    """{"n", "median", "p99"} of the samples, or None when there are none."""
    if not samples:
        return None
    return {"n": len(samples), "median": statistics.median(samples),
            "p99": percentile(samples, 99)}


def peak_rss_mib():
    """Peak resident set size of this process so far, in MiB."""
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def current_rss_mib():
    """Resident set size of this process now, in MiB (Linux)."""
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return None


def query_variant(text, k):
    """The k-th spelling of a query that tokenizes identically.

    The store caches plain searches by their exact text; prefixing a repeated
    query with k blanks keeps every measured search a computed one, as a
    stream of distinct user queries would be. Both tokenizers skip blanks, so
    the answers do not change.
    """
    return " " * k + text
