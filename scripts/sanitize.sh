#!/usr/bin/env bash
# Sanitizer job: builds the module and the C++ tests a second time with
# AddressSanitizer and UndefinedBehaviorSanitizer (gcc's runtimes), runs the
# C++ tests and the Python test suite against that build, and fails on
# any report, leaks included. It first proves that it can fail at all: the
# deliberately faulty canaries under tests/sanitizer must be caught.
# Arguments are passed on to pytest (for example a subset of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

asan_runtime=$(g++ -print-file-name=libasan.so)
# The runtime intercepts C++ throws only if libstdc++ is loaded when it starts.
cxx_runtime=$(g++ -print-file-name=libstdc++.so)
if [[ ! -f $asan_runtime || ! -f $cxx_runtime ]]; then
    echo "sanitize: g++ lacks its AddressSanitizer or C++ runtime (libasan.so, libstdc++.so)" >&2
    exit 1
fi

build=build/sanitize
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# -O1 -g: readable reports. NDEBUG stays, as in the release build: without it
# pybind11 words its conversion errors differently from what users see.
.venv/bin/cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER=g++ \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g -DNDEBUG" \
    -DCMAKE_CXX_FLAGS="$sanitizers" \
    -DCMAKE_EXE_LINKER_FLAGS="$sanitizers" \
    -DCMAKE_MODULE_LINKER_FLAGS="$sanitizers" \
    -DTARNEX_BUILD_TESTS=ON -DTARNEX_WERROR=ON -DTARNEX_SANITIZER_CANARY=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" \
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" >/dev/null
.venv/bin/cmake --build "$build"
# The installed layout (module and stubs side by side) is what the tests import.
.venv/bin/cmake --install "$build" --prefix "$build/site" >/dev/null
# The module finds the BLAS in its package beside itself, as in site-packages.
blas_package=$(.venv/bin/python -c 'import os, scipy_openblas32; print(os.path.dirname(scipy_openblas32.__file__))')
ln -sfn "$blas_package" "$build/site/scipy_openblas32"

# allocator_may_return_null: an impossible size must reach tarnex as a failed
# allocation (MemoryError), as it does without the sanitizer.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan_suppressions.txt:print_suppressions=0"
# The interpreter is not instrumented: the runtime must be loaded before it,
# and Python's own small-object allocator must hand every block to malloc so
# that the runtime sees it.
# The BLAS keeps its default thread pool (one thread per core), as in use: the
# products on those threads are under test too.
python_env=(env LD_PRELOAD="$asan_runtime $cxx_runtime" PYTHONMALLOC=malloc PYTHONPATH="$PWD/$build/site")

# expect_caught REPORT COMMAND...: COMMAND must fail with REPORT in its output.
expect_caught() {
    local report=$1
    shift
    local output
    if output=$("$@" 2>&1); then
        echo "sanitize: the deliberate fault in '$*' was not caught" >&2
        exit 1
    fi
    if ! grep -q "$report" <<<"$output"; then
        echo "sanitize: '$*' failed without the expected '$report' report:" >&2
        echo "$output" >&2
        exit 1
    fi
    echo "sanitize: caught the deliberate fault in '$*' ($report)"
}

expect_caught "heap-buffer-overflow" "$build/tarnex_sanitizer_canary" heap-read
expect_caught "signed integer overflow" "$build/tarnex_sanitizer_canary" signed-overflow
expect_caught "heap-buffer-overflow" "${python_env[@]}" .venv/bin/python tests/sanitizer/python_heap_read.py

# rerun_if_leak_checker_crashed COMMAND...: runs COMMAND, and once more if it
# failed with LeakSanitizer's own crash in its output: the checker's
# stop-the-world tracer now and then faults at some process's exit ("Tracer
# caught signal 11", then "LeakSanitizer has encountered a fatal error"). That
# is a fault of the tool, not a report, and it strikes at random on shared
# machines. A leak report or any other failure fails the job at once, and a
# real fault that came with such a crash fails the second run.
rerun_if_leak_checker_crashed() {
    local log
    log=$(mktemp)
    if "$@" 2>&1 | tee "$log"; then
        rm -f "$log"
        return 0
    fi
    if ! grep -q "LeakSanitizer has encountered a fatal error" "$log"; then
        rm -f "$log"
        return 1
    fi
    rm -f "$log"
    echo "sanitize: LeakSanitizer itself crashed at a process's exit; running '$*' once more" >&2
    "$@"
}

"${python_env[@]}" .venv/bin/python -c \
    "import sys, tarnex; sys.exit(not tarnex.__file__.startswith('$PWD/$build/site/'))" ||
    { echo "sanitize: the instrumented module is not the one Python imports" >&2; exit 1; }

rerun_if_leak_checker_crashed .venv/bin/ctest --test-dir "$build" --output-on-failure
# Packaging and type-checking tests run pip, compilers and mypy, none of which
# touch the instrumented module; under the preloaded runtime they only add time
# and processes for the leak checker to stop. A failed assertion shows the
# whole output of a child process, so that the checker's crash can be told.
rerun_if_leak_checker_crashed "${python_env[@]}" .venv/bin/python -m pytest -p no:cacheprovider \
    -o verbosity_assertions=2 \
    --ignore=tests/python/test_packaging.py \
    --ignore=tests/python/test_stubs.py "$@"
echo "sanitize: no sanitizer reports"
