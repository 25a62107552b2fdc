#!/usr/bin/env bash
# Runs the whole test suite: the C++ tests through ctest, then the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# setup.sh built the C++ tests beside the module; this rebuilds only a test changed since.
build=build/dev
echo "test: C++ tests"
.venv/bin/cmake --build "$build"
.venv/bin/ctest --test-dir "$build" --output-on-failure
echo "test: Python tests"
.venv/bin/python -m pytest "$@"
