#!/usr/bin/env bash
# Runs the whole test suite: the C++ tests through ctest, then the Python tests through pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build/cpp-tests
.venv/bin/cmake -S . -B "$build" -G Ninja -DTARNEX_BUILD_TESTS=ON -DTARNEX_WERROR=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
.venv/bin/cmake --build "$build"
.venv/bin/ctest --test-dir "$build" --output-on-failure
.venv/bin/python -m pytest "$@"
