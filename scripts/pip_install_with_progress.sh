#!/usr/bin/env bash
# pip_install_with_progress.sh PYTHON PIP-INSTALL-ARGUMENTS...
# Runs `pip install` verbosely into build/pip-install.log and shows only the
# build's progress lines ("[7/21] Building CXX object ..."), so a build of
# minutes does not look hung; on failure the end of the log is shown.
set -uo pipefail
python=$1
shift
mkdir -p build
log=build/pip-install.log
"$python" -m pip install -v "$@" 2>&1 | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] '
status=${PIPESTATUS[0]}
if ((status)); then
    echo "pip install failed (exit $status); the end of $log:" >&2
    tail -n 40 "$log" >&2
fi
exit "$status"
