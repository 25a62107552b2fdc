#!/usr/bin/env bash
# setup.sh [--test]
# Prepares a fresh machine to build and run tarnex: a C++ compiler (the system
# package that the package index cannot give), a Python 3.13 virtual
# environment in .venv, and tarnex built and installed into it with what
# building and running it need, at the versions in pyproject.toml (Eigen
# included). --test adds what the tests need: GoogleTest (a system package)
# and the test and release tooling of the `test` extra. Safe to re-run; a
# second run with nothing changed only checks and returns.
source "$(dirname "$0")/lib.sh"

case "${1:-}" in
    "") with_tests=false ;;
    --test) with_tests=true ;;
    *) fail "usage: setup.sh [--test]" ;;
esac
system_packages=(g++)
$with_tests && system_packages+=(libgtest-dev)

install_missing_system_packages() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if ((${#missing[@]})); then
        say "installing ${missing[*]}"
        local sudo=""
        [[ $(id -u) -eq 0 ]] || sudo="sudo"
        $sudo apt-get update -qq
        # apt-get's errors and warnings are shown, with a line while it works.
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" 2>&1 | heartbeat '^[EW]:'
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
    say "creating .venv with $python"
    rm -rf .venv
    with_heartbeat "$python" -m venv .venv
fi

# build/dev is configured for .venv's Python. Anything else there (a build
# folder given to another environment's pip by hand, one deleted or moved) is
# cleared and rebuilt: the stamp alone would not notice.
dev_build_is_ours() {
    grep -qxF "Python_EXECUTABLE:PATH=$(pwd -P)/.venv/bin/python" build/dev/CMakeCache.txt 2>/dev/null
}
if [[ -e build/dev ]] && ! dev_build_is_ours; then
    say "build/dev is not the development build of .venv; building it again"
    rm -rf build/dev .venv/tarnex-build.stamp
fi

# Rebuild only when a source or build file changed since the last install.
if ! up_to_date .venv/tarnex-build.stamp "$(fingerprint)" || ! dev_build_is_ours; then
    mapfile -t build_requirements < <(requirements .venv/bin/python build)
    say "installing build tools into .venv"
    pip_with_progress .venv/bin/python build/pip-upgrade.log install --upgrade pip
    pip_with_progress .venv/bin/python build/pip-tools.log install "${build_requirements[@]}"
    # Warnings are errors, as in CI. The module is built in build/dev, where
    # scripts/test.sh adds the C++ tests, so the library is compiled once for both.
    say "building tarnex and installing it into .venv"
    pip_with_progress .venv/bin/python build/pip-install.log install --no-build-isolation \
        --config-settings build-dir=build/dev --config-settings cmake.define.TARNEX_WERROR=ON .
    record .venv/tarnex-build.stamp "$(fingerprint)"
fi

if $with_tests; then
    mapfile -t test_requirements < <(requirements .venv/bin/python test)
    if ! up_to_date .venv/test-tools.stamp "${test_requirements[*]}"; then
        say "installing the test and release tooling into .venv: ${test_requirements[*]}"
        pip_with_progress .venv/bin/python build/pip-test-tools.log install "${test_requirements[@]}"
        record .venv/test-tools.stamp "${test_requirements[*]}"
    fi
fi
