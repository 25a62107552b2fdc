#!/usr/bin/env bash
# Prepares .venv-bench, the benchmark's own environment: Python 3.13, tarnex,
# NumPy, PyTorch, JAX, scikit-learn (the digits data of the training section)
# and matplotlib. These stay out of .venv so the tests never depend on them; for Python 3.13 the package index offers only its large CUDA build (about
# 5.7 GB installed with its CUDA libraries; it runs on the CPU too). When PyTorch cannot be installed the
# benchmark still runs and skips its columns. Safe to re-run. pip's progress is
# shown, and its full output kept in build/bench-*.log.
source "$(dirname "$0")/../scripts/lib.sh"

# Builds .venv and finds a Python 3.13 with headers; the benchmark reuses both.
bash scripts/setup.sh
python=$(.venv/bin/python -c 'import sys; print(sys._base_executable)')

if [[ ! -x .venv-bench/bin/python ]] || ! .venv-bench/bin/python -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
    echo "bench/setup: creating .venv-bench with $python"
    rm -rf .venv-bench
    "$python" -m venv .venv-bench
fi

if ! .venv-bench/bin/python -c 'import torch' 2>/dev/null; then
    echo "bench/setup: installing PyTorch into .venv-bench (a large download: about 5.7 GB installed)"
    pip_with_progress .venv-bench/bin/python build/bench-torch.log install torch \
        || echo "bench/setup: PyTorch could not be installed; the benchmark will skip its columns" >&2
fi

# JAX's jitted steps are a column of the training section, skipped without it.
if ! .venv-bench/bin/python -c 'import jax' 2>/dev/null; then
    echo "bench/setup: installing JAX into .venv-bench"
    pip_with_progress .venv-bench/bin/python build/bench-jax.log install jax \
        || echo "bench/setup: JAX could not be installed; the benchmark will skip its columns" >&2
fi

# The training section's digits data; like PyTorch, only ever in this environment.
if ! .venv-bench/bin/python -c 'import sklearn' 2>/dev/null; then
    echo "bench/setup: installing scikit-learn into .venv-bench"
    pip_with_progress .venv-bench/bin/python build/bench-sklearn.log install scikit-learn \
        || echo "bench/setup: scikit-learn could not be installed; the digits workloads will be skipped" >&2
fi

# The size sweep's plot; like PyTorch, only ever in this environment.
if ! .venv-bench/bin/python -c 'import matplotlib' 2>/dev/null; then
    echo "bench/setup: installing matplotlib into .venv-bench"
    pip_with_progress .venv-bench/bin/python build/bench-matplotlib.log install matplotlib \
        || echo "bench/setup: matplotlib could not be installed; --plot will not work" >&2
fi

if ! command -v valgrind >/dev/null; then
    echo "bench/setup: valgrind is not installed; the benchmark will skip its instruction counts (apt-get install valgrind)"
fi

# Reinstall tarnex only after a change, as scripts/setup.sh does.
if ! up_to_date .venv-bench/tarnex-build.stamp "$(fingerprint)"; then
    echo "bench/setup: installing tarnex and NumPy into .venv-bench"
    mapfile -t build_requirements < <(requirements .venv-bench/bin/python build)
    pip_with_progress .venv-bench/bin/python build/bench-tools.log install "${build_requirements[@]}"
    # A build folder of its own: build/dev belongs to .venv's Python.
    pip_with_progress .venv-bench/bin/python build/bench-install.log install --no-build-isolation \
        --config-settings build-dir=build/bench .
    record .venv-bench/tarnex-build.stamp "$(fingerprint)"
fi
