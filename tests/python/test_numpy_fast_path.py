"""A C-ordered float64 matrix given to the nested-list constructor is copied as
one block; every array must still build exactly what its nested list builds."""

import numpy as np
import pytest

from tarnex import Tensor


def _outcome(argument):
    try:
        return "ok", np.asarray(Tensor(argument)).tobytes(), np.asarray(Tensor(argument)).shape
    except Exception as error:  # the failure itself is what is compared
        return "error", type(error), str(error)


@pytest.mark.parametrize(
    "array",
    [
        np.zeros((0, 3)),
        np.zeros((3, 0)),
        np.arange(4.0),
        np.arange(8.0).reshape(2, 2, 2),
        np.arange(6, dtype=np.float32).reshape(2, 3) / 3,
        np.arange(6, dtype=np.int64).reshape(2, 3),
        np.array([[1.0, 2.0], [3.0, 4.0]], dtype=object),
    ],
    ids=["no-rows", "no-columns", "one-dimension", "three-dimensions", "float32", "int64", "object"],
)
def test_array_outside_or_at_the_edge_of_the_block_copy_acts_like_its_nested_list(array):
    assert _outcome(array) == _outcome(array.tolist())


def test_block_copied_tensor_is_independent_and_takes_part_in_backward():
    array = np.arange(6.0).reshape(2, 3)
    tensor = Tensor(array)
    array[0, 0] = 100.0
    (tensor * tensor).sum().backward()
    assert np.array_equal(tensor.grad, 2 * np.arange(6.0).reshape(2, 3))
