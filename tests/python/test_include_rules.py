"""The include-rule check (scripts/check_include_rules.py): it passes on
this tree and fails on copies of it that break a rule, a route reaching an
engine object or a segment-store header directly or through another
header, or a lower layer including engine/ or api/."""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "check_include_rules.py")


def run_check(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True, timeout=120)


def not_source(folder, names):
    return [n for n in names if os.path.isfile(os.path.join(folder, n)) and not n.endswith((".h", ".cc"))]


@pytest.fixture(scope="module")
def source_copy(tmp_path_factory):
    """The sources of this tree (headers and .cc files only)."""
    dest = tmp_path_factory.mktemp("tree")
    for top in ("util", "core", "json", "query", "wal", "memtable", "manifest", "segstore", "text", "sidecars",
                "vector", "metadata", "process_lock", "console", "ingest", "engine", "api"):
        shutil.copytree(os.path.join(ROOT, top), dest / top, ignore=not_source)
    return dest


def test_this_tree_keeps_the_rules():
    got = run_check(ROOT)
    assert got.returncode == 0, got.stdout + got.stderr


@pytest.mark.parametrize(
    "file, include, reported",
    [
        ("api/handlers/metrics_route.cc", "engine/coordinator.h", "engine/coordinator.h"),
        ("api/routes.h", "segstore/segment_store.h", "segstore/segment_store.h"),
        ("api/handlers/ingest_routes.cc", "engine/span_reader.h", "engine/span_reader.h"),
        # Reached through an interface header every route includes.
        ("engine/span_access.h", "engine/read_models.h", "engine/read_models.h"),
        ("wal/wal.h", "api/routes.h", "wal/wal.h includes api/routes.h"),
        ("util/result.h", "engine/coordinator.h", "util/result.h includes engine/coordinator.h"),
    ],
)
def test_a_broken_rule_fails_the_check(source_copy, file, include, reported):
    path = source_copy / file
    original = path.read_text()
    try:
        path.write_text(original + f'\n#include "{include}"\n')
        got = run_check(str(source_copy))
        assert got.returncode == 1, got.stdout
        assert reported in got.stdout
    finally:
        path.write_text(original)
    assert run_check(str(source_copy)).returncode == 0
