import collections

import numpy as np
import pytest

from tarnex import Tensor

GRID_VALUES = np.arange(12.0).reshape(3, 4)
CAST_FAILURE = (
    "Unable to cast Python instance of type {} to C++ type '?' "
    "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)"
)

Pair = collections.namedtuple("Pair", "row col")


@pytest.mark.parametrize(
    "key, expected",
    [
        (1, GRID_VALUES[1:2]),
        (-1, GRID_VALUES[2:3]),
        (-3, GRID_VALUES[0:1]),
        (True, GRID_VALUES[1:2]),
        (np.int64(2), GRID_VALUES[2:3]),
        (slice(0, 2), GRID_VALUES[0:2]),
        (slice(None, None, -1), GRID_VALUES[::-1]),
        (slice(None, None, 2), GRID_VALUES[::2]),
        (slice(-2, None), GRID_VALUES[-2:]),
        ((slice(None), 1), GRID_VALUES[:, 1:2]),
        ((1, slice(None)), GRID_VALUES[1:2]),
        ((1,), GRID_VALUES[1:2]),
        ((slice(1, 3), slice(2, 4)), GRID_VALUES[1:3, 2:4]),
        ((slice(-2, None), 3), GRID_VALUES[-2:, 3:4]),
        ((slice(None), slice(None, None, -1)), GRID_VALUES[:, ::-1]),
        ((slice(None, None, -2), slice(3, 0, -2)), GRID_VALUES[::-2, 3:0:-2]),
        ((slice(-1, -4, -1), slice(1, 3)), GRID_VALUES[::-1, 1:3]),
        ((slice(-100, 100), slice(1, 100, 3)), GRID_VALUES[:, 1::3]),
        ((2, slice(None, None, -1)), GRID_VALUES[2:3, ::-1]),
        ((np.int32(0), slice(1, 2)), GRID_VALUES[0:1, 1:2]),
    ],
)
def test_row_and_slice_keys_select_blocks(grid, key, expected):
    result = grid[key]
    assert isinstance(result, Tensor)
    np.testing.assert_array_equal(np.asarray(result), expected)


@pytest.mark.parametrize(
    "key, expected",
    [((1, 2), 6.0), ((0, 0), 0.0), ((2, 3), 11.0), (Pair(2, 1), 9.0), ((True, np.int64(3)), 7.0)],
)
def test_integer_pairs_read_single_elements(grid, key, expected):
    value = grid[key]
    assert type(value) is float
    assert value == expected


@pytest.mark.parametrize(
    "key",
    [
        slice(5, None),
        slice(2, 1),
        slice(2**31, 2**40),
        (slice(None), slice(3, 3)),
        (slice(0, 0), 1),
        (slice(None, None, -1), slice(0, 3, -1)),
    ],
)
def test_empty_selections_are_unrecorded_0x0_tensors(grid, key):
    result = grid[key]
    assert np.asarray(result).shape == (0, 0)
    result.backward()
    assert not grid.grad.any()


@pytest.mark.parametrize("key", [3, -4, 100, -2**31])
def test_row_keys_outside_the_tensor_are_rejected(grid, key):
    with pytest.raises(IndexError) as error:
        grid[key]
    assert str(error.value) == "Tensor row index out of range."


def test_every_row_key_fails_on_an_empty_tensor():
    with pytest.raises(IndexError, match="^Tensor row index out of range.$"):
        Tensor([])[0]


@pytest.mark.parametrize(
    "key",
    [
        (2, -1),
        (-1, 0),
        (3, 0),
        (0, 4),
        (2**31, 0),
        (0, -2**40),
        (2**63 - 1, 0),
        (5, slice(0, 2)),
        (slice(0, 2), 7),
        (-1, slice(None)),
        (slice(None), -1),
        (5,),
        (-1,),
    ],
)
def test_integer_items_outside_the_tensor_are_rejected_without_wrapping(grid, key):
    with pytest.raises(IndexError) as error:
        grid[key]
    assert str(error.value) == "Tensor index out of range."


def test_every_element_key_fails_on_an_empty_tensor():
    with pytest.raises(IndexError, match="^Tensor index out of range.$"):
        Tensor([])[0, 0]


@pytest.mark.parametrize("key", [(0, 1, 2), ("a", "b", "c"), (slice(None),) * 3])
def test_more_than_two_items_are_rejected_before_conversion(grid, key):
    with pytest.raises(IndexError) as error:
        grid[key]
    assert str(error.value) == "Tensor slicing supports at most 2 dimensions."


def test_empty_tuple_raises_the_interpreters_index_error(grid):
    with pytest.raises(IndexError, match="tuple index out of range"):
        grid[()]


@pytest.mark.parametrize(
    "key, type_text",
    [
        (1.0, "<class 'float'>"),
        (None, "<class 'NoneType'>"),
        (..., "<class 'ellipsis'>"),
        ("1", "<class 'str'>"),
        ([0, 1], "<class 'list'>"),
        (np.float64(1.0), "<class 'numpy.float64'>"),
        (2**31, "<class 'int'>"),
        ((0, 1.5), "<class 'float'>"),
        ((None, slice(None)), "<class 'NoneType'>"),
        ((2**63, 0), "<class 'int'>"),
    ],
)
def test_unconvertible_integer_items_raise_the_cast_failure(grid, key, type_text):
    with pytest.raises(RuntimeError) as error:
        grid[key]
    assert str(error.value) == CAST_FAILURE.format(type_text)


@pytest.mark.parametrize(
    "key, error_type",
    [
        (slice(None, None, 0), ValueError),
        ((slice(None), slice(None, None, 0)), ValueError),
        (slice(0.5, 2), TypeError),
        ((1, slice("a", None)), TypeError),
    ],
)
def test_unusable_slices_raise_the_interpreters_error(grid, key, error_type):
    with pytest.raises(error_type):
        grid[key]


def test_items_are_converted_in_order(grid):
    # The row item fails first, so the column item's zero step is never seen.
    with pytest.raises(RuntimeError, match="^Unable to cast"):
        grid[None, ::0]


def test_iteration_yields_rows_and_stops_at_the_end(grid):
    rows = list(grid)
    assert len(rows) == 3
    for index, row in enumerate(rows):
        np.testing.assert_array_equal(np.asarray(row), GRID_VALUES[index : index + 1])


def test_length_and_item_assignment_are_not_supported(grid):
    with pytest.raises(TypeError):
        len(grid)
    with pytest.raises(TypeError):
        grid[0] = Tensor([[0.0, 0.0, 0.0, 0.0]])


def test_reading_leaves_the_tensor_unchanged(grid):
    grid[1:3, ::-1]
    grid[0]
    grid[2, 3]
    np.testing.assert_array_equal(np.asarray(grid), GRID_VALUES)


# Large selections are gathered in parts that may start and end inside a row:
# rows wider than a part, and a single column, included.
@pytest.mark.parametrize(
    "shape, key",
    [
        ((400, 300), (slice(None, None, -3), slice(7, None, 2))),
        ((400, 300), (slice(1, None, 2), slice(None, None, -1))),
        ((400, 300), (slice(10, 200),)),
        ((2, 40_000), (slice(None), slice(None, None, -1))),
        ((40_000, 3), (slice(None, None, -1), slice(1, 2))),
    ],
)
def test_large_selections_match_numpy(shape, key):
    values = np.random.default_rng(7).normal(size=shape)
    np.testing.assert_array_equal(np.asarray(Tensor(values)[key]), values[key])


def test_row_and_slice_results_are_recorded(grid):
    grid[1].backward()
    grid[:, 1].backward()
    expected = np.zeros((3, 4))
    expected[1] += 1.0
    expected[:, 1] += 1.0
    np.testing.assert_array_equal(grid.grad, expected)


@pytest.mark.parametrize(
    "key",
    [
        slice(None, None, 2**62),
        slice(None, None, -(2**62)),
        slice(-(2**70), 2**70, 2**70),
        slice(2**70, -(2**70), -(2**70)),
        (slice(None), slice(None, None, -(2**63))),
        slice(-1, -(2**63), -1),
    ],
)
def test_extreme_slice_bounds_and_steps_select_and_scatter_like_numpy(grid, key):
    result = grid[key]
    np.testing.assert_array_equal(np.asarray(result), GRID_VALUES[key])
    result.backward()
    expected = np.zeros((3, 4))
    expected[key] += 1.0
    np.testing.assert_array_equal(grid.grad, expected)
