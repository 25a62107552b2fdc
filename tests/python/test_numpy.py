import numpy as np
import pytest

from tarnex import Tensor


@pytest.mark.parametrize(
    "array",
    [
        np.array([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int32),
        np.array([[1, 2, 3], [4, 5, 6]], dtype=np.float32),
        np.asfortranarray([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
        np.arange(1.0, 13.0).reshape(2, 6)[:, ::2],
    ],
    ids=["float64", "int32", "float32", "fortran-order", "strided-view"],
)
def test_array_constructor_copies_values(array):
    tensor = Tensor(array)
    np.testing.assert_array_equal(np.asarray(tensor), array)
    np.testing.assert_array_equal(tensor.grad, np.zeros((2, 3)))


def test_tensor_does_not_share_storage_with_its_source_array():
    source = np.array([[1.0, 2.0]])
    tensor = Tensor(source)
    source[0, 0] = 99.0
    assert np.asarray(tensor)[0, 0] == 1.0


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_array_with_a_zero_extent_gives_a_0x0_tensor(shape):
    assert np.asarray(Tensor(np.zeros(shape))).shape == (0, 0)


@pytest.mark.parametrize(
    "argument",
    [np.arange(3.0), np.zeros((2, 2, 2)), np.float64(1.0), 5.0, 7, [1.0, 2.0]],
    ids=["1-d", "3-d", "numpy-scalar", "float", "int", "flat-list"],
)
def test_arrays_of_other_dimensions_are_rejected(argument):
    with pytest.raises(RuntimeError) as error:
        Tensor(argument)
    assert str(error.value) == "NumPy array must be 2-dimensional to create a Tensor."


def test_asarray_is_a_writable_view_of_the_values():
    tensor = Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
    view = np.asarray(tensor)
    assert view.shape == (2, 3)
    assert view.dtype == np.float64
    assert view.strides == (24, 8)
    assert view.flags.writeable and view.flags.c_contiguous
    view[1, 0] = 9.0
    assert tensor[1, 0] == 9.0
    assert np.asarray(tensor)[1, 0] == 9.0


def test_array_constructor_of_numpy_makes_an_independent_copy():
    tensor = Tensor([[1.0, 2.0]])
    copy = np.array(tensor)
    copy[0, 0] = 5.0
    assert tensor[0, 0] == 1.0


def test_memoryview_describes_the_buffer():
    view = memoryview(Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]))
    assert view.format == "d"
    assert view.itemsize == 8
    assert view.shape == (2, 3)
    assert view.strides == (24, 8)
    assert not view.readonly
    assert view.tolist() == [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]


def test_view_outlives_the_python_name_of_its_tensor():
    view = np.asarray(Tensor([[1.0, 2.0]]) * 3.0)
    np.testing.assert_array_equal(view, [[3.0, 6.0]])


def test_empty_tensor_exposes_a_valid_empty_buffer():
    tensor = Tensor([])
    assert np.asarray(tensor).shape == (0, 0)
    view = memoryview(tensor)
    assert view.shape == (0, 0)
    assert view.tobytes() == b""
    assert tensor.grad.shape == (0, 0)


def test_grad_is_a_fresh_owned_copy_on_every_read():
    tensor = Tensor([[1.0, 2.0]])
    tensor.backward()
    first = tensor.grad
    second = tensor.grad
    assert first is not second
    assert first.dtype == np.float64 and first.flags.owndata and first.flags.writeable
    first[0, 0] = 42.0
    np.testing.assert_array_equal(second, [[1.0, 1.0]])
    np.testing.assert_array_equal(tensor.grad, [[1.0, 1.0]])


def test_grad_cannot_be_assigned():
    tensor = Tensor([[1.0]])
    with pytest.raises(AttributeError):
        tensor.grad = np.ones((1, 1))


@pytest.mark.parametrize(
    "rows, text",
    [
        ([[1.0, 2.0], [3.0, 4.0]], "Tensor(\n1 2\n3 4\n)"),
        ([], "Tensor(\n\n)"),
        ([[1.0, -2.5], [10.0, 4.0]], "Tensor(\n   1 -2.5\n  10    4\n)"),
        ([[0.5, 100.0], [-7.0, 0.0000001]], "Tensor(\n  0.5   100\n   -7 1e-07\n)"),
        ([[1.25e6, 0.00001, 1.0 / 3.0]], "Tensor(\n1.25e+06    1e-05 0.333333\n)"),
        ([[np.inf, -np.inf, np.nan]], "Tensor(\n inf -inf  nan\n)"),
    ],
    ids=["integers", "empty", "width-from-negative", "width-from-exponent", "six-digits", "non-finite"],
)
def test_text_form_of_values(rows, text):
    assert repr(Tensor(rows)) == text


def test_text_form_shows_a_nonzero_gradient_with_its_own_width():
    tensor = Tensor([[1.0, -2.5], [10.0, 4.0]])
    tensor.backward()
    assert repr(tensor) == "Tensor(\n   1 -2.5\n  10    4,\ngrad=\n1 1\n1 1\n)"
    assert str(tensor) == repr(tensor)


@pytest.mark.parametrize(
    "factor, partner, shown",
    [
        (1e-10, 1.0, False),
        (1e-9, 1.0, False),
        (2e-9, 1.0, True),
        (1.0, np.nan, False),
        (1.0, np.inf, True),
        (-1.0, 1.0, True),
    ],
    ids=["tiny", "at-threshold", "above-threshold", "nan", "infinite", "negative"],
)
def test_gradient_is_shown_only_above_the_threshold(factor, partner, shown):
    tensor = Tensor([[1.0]])
    (tensor * factor * Tensor([[partner]])).backward()
    assert ("grad=" in repr(tensor)) is shown


class _ArraySubclass(np.ndarray):
    pass


_SPECIAL_VALUES = np.array([[np.nan, -0.0, np.inf], [-np.inf, 5e-324, -1.7976931348623157e308]])


@pytest.mark.parametrize(
    "array",
    [
        _SPECIAL_VALUES,
        np.ascontiguousarray(_SPECIAL_VALUES.T),
        _SPECIAL_VALUES.astype(">f8"),
        _SPECIAL_VALUES.view(_ArraySubclass),
        np.asfortranarray(_SPECIAL_VALUES),
        _SPECIAL_VALUES[:, ::2],
        np.arange(1.0, 7.0).reshape(1, 6),
        np.arange(1.0, 7.0).reshape(6, 1),
    ],
    ids=["c-order", "transposed-copy", "big-endian", "subclass", "fortran-order", "strided", "one-row", "one-column"],
)
def test_any_float64_array_gives_the_same_bits_as_its_nested_list(array):
    # Exact C-ordered float64 arrays are copied as one block; every other layout
    # goes element by element. Both must agree bit for bit, NaN and -0.0 included.
    from_array = np.asarray(Tensor(array))
    from_list = np.asarray(Tensor(array.tolist()))
    assert from_array.shape == from_list.shape == array.shape
    assert from_array.tobytes() == from_list.tobytes()


@pytest.mark.parametrize(
    "value, as_int",
    [(2.5, 2), (-2.5, -2), (1e20, 100000000000000000000), (-0.0, 0)],
)
def test_float_and_int_of_a_1x1_tensor_give_its_value(value, as_int):
    tensor = Tensor([[value]])
    assert float(tensor) == tensor[0, 0] == value
    assert int(tensor) == int(tensor[0, 0]) == as_int


def test_float_reads_the_value_not_the_bytes():
    # Eight bytes that spell a decimal number: parsed as text they gave 12345678.0.
    tensor = Tensor(np.frombuffer(b"12345678", dtype=np.float64).reshape(1, 1))
    assert float(tensor) == np.frombuffer(b"12345678", dtype=np.float64)[0]
    assert int(tensor) == 0


@pytest.mark.parametrize("shape", [(0, 0), (1, 2), (2, 1), (3, 4)])
@pytest.mark.parametrize("convert", [float, int])
def test_float_and_int_of_other_shapes_name_the_shape(convert, shape):
    rows, cols = (0, 0) if 0 in shape else shape  # a zero extent gives 0 x 0
    with pytest.raises(TypeError) as error:
        convert(Tensor(np.ones(shape)))
    assert str(error.value) == f"Only a 1 x 1 Tensor converts to a Python number; this one is {rows} x {cols}."


@pytest.mark.parametrize("value, error", [(float("nan"), ValueError), (float("inf"), OverflowError)])
def test_int_of_a_non_finite_tensor_raises_as_int_of_the_float_does(value, error):
    with pytest.raises(error):
        int(Tensor([[value]]))


def test_assigning_grad_names_the_property():
    with pytest.raises(AttributeError) as error:
        Tensor([[1.0]]).grad = np.zeros((1, 1))
    assert str(error.value) == "property 'grad' of 'Tensor' object has no setter"
