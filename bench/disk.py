"""Sizes of a store directory by kind of file.

The read models' file names change as their layout does (one file, or a
directory of parts), so files are classified by path patterns, first match
wins: anything whose path has a component naming the text index (`bm25*`,
`text*`, `postings*`) is text index, and so on. The read models are the text
index, the filter attributes, the trace rollup and the segment blooms; their
total is compared with the segments they index.
"""

import os

# (kind, is a read model, component prefixes or substrings that select it)
KINDS = (
    ("blooms", True, ("*bloom",)),
    ("text", True, ("*bm25", "text", "*postings")),
    ("filter", True, ("*filter",)),
    ("rollup", True, ("*rollup",)),
    ("segments", False, ("segments", "seg-")),
    ("wal", False, ("wal",)),
    ("metadata", False, ("manifest", "metadata", "owner", "gc.log", ".zarnith")),
)
ORDER = [kind for kind, _, _ in KINDS] + ["other"]
READ_MODELS = [kind for kind, read_model, _ in KINDS if read_model]


def _matches(component, pattern):
    if pattern.startswith("*"):
        return pattern[1:] in component
    return component.startswith(pattern)


def kind_of(relpath):
    """The kind of the file at `relpath` (relative to the store directory)."""
    components = relpath.replace(os.sep, "/").lower().split("/")
    for kind, _, patterns in KINDS:
        if any(_matches(c, p) for c in components for p in patterns):
            return kind
    return "other"


def by_kind(root):
    """{kind: bytes} for every kind in ORDER (zero where none)."""
    sizes = dict.fromkeys(ORDER, 0)
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            try:
                size = os.path.getsize(path)
            except FileNotFoundError:  # removed while walking (a reader pin)
                continue
            sizes[kind_of(os.path.relpath(path, root))] += size
    return sizes
