# Sourced by the scripts in this folder and by bench/setup.sh: the steps that
# several of them take. Sourcing it moves to the root of the tree and names the
# calling script for messages.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
script=$(basename "${BASH_SOURCE[1]}" .sh)

say() { echo "$script: $*"; }
fail() { echo "$script: $*" >&2; exit 1; }

# set_up [--test]: scripts/setup.sh, once per run. .ci/run and every script it
# calls share one set-up: the first call does it, later ones find it done
# (the test level includes the plain one).
set_up() {
    local level=${1:-plain}
    [[ ${TARNEX_SET_UP:-} == --test || ${TARNEX_SET_UP:-} == "$level" ]] && return
    bash scripts/setup.sh "$@"
    export TARNEX_SET_UP=$level
}

# fingerprint [FILE...]: a hash of everything the built module depends on, and
# of any further FILEs, so that a step can be skipped when none of it changed.
fingerprint() {
    cat pyproject.toml CMakeLists.txt $(find core eval python python_boundary -type f | sort) "$@" | sha256sum | cut -d' ' -f1
}

# up_to_date STAMP KEY: whether the step that wrote STAMP was done for KEY (a
# fingerprint, a list of requirements); record STAMP KEY after the step.
up_to_date() { [[ -f $1 && $(<"$1") == "$2" ]]; }
record() { echo "$2" >"$1"; }

# requirements PYTHON GROUP: the requirements that pyproject.toml gives for
# GROUP (build or test), one a line.
requirements() { "$1" scripts/requirements.py "$2"; }

# heartbeat [PATTERN]: passes on the lines of its input that match PATTERN
# (all by default) and, whenever none has come for 8 s (one large file
# compiling on a loaded machine), says how long the step has been at work, so
# that minutes of work never look hung.
heartbeat() {
    local pattern=${1:-} started=$SECONDS last_shown=$SECONDS line="" pending="" status
    while :; do
        IFS= read -r -t 1 line && status=0 || status=$?
        if ((status > 128)); then
            pending+=$line # a timeout keeps the part of a line read so far
        else
            line=$pending$line
            pending=""
            if [[ -n $line || $status == 0 ]] && [[ $line =~ $pattern ]]; then
                printf '%s\n' "$line"
                last_shown=$SECONDS
            fi
            ((status == 0)) || return 0 # the end of the input
        fi
        if ((SECONDS - last_shown >= 8)); then
            echo "  ... still at work ($((SECONDS - started)) s)"
            last_shown=$SECONDS
        fi
    done
}

# with_heartbeat COMMAND...: COMMAND, its errors folded into its output, and
# that through heartbeat; COMMAND's exit status (by pipefail).
with_heartbeat() { "$@" 2>&1 | heartbeat; }

# pip_with_progress PYTHON LOG PIP-ARGUMENTS...
# Runs pip verbosely into LOG and shows only its progress: each package it
# collects or installs, CMake's compiler check, and each step of a build
# ("[7/21] Building CXX object ..."). On failure the end of the log is shown.
pip_with_progress() {
    local python=$1 log=$2
    shift 2
    mkdir -p "$(dirname "$log")"
    local progress='^ *(\[[0-9]+/[0-9]+\] |(Collecting|Installing collected|Successfully installed|Successfully built) |-- The CXX compiler identification)'
    local status=0
    "$python" -m pip -v "$@" 2>&1 | tee "$log" | heartbeat "$progress" || status=$? # pip's, by pipefail
    if ((status)); then
        echo "pip failed (exit $status); the end of $log:" >&2
        tail -n 40 "$log" >&2
    fi
    return "$status"
}

# stage_site SITE PYTHON-COMMAND...: SITE holds an installed tarnex (module and
# stubs) outside .venv; this checks that PYTHON-COMMAND, with SITE first on
# the import path, imports tarnex from SITE and not from .venv.
stage_site() {
    local site
    site=$(realpath "$1")
    shift
    PYTHONPATH=$site "$@" -c "import sys, tarnex; sys.exit(not tarnex.__file__.startswith('$site/'))" ||
        fail "the tarnex that Python imports is not the one in $site"
}

# run_pytest COMMAND...: a pytest run whose exit 5 (no test collected: a wrong
# path or -k) fails with a line that says so.
run_pytest() {
    local status=0
    "$@" || status=$?
    ((status != 5)) || echo "$script: pytest collected no test" >&2
    return "$status"
}
