"""Eight threads each make and drop 1 MiB results, twice over, in a fresh
process: `burst.py tarnex|numpy` prints the resident MiB kept afterwards."""

import os
import sys
import threading

import numpy as np
from tarnex import Tensor

make = Tensor if sys.argv[1] == "tarnex" else np.array


def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def make_and_drop(seed):
    x = np.random.default_rng(seed).standard_normal((362, 362))  # 1 MiB
    held = []
    for _ in range(200):
        held.append(make(x) + make(x))
        del held[:-4]


before = resident_mib()
for _ in range(2):  # the first round's freed arrays raise glibc's mmap threshold for the second
    threads = [threading.Thread(target=make_and_drop, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
print(resident_mib() - before)
