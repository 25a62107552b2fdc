"""Products on a given number of CPUs, in a process of its own:
`products.py CPUS REPEATS BUDGET` holds itself, NumPy's BLAS and tarnex to the
first CPUS of the CPUs it may use (as `taskset` would), then times tarnex
against NumPy on each size and shape, forward and forward plus backward, the
two taking turns within every repeat. Prints one JSON line per row as it goes."""

import json
import os
import sys

cpus, repeats, budget = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
# Read by NumPy's BLAS and by tarnex when they load.
os.environ["OMP_NUM_THREADS"] = os.environ["OPENBLAS_NUM_THREADS"] = str(cpus)

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from harness import Settings, side_by_side  # noqa: E402
from tarnex import Tensor  # noqa: E402

SQUARE = [(n, n, n) for n in (128, 256, 512, 1024, 2048)]
# Training shapes: a batch through a small layer, a small layer, a wide layer
# over a long batch, and the weight gradient of a tall batch (its backward
# multiplies by the batch's transpose, a depth of 16384 for a 64 x 32 result).
TRAINING = [(1797, 64, 10), (128, 48, 32), (4096, 256, 256), (64, 16384, 32), (16384, 64, 32)]


def forward_backward(a, b):
    a.matmul(b).sum().backward()


def by_hand(x, y):
    g = np.ones((x.shape[0], y.shape[1]))
    x @ y
    g @ y.T
    x.T @ g


# NumPy's BLAS threads spin for about 0.1 s after each product; each block of
# calls starts once they have stopped, and tarnex's helpers sleep sooner.
SETTLE = 0.2

settings = Settings(quick=False)
settings.repeats = repeats
rng = np.random.default_rng(4)
for rows, depth, cols in SQUARE + TRAINING:
    x, y = rng.standard_normal((rows, depth)), rng.standard_normal((depth, cols))
    a, b = Tensor(x), Tensor(y)
    flops = 2.0 * rows * depth * cols
    forward = side_by_side({"ours": lambda: a.matmul(b), "theirs": lambda: x @ y}, settings, budget, SETTLE)
    both = side_by_side({"ours": lambda: forward_backward(a, b), "theirs": lambda: by_hand(x, y)}, settings, budget,
                        SETTLE)
    print(json.dumps({
        "cpus": cpus, "shape": [rows, depth, cols],
        "tarnex_gflops": flops / forward["ours"] / 1e9, "numpy_gflops": flops / forward["theirs"] / 1e9,
        "forward": forward["ours"] / forward["theirs"], "forward_range": forward.ratio_range("ours", "theirs"),
        "with_backward": both["ours"] / both["theirs"], "with_backward_range": both.ratio_range("ours", "theirs"),
    }), flush=True)
