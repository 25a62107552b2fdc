#!/usr/bin/env bash
# test.sh [PYTEST-ARGUMENTS...]
# The whole test suite: the C++ tests through ctest, then the Python tests
# through pytest, the packaging tests included. Its first run adds the test
# and release tooling to .venv (setup.sh --test) and builds the C++ tests
# beside the module in build/dev, so the library is compiled once for both.
source "$(dirname "$0")/lib.sh"
set_up --test

build=build/dev
say "C++ tests"
# Configure's report lines ("-- ...") are left out; anything else is shown.
grep -qx 'TARNEX_BUILD_TESTS:BOOL=ON' "$build/CMakeCache.txt" ||
    .venv/bin/cmake -S . -B "$build" -DTARNEX_BUILD_TESTS=ON 2>&1 | heartbeat '^[^-]'
with_heartbeat .venv/bin/cmake --build "$build"
with_heartbeat .venv/bin/ctest --test-dir "$build" --output-on-failure
say "Python tests"
run_pytest .venv/bin/python -m pytest "$@"
