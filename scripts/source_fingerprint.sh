#!/usr/bin/env bash
# Prints a hash of everything the built module depends on, so that set-up
# scripts can skip a rebuild when nothing changed.
set -euo pipefail
cd "$(dirname "$0")/.."
cat pyproject.toml CMakeLists.txt $(find core eval python python_base -type f | sort) | sha256sum | cut -d' ' -f1
