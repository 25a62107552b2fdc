"""Every value and gradient has the same bits whatever the number of threads:
work is split by size, never by thread count. The same computations run in two
interpreters, one held to one thread by OMP_NUM_THREADS, one with a thread per
CPU, and their bytes are compared."""

import concurrent.futures
import functools
import math
import os
import platform

import numpy as np
import pytest

from tarnex import Tensor

# Each case on both sides of the size from which its work is shared: loops of
# 16,384 elements (100 x 100 is below, 200 x 200 above), packed products
# (5 x 5 x 5 stays with Eigen) cut into parts of the result or slices of a
# long depth, and the chunked sum, of ordinary and of hostile data.
COMPUTATIONS = r"""
import hashlib, sys
import numpy as np
from tarnex import Tensor

rng = np.random.default_rng(7)
digest = hashlib.sha256()

def record(*tensors):
    for t in tensors:
        digest.update(np.asarray(t).tobytes())
        digest.update(t.grad.tobytes())

for n in (100, 200):
    a, b = Tensor(rng.standard_normal((n, n))), Tensor(rng.standard_normal((n, n)) + 3.0)
    results = [a + b, a - b, a * b, a / b, a * 0.7, a * a, a + a, a[1:, ::2], a[::-1, 3:]]
    for r in results:
        (r * r).sum().backward()
    record(a, b, *results)

products = [(5, 5, 5), (64, 64, 64), (300, 257, 301), (10, 3000, 12), (1797, 10, 64), (512, 512, 512)]
# The benchmark's sizes and training shapes, the transposed pattern of a tall batch's weight gradient included.
products += [(n, n, n) for n in (128, 256, 1024, 2048)]
products += [(1797, 64, 10), (128, 48, 32), (4096, 256, 256), (64, 16384, 32), (16384, 64, 32), (32, 16384, 64)]
for rows, depth, cols in products:
    a = Tensor(rng.standard_normal((rows, depth)))
    b = Tensor(rng.standard_normal((depth, cols)))
    p = a.matmul(b)
    r = p - Tensor(rng.standard_normal((rows, cols)))
    (r * r).sum().backward()
    record(a, b, p, r)

for size in (1000, 1 << 20):
    t = Tensor(rng.standard_normal((1, size)) * 1e3)
    s = t.sum()
    s.backward()
    record(t, s)

# Sums whose rounding errors are large and carried between chunks, and one made NaN by infinities.
large = rng.uniform(-1e10, 1e10, 1 << 19)
for values in (np.concatenate([[1.0], np.full(1 << 20, 1e-16)]), np.concatenate([[1e16], np.ones(40_000)]),
               np.concatenate([large, rng.random(1 << 19), -large * (1 + 1e-16 * rng.standard_normal(1 << 19))]),
               np.where(np.arange(1 << 18) % 5000 == 7, np.inf, -1.0) * np.sign(np.arange(1 << 18) - 70_000)):
    record(Tensor(values.reshape(1, -1)).sum())
print(digest.hexdigest())
"""


def digest_with(child_python, threads: str | None) -> str:
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if threads is not None:
        env["OMP_NUM_THREADS"] = threads
    return child_python.run("-c", COMPUTATIONS, env=env, timeout=300).stdout.strip()


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs at least two CPUs to compare thread counts")
def test_values_and_gradients_have_the_same_bits_on_any_number_of_threads(child_python):
    counts = sorted({"1", "2", "7"} - {str(n) for n in range(len(os.sched_getaffinity(0)), 8)})
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        digests = dict(zip(counts + ["all"], pool.map(functools.partial(digest_with, child_python), counts + [None])))
    assert len(set(digests.values())) == 1, digests


# A program that changes its floating-point mode once tarnex's helpers are
# running: flush-to-zero and denormals-are-zero set through glibc's fesetenv
# (what torch.set_flush_denormal does), the rounding direction through
# fesetround. Elementwise results must equal NumPy's, made on this thread in
# the same mode, and everything else must have the bits it has on one thread.
FLOAT_MODE_COMPUTATIONS = r"""
import ctypes, hashlib, sys
import numpy as np
from tarnex import Tensor

rounding, flush = int(sys.argv[1]), sys.argv[2] == "flush"
rng = np.random.default_rng(11)
shape = (2000, 2000)
operands = {
    "products that come out subnormal": (rng.random(shape) * 1e-300, rng.random(shape) * 1e-10),
    "subnormal operands": (rng.random(shape) * 1e-310, rng.random(shape) * 1e-310),
    "ordinary values": (rng.standard_normal(shape), rng.standard_normal(shape) + 3.0),
}
tensors = {name: (Tensor(a), Tensor(b)) for name, (a, b) in operands.items()}
depth = rng.standard_normal((512, 512))
(tensors["ordinary values"][0] * tensors["ordinary values"][1]).sum()  # the helpers are running

libc = ctypes.CDLL(None)
if flush:
    environment = (ctypes.c_uint32 * 8)()  # glibc's x86-64 fenv_t: 28 bytes of x87 state, then MXCSR
    libc.fegetenv(environment)
    environment[7] |= 0x8040
    assert libc.fesetenv(environment) == 0
    assert (np.full(1, 1e-310) * 1.0).view(np.uint64)[0] == 0, "flush-to-zero not in force"
assert libc.fesetround(rounding) == 0

digest = hashlib.sha256()
for name, (a, b) in operands.items():
    ta, tb = tensors[name]
    for symbol, ours, numpys in (("*", ta * tb, a * b), ("/", ta / tb, a / b), ("+", ta + tb, a + b),
                                 ("-", ta - tb, a - b), ("* 0.7", ta * 0.7, a * 0.7)):
        ours = np.asarray(ours)
        if ours.tobytes() != numpys.tobytes():
            sys.exit(f"{name} {symbol}: {(ours.view(np.uint64) != numpys.view(np.uint64)).sum()} elements differ")
    loss = (ta * tb - ta / tb).sum()
    loss.backward()
    for t in (loss, ta, tb):
        digest.update(np.asarray(t).tobytes())
        digest.update(t.grad.tobytes())
m = Tensor(depth)
p = m.matmul(m)
(p * p).sum().backward()
digest.update(np.asarray(p).tobytes())
digest.update(m.grad.tobytes())
print(digest.hexdigest())
"""

FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO = 0x000, 0x400, 0x800, 0xC00


@pytest.mark.skipif(platform.machine() != "x86_64" or platform.libc_ver()[0] != "glibc",
                    reason="the mode is set through glibc's x86-64 floating-point environment")
@pytest.mark.parametrize(
    "rounding, flush",
    [(FE_TONEAREST, "flush"), (FE_UPWARD, "keep"), (FE_DOWNWARD, "keep"), (FE_TOWARDZERO, "flush")],
    ids=["flush-to-zero", "upward", "downward", "toward-zero-and-flush-to-zero"],
)
def test_every_thread_computes_in_the_callers_floating_point_mode(child_python, rounding, flush):
    digests = []
    for threads in ("1", None):
        env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
        if threads is not None:
            env["OMP_NUM_THREADS"] = threads
        child = child_python.run("-c", FLOAT_MODE_COMPUTATIONS, rounding, flush, env=env, timeout=300,
                                 label=f"OMP_NUM_THREADS={threads}")
        digests.append(child.stdout.strip())
    assert digests[0] == digests[1]


def test_sum_is_closer_to_the_exact_sum_than_a_running_sum(rng):
    values = rng.standard_normal(1 << 20) * 1e3 + 1e6
    exact = math.fsum(values)
    running = 0.0
    for v in values.tolist():
        running += v
    chunked = Tensor(values.reshape(1, -1)).sum()[0, 0]
    assert abs(chunked - exact) < abs(running - exact)
    np.testing.assert_allclose(chunked, exact, rtol=1e-14)


@pytest.mark.parametrize("size", [3, 5000])
def test_sum_of_negative_zeros_is_negative_zero(size):
    total = Tensor(np.full((1, size), -0.0)).sum()[0, 0]
    assert total == 0.0 and math.copysign(1.0, total) == -1.0
