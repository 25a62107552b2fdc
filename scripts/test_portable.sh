#!/usr/bin/env bash
# test_portable.sh [PYTEST-ARGUMENTS...]
# The Python test suite against the portable release's module instead of the
# development build: the release in build/portable (scripts/build_portable_wheel.sh
# builds it there unless it already holds the release of these sources, as it
# does after the packaging tests), its wheel unpacked into build/portable/site
# as site-packages would hold it, and that folder first on the import path.
# The packaging tests are left out: they check the release itself.
source "$(dirname "$0")/lib.sh"
set_up --test
out=build/portable
bash scripts/build_portable_wheel.sh "$out"

site=$out/site
rm -rf "$site"
.venv/bin/python -m zipfile -e "$(ls "$out"/repaired/tarnex-*.whl)" "$site"
stage_site "$site" .venv/bin/python
say "Python tests against $site"
run_pytest env PYTHONPATH="$PWD/$site" .venv/bin/python -m pytest --ignore=tests/python/test_packaging.py "$@"
