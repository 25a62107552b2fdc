#!/usr/bin/env bash
# Sanitizer job: builds the module and the C++ tests a second time with
# AddressSanitizer and UndefinedBehaviorSanitizer (gcc's runtimes), runs the
# C++ tests and the Python test suite against that build, and fails on
# any report, leaks included. It first proves that it can fail at all: the
# deliberately faulty canaries under tests/sanitizer must be caught.
# Arguments are passed on to pytest (for example a subset of the tests).
source "$(dirname "$0")/lib.sh"
set_up --test

asan_runtime=$(g++ -print-file-name=libasan.so)
# The runtime intercepts C++ throws only if libstdc++ is loaded when it starts.
cxx_runtime=$(g++ -print-file-name=libstdc++.so)
[[ -f $asan_runtime && -f $cxx_runtime ]] ||
    fail "g++ lacks its AddressSanitizer or C++ runtime (libasan.so, libstdc++.so)"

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
    -Dpybind11_DIR="$(.venv/bin/python -m pybind11 --cmakedir)" 2>&1 | heartbeat '^[^-]'
with_heartbeat .venv/bin/cmake --build "$build"
# The installed layout (module and stubs side by side) is what the tests import.
.venv/bin/cmake --install "$build" --prefix "$build/site" >/dev/null

# allocator_may_return_null: an impossible size must reach tarnex as a failed
# allocation (MemoryError), as it does without the sanitizer.
# intercept_tls_get_addr=0: the runtime takes any dynamic TLS block that starts
# 16 bytes past a page boundary for glibc 2.19's layout and reads its bounds
# from what is in fact the heap chunk's header; the leak checker then scans
# from a bogus address and crashes at exit ("Tracer caught signal 11"). The
# thread-local blocks of tarnex (48 bytes) and hypothesis (72) are such small
# heap chunks, and where they land depends on the environment. Without the
# interception the checker still reaches them through each thread's DTV.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:halt_on_error=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:intercept_tls_get_addr=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/sanitizer/lsan_suppressions.txt:print_suppressions=0"
# The interpreter is not instrumented: the runtime must be loaded before it,
# and Python's own small-object allocator must hand every block to malloc so
# that the runtime sees it.
# Products run in parts on tarnex's helper threads, as in use: those threads
# are under test too.
python_env=(env LD_PRELOAD="$asan_runtime $cxx_runtime" PYTHONMALLOC=malloc PYTHONPATH="$PWD/$build/site")
stage_site "$build/site" "${python_env[@]}" .venv/bin/python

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
    say "caught the deliberate fault in '$*' ($report)"
}

expect_caught "heap-buffer-overflow" "$build/tarnex_sanitizer_canary" heap-read
expect_caught "signed integer overflow" "$build/tarnex_sanitizer_canary" signed-overflow
expect_caught "heap-buffer-overflow" "${python_env[@]}" .venv/bin/python tests/sanitizer/python_heap_read.py

# The leak checker must survive tarnex's 48-byte thread-local block wherever
# the heap puts it. Each further short variable (V0=1, V1=1, ...) moves that
# block by one 64-byte chunk, so 64 runs put it at every place a page allows;
# with the interception on, exactly one of them crashes.
moved_env=()
for moved in $(seq 0 63); do
    if ! output=$("${python_env[@]}" "${moved_env[@]}" .venv/bin/python -c "import tarnex; tarnex.Tensor([[1.0]])" 2>&1); then
        echo "sanitize: the leak checker failed with tarnex's thread-locals moved by $moved chunks:" >&2
        echo "$output" >&2
        exit 1
    fi
    moved_env+=("V$moved=1")
    ((moved % 16 != 15)) || say "the leak checker survived the block moved by up to $moved chunks"
done

with_heartbeat .venv/bin/ctest --test-dir "$build" --output-on-failure
# Packaging and type-checking tests run pip, compilers and mypy, none of which
# touch the instrumented module; under the preloaded runtime they only add time
# and processes for the leak checker to stop. A failed assertion shows the
# whole output of a child process, so that a report in it can be read.
run_pytest "${python_env[@]}" .venv/bin/python -m pytest -p no:cacheprovider \
    -o verbosity_assertions=2 \
    --ignore=tests/python/test_packaging.py \
    --ignore=tests/python/test_stubs.py "$@"
say "no sanitizer reports"
