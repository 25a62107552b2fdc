"""Gradients are made only when a backward pass reaches them: until then a
tensor holds its values alone and its gradient reads as zeros. Nothing of
this may show from Python except in memory."""

import numpy as np
import pytest

from tarnex import Evaluator, Tensor


@pytest.fixture
def operands():
    return Tensor([[1.0, 2.0], [3.0, 4.0]]), Tensor([[0.5, -1.0], [2.0, 0.25]])


FORWARD = {
    "+": lambda a, b: a + b,
    "*": lambda a, b: a * b,
    "scalar": lambda a, b: 3.0 * a,
    "matmul": lambda a, b: a.matmul(b),
    "sum": lambda a, b: a.sum(),
    "row": lambda a, b: a[1],
    "slice": lambda a, b: a[:, ::-1],
}


@pytest.mark.parametrize("op", FORWARD)
def test_an_untouched_gradient_reads_as_zeros_of_the_values_shape(operands, op):
    result = FORWARD[op](*operands)
    values = np.asarray(result)
    for tensor in (*operands, result):
        assert np.array_equal(tensor.grad, np.zeros_like(np.asarray(tensor)))
    assert "grad" not in repr(result)
    assert np.array_equal(np.asarray(result), values)


def test_backward_makes_each_gradient_it_reaches_and_accumulates_across_passes(operands):
    a, b = operands
    unreached = a + b
    for passes in (1, 2):
        (a * b).sum().backward()
        assert np.array_equal(a.grad, passes * np.asarray(b))
        assert np.array_equal(b.grad, passes * np.asarray(a))
    assert np.array_equal(unreached.grad, np.zeros((2, 2)))
    assert "grad=" in repr(a) and "grad=" not in repr(unreached)


# The seed and what sum hands back are one value everywhere, and a gradient
# that only receives such values stays unwritten until read. A second pass
# passes on the intermediate gradients the first left: `scaled` and b receive
# 1 + 2, a receives -3 * (1 + 3).
@pytest.mark.parametrize("passes, received, a_received", [(1, 1.0, -3.0), (2, 3.0, -12.0)])
def test_gradients_of_one_value_read_as_that_value_and_accumulate(operands, passes, received, a_received):
    a, b = operands
    scaled = a * -3.0
    total = (scaled + b).sum()
    for _ in range(passes):
        total.backward()
    assert np.array_equal(total.grad, [[1.0]])
    assert np.array_equal(scaled.grad, np.full((2, 2), received))
    assert np.array_equal(a.grad, np.full((2, 2), a_received))
    assert "grad=" in repr(b) and np.array_equal(b.grad, np.full((2, 2), received))
    # A product reads its gradient as a block, written out from the one value.
    (a.matmul(b) * 2.0).sum().backward()
    assert np.array_equal(a.grad, a_received + 2.0 * np.ones((2, 2)) @ np.asarray(b).T)


def test_results_released_before_their_gradient_was_made_still_pass_it_on():
    def gradient_of_a(keep):
        a = Tensor([[1.0, 2.0], [3.0, 4.0]])
        b = Tensor([[0.5, -1.0], [2.0, 0.25]])
        product = a * b
        inner = (product - a) / b
        total = inner.matmul(a).sum()
        if not keep:
            # No Python object is left for the intermediate results.
            del product, inner
        total.backward()
        return a.grad

    assert np.array_equal(gradient_of_a(keep=False), gradient_of_a(keep=True))
    assert gradient_of_a(keep=False).any()


def test_the_evaluator_and_recording_off_leave_gradients_unmade(operands):
    a, b = operands
    evaluator = Evaluator()
    evaluator.set_grad_enabled(False)
    try:
        result = evaluator.evaluate("*", a, b)
    finally:
        evaluator.set_grad_enabled(True)
    result.backward()
    assert np.array_equal(result.grad, np.ones((2, 2)))
    assert np.array_equal(a.grad, np.zeros((2, 2)))


# Under an address-space limit the product's values fit but not its gradient
# as well: the forward pass succeeds, and backward fails before any rule has
# run, leaving every gradient as it was.
GRADIENTS_THAT_CANNOT_FIT = """
import resource, time
import numpy as np
from tarnex import Tensor

n, depth = 8000, 300
a = Tensor(np.full((n, depth), 0.5))
b = Tensor(np.full((depth, n), 2.0))
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
product_bytes = n * n * 8
resource.setrlimit(resource.RLIMIT_AS, (used + {blocks} * product_bytes + product_bytes // 3, resource.RLIM_INFINITY))
start = time.perf_counter()
total = {forward}.sum()
forward_took = time.perf_counter() - start
start = time.perf_counter()
try:
    total.backward()
    print("backward ran")
except MemoryError:
    failed_after = time.perf_counter() - start
    print("MemoryError", "at once" if failed_after < forward_took else f"after {{failed_after:.2f}} s")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print("untouched", not a.grad.any() and not b.grad.any() and not total.grad.any())
"""


# Each forward pass with the number of product-sized blocks its values hold.
@pytest.mark.parametrize("forward, blocks", [("a.matmul(b)", 1), ("(a.matmul(b) * 2.0)", 2)])
def test_backward_that_cannot_fit_its_gradients_fails_at_once_and_changes_nothing(child_python, forward, blocks):
    code = GRADIENTS_THAT_CANNOT_FIT.format(forward=forward, blocks=blocks)
    child = child_python.run("-c", code, timeout=300)
    assert child.stdout.splitlines() == ["MemoryError at once", "untouched True"]
