"""Large products are shared over tarnex's helper threads: they must survive
fork and work beside NumPy's own BLAS pool. Each case runs in its own
interpreter under a timeout, so a pool that deadlocks fails the test instead
of stalling the suite."""

import pytest

# 300 x 300 is far above the size where products are split over threads.
FORK_AFTER_PRODUCTS = """
import os, sys
import numpy as np
from tarnex import Tensor

def products_are_right():
    a, b = Tensor(np.ones((300, 300))), Tensor(np.full((300, 300), 2.0))
    c = a.matmul(b)
    (c * c).sum().backward()
    return c[0, 0] == 600.0 and a.grad[0, 0] == 300 * 2 * 600.0 * 2.0 and (np.ones((300, 300)) @ b)[0, 0] == 600.0

if sys.argv[1] == "pool running":
    assert products_are_right()
pid = os.fork()
if pid == 0:
    os._exit(0 if products_are_right() else 1)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
assert products_are_right()
"""

# Two threads of the interpreter take turns with the library's products and NumPy's.
PRODUCTS_IN_THREADS = """
import threading
import numpy as np
from tarnex import Tensor

x = np.random.default_rng(0).standard_normal((200, 200))
expected = x @ x
failures = []

def work():
    for _ in range(20):
        t = Tensor(x)
        if not np.allclose(np.asarray(t.matmul(t)), expected, rtol=1e-12, atol=1e-10):
            failures.append("tarnex")
        if not np.array_equal(x @ x, expected):
            failures.append("numpy")

threads = [threading.Thread(target=work) for _ in range(2)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert not failures, failures
"""


@pytest.mark.parametrize("before_fork", ["pool running", "pool not started"])
def test_products_work_in_a_forked_child_and_in_the_parent_after_it(child_python, before_fork):
    child_python.run("-c", FORK_AFTER_PRODUCTS, before_fork, timeout=120)


def test_products_from_two_threads_beside_numpy_products(child_python):
    child_python.run("-c", PRODUCTS_IN_THREADS, timeout=120)
