import textwrap

import numpy as np
import pytest

from tarnex import Tensor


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
def test_a_chain_of_a_million_operations_runs_backward_and_is_released(child_python, link):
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
    completed = child_python.run("-c", script, timeout=300)
    assert completed.stdout.split() == ["1.0", "released"]
