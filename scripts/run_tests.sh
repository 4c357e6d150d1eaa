#!/usr/bin/env bash
# Runs every test: the C++ unit tests through ctest, then the Python tests on
# the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-tests -j"$(nproc)"
ctest --test-dir build-tests --output-on-failure -j"$(nproc)"
python3 -m pip install --quiet .
cd tests/python && python3 -m pytest -q
