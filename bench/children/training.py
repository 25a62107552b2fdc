"""The training section's workloads on a given number of CPUs, in a process of
its own: `training.py CPUS REPEATS BUDGET` holds itself to the first CPUS of
the CPUs it may use (as `taskset` would; XLA's one-thread flags do not hold JAX
to one thread, the CPUs it may run on do), gives tarnex, NumPy's BLAS and
PyTorch that many threads, then times every workload, the contenders taking
turns within every round. Prints one JSON line per workload as it goes."""

import json
import os
import sys

cpus, repeats, budget = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
# Read by NumPy's BLAS and by tarnex when they load.
os.environ["OMP_NUM_THREADS"] = os.environ["OPENBLAS_NUM_THREADS"] = str(cpus)

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from harness import Settings, progress  # noqa: E402
from sections.training import measure_counted  # noqa: E402
from torch_or_none import torch  # noqa: E402

if torch:
    torch.set_num_threads(cpus)
settings = Settings(quick=False)
settings.repeats = repeats
settings.large_call_budget = budget
for row in measure_counted(cpus, settings, progress):
    print(json.dumps(row), flush=True)
