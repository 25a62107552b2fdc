#!/usr/bin/env bash
# pip_with_progress.sh PYTHON LOG PIP-ARGUMENTS...
# Runs pip verbosely into LOG and shows only its progress lines: each package
# it collects or installs, and each step of a build ("[7/21] Building CXX
# object ..."). When none has come for 15 s (one large file compiling on a
# loaded machine) it says that pip is still at work, so that minutes of work
# never look hung. On failure the end of the log is shown.
set -uo pipefail
python=$1
log=$2
shift 2
mkdir -p "$(dirname "$log")"
progress='^ *(\[[0-9]+/[0-9]+\] |(Collecting|Installing collected|Successfully installed|Successfully built) )'

show_progress() {
    local started=$SECONDS last_shown=$SECONDS line status
    while :; do
        IFS= read -r -t 1 line
        status=$?
        if ((status == 0)); then
            if [[ $line =~ $progress ]]; then
                printf '%s\n' "$line"
                last_shown=$SECONDS
            fi
        elif ((status <= 128)); then
            return # the end of pip's output; above 128 the read only timed out
        fi
        if ((SECONDS - last_shown >= 15)); then
            echo "  pip: still at work ($((SECONDS - started)) s)"
            last_shown=$SECONDS
        fi
    done
}

"$python" -m pip -v "$@" 2>&1 | tee "$log" | show_progress
status=${PIPESTATUS[0]}
if ((status)); then
    echo "pip failed (exit $status); the end of $log:" >&2
    tail -n 40 "$log" >&2
fi
exit "$status"
