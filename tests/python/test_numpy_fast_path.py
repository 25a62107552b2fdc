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


def _random_values(dtype, rng):
    """Every bit pattern of the type, NaN payloads and subnormals included (bools: 0 and 1)."""
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, size=(6, 10)).astype(bool)
    raw = rng.integers(0, 256, size=6 * 10 * dtype.itemsize, dtype=np.uint8)
    values = raw.view(dtype).reshape(6, 10).copy()
    if dtype.kind == "f":
        values[0, :4] = [np.inf, -np.inf, -0.0, np.nan]
    if dtype.kind in "iu":
        values[0, 0] = np.iinfo(dtype).max  # rounds when widened to double
    return values


def _unaligned(values):
    """The same C-ordered values, one byte past an aligned address."""
    storage = np.zeros(values.nbytes + 1, dtype=np.uint8)
    copy = storage[1:].view(values.dtype).reshape(values.shape)
    copy[...] = values
    return copy


def _read_only(values):
    values = values.copy()
    values.flags.writeable = False
    return values


LAYOUTS = {
    "contiguous": lambda v: v,
    "transposed": lambda v: v.T,
    "strided": lambda v: v[::2, ::3],
    "reversed": lambda v: v[::-1, ::-1],
    "broadcast": lambda v: np.broadcast_to(v[0], (5, 10)),
    "fortran": lambda v: np.asfortranarray(v),
    "byte-swapped": lambda v: v.astype(v.dtype.newbyteorder()),
    "unaligned": lambda v: _unaligned(v),
    "read-only": lambda v: _read_only(v),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize(
    "dtype", [np.float64, np.float32, np.float16, np.longdouble, np.int64, np.int8, np.uint64, np.uint16, np.bool_]
)
def test_any_real_numeric_array_matches_its_element_by_element_conversion(dtype, layout, rng):
    array = layout(_random_values(dtype, rng))
    # A list of row arrays is converted element by element, through each element's float conversion.
    assert _outcome(array) == _outcome(list(array))


@pytest.mark.parametrize(
    "source, wrap",
    [
        (lambda: Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), lambda s: s),
        (lambda: Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]), memoryview),
        (lambda: np.arange(1.0, 7.0).reshape(3, 2).T, memoryview),
        (lambda: np.arange(1.0, 13.0).reshape(3, 4)[::-1, ::-2], memoryview),
        (lambda: _unaligned(np.arange(1.0, 7.0).reshape(2, 3)), memoryview),
    ],
    ids=["tensor", "memoryview of a tensor", "strided memoryview", "negative strides", "unaligned"],
)
def test_two_dimensional_double_buffers_are_copied(source, wrap):
    original = source()
    copy = Tensor(wrap(original))
    values = np.array(np.asarray(original))
    np.testing.assert_array_equal(np.asarray(copy), values)
    np.asarray(original)[0, 0] = 100.0
    assert np.asarray(copy)[0, 0] == values[0, 0]


class IterRaises(np.ndarray):
    def __iter__(self):
        raise ValueError("no iteration")


@pytest.mark.parametrize(
    "argument",
    [
        memoryview(np.arange(6, dtype=np.float32).reshape(2, 3)),
        memoryview(np.arange(6, dtype=">f8").reshape(2, 3)),
        memoryview(np.arange(6, dtype=np.int16).reshape(3, 2).T),
        np.arange(6.0).reshape(2, 3).view(IterRaises),
        np.arange(6, dtype=np.float32).reshape(3, 2).T.view(IterRaises),
    ],
    ids=["float32 memoryview", "big-endian memoryview", "strided int16 memoryview", "subclass raising in __iter__",
         "transposed float32 subclass"],
)
def test_other_buffers_and_array_subclasses_convert_through_numpy(argument):
    np.testing.assert_array_equal(np.asarray(Tensor(argument)), np.asarray(argument, dtype=np.float64))


IMPOSSIBLE_SIZE = """
import numpy as np
from tarnex import Tensor

huge = (10**7, 10**7)  # 800 TB: beyond any address space, whatever the overcommit policy
arrays = [
    np.broadcast_to(np.zeros(1), huge),
    np.broadcast_to(np.zeros(1, dtype=np.int8), huge),
    np.broadcast_to(np.zeros(1, dtype=object), huge),
    np.broadcast_to(np.zeros(1, dtype=complex), huge),
    np.broadcast_to(np.asmatrix(np.zeros((1, 1))), huge, subok=True),
]
for array in arrays:
    try:
        Tensor(array)
    except MemoryError:
        print("MemoryError")
"""


def test_impossible_sizes_raise_memory_error_at_once(child_python):
    # A child under a timeout: converting element by element would run for minutes.
    child = child_python.run("-c", IMPOSSIBLE_SIZE, timeout=60)
    assert child.stdout.split() == ["MemoryError"] * 5
