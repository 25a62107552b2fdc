import subprocess
import sys
import textwrap

import numpy as np
import pytest

from tarnex import Tensor


def numeric_gradients(forward, inputs, step=1e-6):
    """Central differences of the sum of forward's result, the quantity backward() differentiates."""

    def total(values):
        return np.asarray(forward(*[Tensor(v) for v in values])).sum()

    gradients = []
    for k, value in enumerate(inputs):
        gradient = np.zeros_like(value)
        for index in np.ndindex(value.shape):
            shifted_up = [v.copy() for v in inputs]
            shifted_down = [v.copy() for v in inputs]
            shifted_up[k][index] += step
            shifted_down[k][index] -= step
            gradient[index] = (total(shifted_up) - total(shifted_down)) / (2 * step)
        gradients.append(gradient)
    return gradients


def diamond(x):
    scaled = x * 3.0
    return (scaled + x) * scaled


GRADIENT_CASES = [
    ("add", lambda a, b: a + b, [(3, 4), (3, 4)]),
    ("sub", lambda a, b: a - b, [(3, 4), (3, 4)]),
    ("mul", lambda a, b: a * b, [(3, 4), (3, 4)]),
    ("div", lambda a, b: a / b, [(3, 4), (3, 4)]),
    ("mul-scalar", lambda a: a * -1.75, [(2, 3)]),
    ("rmul", lambda a: 0.5 * a, [(2, 3)]),
    ("matmul", lambda a, b: a.matmul(b), [(2, 3), (3, 4)]),
    ("sum", lambda a: a.sum(), [(3, 2)]),
    ("get-row", lambda a: a[1], [(3, 4)]),
    ("get-row-negative", lambda a: a[-1], [(3, 4)]),
    ("slice-rows", lambda a: a[0:2], [(3, 4)]),
    ("slice-block", lambda a: a[1:3, 1:4], [(3, 4)]),
    ("slice-column", lambda a: a[:, 2], [(3, 4)]),
    ("slice-one-row", lambda a: a[(1,)], [(3, 4)]),
    ("slice-reversed", lambda a: a[::-1], [(3, 4)]),
    ("slice-negative-steps", lambda a: a[::-2, 3:0:-2], [(4, 5)]),
    ("slice-strided", lambda a: a[::2, 1::2], [(5, 4)]),
    ("overlapping-slices", lambda a: a[0:2] + a[1:3], [(3, 4)]),
    ("x-plus-x", lambda x: x + x, [(2, 2)]),
    ("x-times-x", lambda x: x * x, [(2, 3)]),
    ("x-over-x-squared", lambda x: x / (x * x), [(2, 3)]),
    ("x-matmul-x", lambda x: x.matmul(x), [(3, 3)]),
    ("diamond", diamond, [(2, 3)]),
    ("sum-times-sum", lambda a, b: a.sum() * b.sum(), [(2, 2), (3, 1)]),
    (
        "composite",
        lambda a, b, c: (a.matmul(b)[::-1, 1:] - c) / (c * c + c),
        [(3, 2), (2, 4), (3, 3)],
    ),
    ("rows-of-a-product", lambda a, b: a.matmul(b)[0] * a.matmul(b)[-1], [(2, 3), (3, 2)]),
]


@pytest.mark.parametrize("forward, shapes", [c[1:] for c in GRADIENT_CASES], ids=[c[0] for c in GRADIENT_CASES])
def test_gradients_match_central_differences(forward, shapes, rng):
    # Values away from zero keep division well conditioned.
    inputs = [rng.uniform(0.5, 2.0, size=shape) * rng.choice([-1.0, 1.0], size=shape) for shape in shapes]
    tensors = [Tensor(v) for v in inputs]
    forward(*tensors).backward()
    for tensor, expected in zip(tensors, numeric_gradients(forward, inputs)):
        np.testing.assert_allclose(tensor.grad, expected, rtol=1e-6, atol=1e-7)


def test_repeated_passes_accumulate():
    a = Tensor([[2.0]])
    b = Tensor([[3.0]])
    y = a * b
    z = y.sum()
    z.backward()
    assert (a.grad[0, 0], b.grad[0, 0]) == (3.0, 2.0)
    z.backward()
    assert z.grad[0, 0] == 1.0
    assert y.grad[0, 0] == 2.0
    assert (a.grad[0, 0], b.grad[0, 0]) == (9.0, 6.0)


def test_a_tensor_reached_twice_collects_both_contributions():
    a = Tensor([[1.0, 2.0], [3.0, 4.0]])
    b = Tensor([[0.5, -1.0], [2.0, 0.0]])
    c = a + b
    d = c * a
    d.backward()
    np.testing.assert_array_equal(a.grad, np.asarray(c) + np.asarray(a))
    np.testing.assert_array_equal(b.grad, np.asarray(a))


def test_passes_from_different_results_add_up_in_shared_tensors():
    x = Tensor([[1.0, 2.0]])
    (x * 2.0).backward()
    (x * x).backward()
    np.testing.assert_array_equal(x.grad, [[2.0 + 2.0, 2.0 + 4.0]])


def test_pass_from_a_leaf_seeds_ones():
    leaf = Tensor([[5.0, 6.0, 7.0]])
    leaf.backward()
    np.testing.assert_array_equal(leaf.grad, np.ones((1, 3)))


def test_seed_takes_the_shape_of_a_non_scalar_result():
    a = Tensor([[1.0, 2.0], [3.0, 4.0]])
    b = Tensor([[5.0, 6.0], [7.0, 8.0]])
    (a + b).backward()
    np.testing.assert_array_equal(a.grad, np.ones((2, 2)))
    np.testing.assert_array_equal(b.grad, np.ones((2, 2)))


def test_matmul_gradients_are_row_and_column_sums():
    a = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    b = Tensor(np.ones((3, 4)))
    a.matmul(b).sum().backward()
    np.testing.assert_array_equal(a.grad, np.full((2, 3), 4.0))
    np.testing.assert_array_equal(b.grad, [[5.0] * 4, [7.0] * 4, [9.0] * 4])


def test_gradient_rules_read_the_current_operand_values():
    a = Tensor([[1.0, 2.0]])
    b = Tensor([[3.0, 4.0]])
    product = a * b
    np.asarray(b)[:] = [[10.0, 20.0]]
    product.backward()
    np.testing.assert_array_equal(a.grad, [[10.0, 20.0]])


def test_results_keep_operands_alive_after_python_drops_them():
    a = Tensor([[1.0, 2.0]])
    product = a * Tensor([[3.0, 4.0]])
    tensor = Tensor([[5.0]])
    alias = tensor
    doubled = tensor + alias
    del tensor, alias
    product.backward()
    doubled.backward()
    np.testing.assert_array_equal(a.grad, [[3.0, 4.0]])
    np.testing.assert_array_equal(np.asarray(doubled), [[10.0]])


def test_sum_of_an_empty_tensor_passes_nothing_back():
    empty = Tensor([])
    empty.sum().backward()
    assert empty.grad.shape == (0, 0)


def test_non_finite_values_propagate_without_error():
    a = Tensor([[1.0, 0.0]])
    b = Tensor([[0.0, 0.0]])
    (a / b).backward()
    assert a.grad[0, 0] == np.inf and a.grad[0, 1] == np.inf
    assert b.grad[0, 0] == -np.inf and np.isnan(b.grad[0, 1])


@pytest.mark.parametrize(
    "link",
    ["y = y * 1.0", "y = y + zero"],
)
def test_a_chain_of_a_million_operations_runs_backward_and_is_released(link):
    # A separate interpreter with the default stack: a recursive walk or a
    # recursive release would crash it rather than fail an assertion.
    script = textwrap.dedent(
        f"""
        from tarnex import Tensor
        x = Tensor([[2.0]])
        zero = Tensor([[0.0]])
        y = x
        for _ in range(1_000_000):
            {link}
        y.backward()
        print(x.grad[0, 0])
        del y
        print("released")
        """
    )
    completed = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == ["1.0", "released"]
