#!/usr/bin/env bash
# Prepares a fresh machine: the system packages that the package index cannot
# give (a C++ compiler, GoogleTest for the C++ tests), a Python 3.13 virtual
# environment in .venv, and tarnex installed into it with its test extras.
# Everything else, Eigen included, comes from the package index by the
# versions in pyproject.toml. Safe to re-run; a second run with nothing
# changed only checks and returns.
set -euo pipefail
cd "$(dirname "$0")/.."

system_packages=(g++ libgtest-dev)

install_missing_system_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        echo "setup: installing ${missing[*]}"
        local sudo=""
        [[ $(id -u) -eq 0 ]] || sudo="sudo"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

is_python313() {
    "$1" -c 'import sys, sysconfig; assert sys.version_info[:2] == (3, 13); assert sysconfig.get_config_h_filename()' \
        >/dev/null 2>&1
}

find_python313() {
    local candidates=()
    command -v python3.13 >/dev/null 2>&1 && candidates+=("$(command -v python3.13)")
    candidates+=(/usr/bin/python3.13 /usr/local/bin/python3.13)
    local pyenv_root="${PYENV_ROOT:-$HOME/.pyenv}"
    # Newest pyenv 3.13 build first.
    while IFS= read -r dir; do
        candidates+=("$dir/bin/python3.13")
    done < <(ls -d "$pyenv_root"/versions/3.13* 2>/dev/null | sort -rV)
    for candidate in "${candidates[@]}"; do
        if [[ -x "$candidate" ]] && is_python313 "$candidate"; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

install_missing_system_packages "${system_packages[@]}"

if ! python=$(find_python313); then
    # Debian 13 ships Python 3.13; older releases do not.
    if apt-cache show python3.13-dev >/dev/null 2>&1; then
        install_missing_system_packages python3.13 python3.13-dev python3.13-venv
        python=$(find_python313) || true
    fi
    if [[ -z "${python:-}" ]]; then
        echo "setup: no Python 3.13 with its development headers was found (looked on PATH, in /usr/bin," \
             "/usr/local/bin and pyenv's versions/3.13*); install python3.13 and python3.13-dev, or a pyenv 3.13 build." >&2
        exit 1
    fi
fi

if [[ ! -x .venv/bin/python ]] || ! is_python313 .venv/bin/python; then
    echo "setup: creating .venv with $python"
    rm -rf .venv
    "$python" -m venv .venv
fi

# Rebuild only when a source or build file changed since the last install.
stamp=.venv/tarnex-build.stamp
fingerprint=$(bash scripts/source_fingerprint.sh)
if [[ -f $stamp && $(cat "$stamp") == "$fingerprint" ]]; then
    exit 0
fi

# Build tools and run-time dependencies, at the versions pyproject.toml gives.
mapfile -t build_requirements < <(.venv/bin/python scripts/build_requirements.py)
echo "setup: installing build tools into .venv"
.venv/bin/python -m pip install -q --upgrade pip
bash scripts/pip_with_progress.sh .venv/bin/python build/pip-tools.log install "${build_requirements[@]}"
# The C++ tests are built with the module, in the same folder (build/dev), so
# that the library sources are compiled once for both; warnings are errors
# there, as in CI.
echo "setup: building tarnex and its C++ tests, and installing tarnex and its test tools into .venv"
bash scripts/pip_with_progress.sh .venv/bin/python build/pip-install.log install --no-build-isolation \
    --config-settings cmake.define.TARNEX_BUILD_TESTS=ON --config-settings cmake.define.TARNEX_WERROR=ON ".[test]"
echo "$fingerprint" >"$stamp"
