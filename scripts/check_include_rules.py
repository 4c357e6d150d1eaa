#!/usr/bin/env python3
"""Checks the include rules between the layers of the source tree.

1. Route files (everything under api/: the router, its helpers and the
   handlers) reach the engine only through its narrow
   interfaces (engine/engine_access.h and what it includes): neither they
   nor any project header they include, directly or through other headers,
   may be the engine proper, one of the engine's objects or a segment-store
   header.
2. The layers below the engine (util/, core/, json/, query/, wal/,
   memtable/, manifest/) include nothing from engine/ or api/.

Prints every violation and exits 1 if there is one. `--root DIR` checks
another tree (the tests use a scratch copy).
"""

import argparse
import os
import re
import sys

ROUTE_DIRS = ("api/",)
# The engine proper and the objects it owns; route files see them only as
# interfaces (span_access.h, read_model_access.h, write_access.h,
# metadata_access.h, engine_access.h).
ENGINE_OBJECT_HEADERS = (
    "engine/coordinator.h",
    "engine/disk_follower.h",
    "engine/engine_metadata.h",
    "engine/key_blooms.h",
    "engine/live_memtable.h",
    "engine/read_models.h",
    "engine/span_reader.h",
    "engine/write_gate.h",
)
SEGMENT_STORE_PREFIX = "segstore/"
LOWER_LAYERS = ("util/", "core/", "json/", "query/", "wal/", "memtable/", "manifest/")
UPPER_LAYERS = ("engine/", "api/")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def project_includes(root, rel, cache):
    """The project headers `rel` includes directly (paths from the root)."""
    if rel not in cache:
        try:
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        found = []
        for name in INCLUDE.findall(text):
            for candidate in (name, os.path.normpath(os.path.join(os.path.dirname(rel), name))):
                if os.path.isfile(os.path.join(root, candidate)):
                    found.append(candidate.replace(os.sep, "/"))
                    break
        cache[rel] = found
    return cache[rel]


def forbidden_for_routes(header):
    return header in ENGINE_OBJECT_HEADERS or header.startswith(SEGMENT_STORE_PREFIX)


def route_violations(root, rel, cache):
    """Each forbidden header `rel` reaches, with the include chain to it."""
    out = []
    seen = {rel}
    stack = [(rel, [rel])]
    while stack:
        current, chain = stack.pop()
        for inc in project_includes(root, current, cache):
            if inc in seen:
                continue
            seen.add(inc)
            if forbidden_for_routes(inc):
                out.append(" -> ".join(chain + [inc]))
                continue  # one report per forbidden header reached
            stack.append((inc, chain + [inc]))
    return out


def source_files(root):
    for base, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for name in files:
            if name.endswith((".h", ".cc")):
                yield os.path.relpath(os.path.join(base, name), root).replace(os.sep, "/")


def check(root):
    cache = {}
    problems = []
    for rel in sorted(source_files(root)):
        if rel.startswith(ROUTE_DIRS):
            for chain in route_violations(root, rel, cache):
                problems.append(f"route file reaches an engine object or segment-store header: {chain}")
        if rel.startswith(LOWER_LAYERS):
            for inc in project_includes(root, rel, cache):
                if inc.startswith(UPPER_LAYERS):
                    problems.append(f"{rel} includes {inc}: {rel.split('/')[0]}/ must not include {inc.split('/')[0]}/")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    problems = check(os.path.abspath(args.root))
    for p in problems:
        print(p)
    if problems:
        print(f"{len(problems)} include rule violation(s)", file=sys.stderr)
        return 1
    print("include rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
