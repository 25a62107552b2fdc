#!/usr/bin/env bash
# test_portable.sh [PYTEST-ARGUMENTS...]
# Runs the Python test suite against the portable release's module instead of
# the development build: builds the release (scripts/build_portable_wheel.sh,
# into build/portable), unpacks its wheel into build/portable/site as
# site-packages would hold it, and puts that folder first on the import path.
# The packaging tests are left out: they build and check the release themselves.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/portable
bash scripts/build_portable_wheel.sh "$out"

site=$out/site
rm -rf "$site"
.venv/bin/python -m zipfile -e "$(ls "$out"/repaired/tarnex-*.whl)" "$site"
# The module finds the BLAS in its package beside itself, as in site-packages.
blas_package=$(.venv/bin/python -c 'import os, scipy_openblas32; print(os.path.dirname(scipy_openblas32.__file__))')
ln -sfn "$blas_package" "$site/scipy_openblas32"
PYTHONPATH=$PWD/$site .venv/bin/python -c \
    "import sys, tarnex; sys.exit(not tarnex.__file__.startswith('$PWD/$site/'))" ||
    { echo "test_portable: the release's module is not the one Python imports" >&2; exit 1; }

echo "test_portable: Python tests against $site"
PYTHONPATH=$PWD/$site .venv/bin/python -m pytest --ignore=tests/python/test_packaging.py "$@"
