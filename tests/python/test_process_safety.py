"""Parallel work in processes the runtime's thread pool does not expect: a child
created by fork, and a process that cannot start more threads. Each case runs in
a child interpreter under a timeout, so a hang fails the test instead of CI."""

import concurrent.futures
import os
import resource

import pytest

# Creates the parallel runtime's threads in the parent: a large product, and a
# slice and elementwise results large enough to be split over threads.
WARM_UP = """
import numpy as np
from tarnex import Tensor

a = Tensor(np.arange(90_000.0).reshape(300, 300) / 90_000)
b = Tensor(np.ones((600, 600)))
a.matmul(a)
b[::1, ::1]
b + b

def work(_=None):
    product = a.matmul(a)
    product.sum().backward()
    elementwise = np.asarray(b * b + b * 0.5).sum()
    return float(np.asarray(product)[0, 0]) + np.asarray(b[::1, ::-1]).sum() + elementwise

expected = work()
"""

IN_FORKED_CHILD = {
    "os.fork": """
import os
pid = os.fork()
if pid == 0:
    os._exit(0 if work() == expected else 3)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
""",
    "multiprocessing fork pool": """
import multiprocessing
with multiprocessing.get_context("fork").Pool(2) as pool:
    assert pool.map(work, range(4)) == [expected] * 4
""",
}


@pytest.mark.parametrize("fork", IN_FORKED_CHILD.values(), ids=IN_FORKED_CHILD.keys())
def test_every_operation_completes_in_a_forked_child(child_python, fork):
    child_python.run("-W", "ignore", "-c", WARM_UP + fork, timeout=120)


# Thread stacks of 1 GiB and room for 256 MiB more address space: the parallel
# runtime cannot start a single thread, while the operations' own memory fits.
UNDER_ADDRESS_LIMIT = """
import resource
import numpy as np
from tarnex import Tensor

a = Tensor(np.ones((300, 300)))
b = Tensor(np.ones((600, 600)))
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
a.matmul(a).sum().backward()
print(np.asarray(a.matmul(a))[0, 0], np.asarray(b[::1, ::1]).sum(), np.asarray(b + b * 0.5).sum())
"""


def huge_thread_stacks():
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, resource.RLIM_INFINITY))


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's reservations exceed any address-space limit")
def test_operations_complete_when_no_thread_can_be_started(child_python):
    child = child_python.run("-W", "ignore", "-c", UNDER_ADDRESS_LIMIT, timeout=120, preexec_fn=huge_thread_stacks)
    assert child.stdout.split() == ["300.0", "360000.0", "540000.0"]


# A product and its backward pass with the address space limited to a few MiB
# above what the process holds (ulimit -v on a shared machine): each round
# either completes, with the bits it has without the limit, or raises
# MemoryError, and the process goes on. Run on the main thread, or on a thread
# started under the limit, whose first calls into tarnex set up its state.
UNDER_TIGHT_ADDRESS_LIMIT = """
import hashlib, resource, threading
import numpy as np
from tarnex import Tensor

x = np.random.default_rng(5).standard_normal(({n}, {n}))
outcomes = []

def rounds():
    for _ in range(2):
        try:
            a, b = Tensor(x), Tensor(x * 0.5)
            product = a.matmul(b)
            product.sum().backward()
            digest = hashlib.sha256(memoryview(product))
            digest.update(a.grad)
            digest.update(b.grad)
            outcomes.append(digest.hexdigest())
        except MemoryError:
            outcomes.append("MemoryError")
        a = b = product = None

with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + ({margin} << 20), resource.RLIM_INFINITY))
if {in_new_thread}:
    try:
        worker = threading.Thread(target=rounds)
        worker.start()
        worker.join()
    except RuntimeError:  # no room for the thread itself: Python's own refusal
        outcomes.append("MemoryError")
else:
    rounds()
print(*outcomes)
"""

TIGHT_LIMIT_CASES = [
    (n, margin, threads, in_new_thread)
    for n in (300, 1024)
    for margin in (8, 24, 64, 160)
    for threads in ("1", "2", None)
    for in_new_thread in (False, True)
]


def unlimited_digest(child_python, n):
    code = UNDER_TIGHT_ADDRESS_LIMIT.replace("resource.setrlimit", "").format(n=n, margin=0, in_new_thread=False)
    return child_python.run("-W", "ignore", "-c", code, timeout=120).stdout.split()[0]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's reservations exceed any address-space limit")
def test_products_and_backward_complete_or_raise_memory_error_under_an_address_space_limit(child_python):
    expected = {n: unlimited_digest(child_python, n) for n in (300, 1024)}

    def outcome(case):
        n, margin, threads, in_new_thread = case
        where = f"{n} x {n}, {margin} MiB of room, {threads or 'all'} threads, new thread {in_new_thread}"
        env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
        if threads is not None:
            env["OMP_NUM_THREADS"] = threads
        code = UNDER_TIGHT_ADDRESS_LIMIT.format(n=n, margin=margin, in_new_thread=in_new_thread)
        child = child_python.run("-W", "ignore", "-c", code, timeout=120, env=env, label=where)
        return n, margin, where, child.stdout.split()

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        results = list(pool.map(outcome, TIGHT_LIMIT_CASES))
    for n, margin, where, outcomes in results:
        assert set(outcomes) <= {expected[n], "MemoryError"}, where
        if margin == 160:
            assert outcomes == [expected[n]] * 2, where


# The forked child may start no process or thread at all (RLIMIT_NPROC of 0,
# which binds root only once it has given up its user id), and must still run
# every operation, large products included. The child ends itself after a
# minute rather than outlive the test when it hangs.
FORKED_CHILD_WITHOUT_THREADS = """
import os, resource, signal
pid = os.fork()
if pid == 0:
    signal.alarm(60)
    if os.geteuid() == 0:
        os.setuid(65534)
    resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
    os._exit(0 if work() == expected else 3)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
"""


def test_every_operation_completes_in_a_forked_child_that_cannot_start_threads(child_python):
    child_python.run("-W", "ignore", "-c", WARM_UP + FORKED_CHILD_WITHOUT_THREADS, timeout=120)


ON_ONE_THREAD = """
import numpy as np
from tarnex import Tensor

a = Tensor(np.ones((600, 600)))
(a * a + a * 0.5).sum().backward()
a[::1, ::-1]
a.matmul(a)
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("Threads")))
"""


def test_one_thread_setting_keeps_every_loop_and_product_on_the_calling_thread(child_python):
    child = child_python.run("-W", "ignore", "-c", ON_ONE_THREAD, timeout=120, env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert child.stdout.split() == ["1"]


# Importing tarnex starts no thread; its helpers start with the first piece of
# work large enough to share, and only as many as it uses (NumPy, which starts
# a BLAS pool of its own, is never imported here).
THREADS_STARTED = """
import os

def threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads"))

import tarnex
after_import = threads()
t = tarnex.Tensor([[1.0] * 4] * 4)
t.matmul(t).sum().backward()
after_small_work = threads()
t = tarnex.Tensor([[1.0] * 300] * 300)
t.matmul(t).sum().backward()
print(after_import, after_small_work, threads())
"""


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_threads_start_with_the_first_large_work_and_no_more_than_are_used(child_python, threads):
    env = {k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}
    if threads is not None:
        env["OMP_NUM_THREADS"] = threads
    child = child_python.run("-W", "ignore", "-c", THREADS_STARTED, timeout=120, env=env)
    used = min(len(os.sched_getaffinity(0)), int(threads or 1 << 30))
    assert child.stdout.split() == ["1", "1", str(used)]
