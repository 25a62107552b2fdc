"""A chain of recorded elementwise ops, then backward and release, in a fresh
process so that its peak memory is its own: `chain.py tarnex|torch LENGTH`.
Prints one line of JSON: seconds of each phase and the peak in MiB."""

import json
import resource
import sys
import time

import numpy as np


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])


def reset_peak():
    # Writing 5 to clear_refs resets the peak resident size (Linux >= 4.0).
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


library, length = sys.argv[1], int(sys.argv[2])
start_values = np.full((4, 4), 0.5)
step_values = np.full((4, 4), 1.0)
if library == "tarnex":
    from tarnex import Tensor

    leaf, step = Tensor(start_values), Tensor(step_values)
else:
    import torch

    leaf = torch.tensor(start_values, requires_grad=True)
    step = torch.tensor(step_values, requires_grad=True)


def chain():
    t = leaf
    for _ in range(length // 2):
        t = t + step
        t = t * step
    return t


exact_peak = reset_peak()
before = rss_kib("VmRSS")
t0 = time.perf_counter()
result = chain()
t1 = time.perf_counter()
result.sum().backward()
t2 = time.perf_counter()
del result
t3 = time.perf_counter()
peak = rss_kib("VmHWM") if exact_peak else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"build": t1 - t0, "backward": t2 - t1, "release": t3 - t2,
                  "total": t3 - t0, "peak_mib": (peak - before) / 1024.0}))
