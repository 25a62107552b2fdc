#!/usr/bin/env bash
# pip_with_progress.sh PYTHON LOG PIP-ARGUMENTS...
# Runs pip verbosely into LOG and shows only its progress lines: each package
# it collects or installs, and each step of a build ("[7/21] Building CXX
# object ..."), so that minutes of work do not look hung. On failure the end
# of the log is shown.
set -uo pipefail
python=$1
log=$2
shift 2
mkdir -p "$(dirname "$log")"
"$python" -m pip -v "$@" 2>&1 | tee "$log" |
    grep --line-buffered -E '^ *(\[[0-9]+/[0-9]+\] |(Collecting|Installing collected|Successfully installed|Successfully built) )'
status=${PIPESTATUS[0]}
if ((status)); then
    echo "pip failed (exit $status); the end of $log:" >&2
    tail -n 40 "$log" >&2
fi
exit "$status"
