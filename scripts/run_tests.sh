#!/usr/bin/env bash
# Runs every test, on a fresh machine too. First installs what is missing:
# the compiler, CMake, Ninja and GoogleTest (scripts/install_build_deps.sh)
# and, with the package, its "test" extra (pytest, the OpenTelemetry SDK,
# mypy). One package build compiles the engine, the Python module and the C++
# unit tests (in build-tests/); ctest runs the C++ tests there, then pytest
# runs the Python tests against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install_build_deps.sh
# The long option name: older pip versions (Debian 12's) lack the short -C.
python3 -m pip install --quiet ".[test]" \
  --config-settings=build-dir=build-tests \
  --config-settings=cmake.define.ZR_TESTS_IN_PACKAGE_BUILD=ON \
  --config-settings=cmake.define.ZR_BUILD_TESTS=ON
ctest --test-dir build-tests --output-on-failure -j"$(nproc)" --timeout 600
cd tests/python && python3 -m pytest -q
