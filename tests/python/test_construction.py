import numpy as np
import pytest

from tarnex import Tensor


@pytest.mark.parametrize(
    "rows",
    [[], [[]], [[], [1.0, 2.0]], ()],
    ids=["no-rows", "one-empty-row", "empty-first-row-hides-the-rest", "empty-tuple"],
)
def test_empty_input_gives_a_0x0_tensor(rows):
    tensor = Tensor(rows)
    assert np.asarray(tensor).shape == (0, 0)
    assert tensor.grad.shape == (0, 0)


@pytest.mark.parametrize(
    "rows",
    [[[1.0, 2.0], [3.0]], [[1.0], [2.0, 3.0]], [[1.0, 2.0], [3.0, 4.0], []]],
)
def test_rows_of_unequal_length_are_rejected(rows):
    with pytest.raises(RuntimeError) as error:
        Tensor(rows)
    assert str(error.value) == "All rows in tensor data must have the same number of columns."


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[1.0, 2.0, 3.0]], [[1.0, 2.0, 3.0]]),
        ([[1.0], [2.0]], [[1.0], [2.0]]),
        ([[1, 2], [3, 4]], [[1.0, 2.0], [3.0, 4.0]]),
        (((1, 2.5), (True, -4)), [[1.0, 2.5], [1.0, -4.0]]),
        ([range(3), range(3, 6)], [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        ((row for row in [[7.0, 8.0]]), [[7.0, 8.0]]),
        ([[np.float32(0.5), np.int64(3)]], [[0.5, 3.0]]),
        ([[1e308, -0.0]], [[1e308, -0.0]]),
    ],
    ids=["one-row", "one-column", "ints", "tuples-and-bool", "ranges", "generator", "numpy-scalars", "extremes"],
)
def test_nested_sequences_become_rows(rows, expected):
    tensor = Tensor(rows)
    values = np.asarray(tensor)
    np.testing.assert_array_equal(values, expected)
    assert values.dtype == np.float64
    np.testing.assert_array_equal(tensor.grad, np.zeros_like(values))


def test_large_tensor_keeps_every_value_in_place():
    values = np.arange(300 * 257, dtype=np.float64).reshape(300, 257)
    np.testing.assert_array_equal(np.asarray(Tensor(values.tolist())), values)


@pytest.mark.parametrize("argument", ["ab", b"ab", [["a", "b"]], [[1.0, [2.0]]], object()])
def test_arguments_fitting_neither_constructor_raise_type_error(argument):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        Tensor(argument)
