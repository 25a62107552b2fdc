import math

import numpy as np
import pytest

from tarnex import Tensor

class _Real:
    """Not a number type, but convertible through the float protocol."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


ELEMENTWISE = [
    ("+", lambda a, b: a + b),
    ("-", lambda a, b: a - b),
    ("*", lambda a, b: a * b),
    ("/", lambda a, b: a / b),
]


WITH_SCALAR_PRODUCT = ELEMENTWISE + [("* 2.5", lambda a, b: a * 2.5)]
# Small, and large enough to be split over threads: exactly at the split's
# threshold, and odd element counts that split unevenly.
SHAPES = [(3, 5), (1, 1 << 14), (129, 131), (301, 299)]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("symbol, apply", WITH_SCALAR_PRODUCT, ids=[s for s, _ in WITH_SCALAR_PRODUCT])
def test_elementwise_operators_match_numpy(symbol, apply, shape, rng):
    left = rng.normal(size=shape)
    right = rng.normal(size=shape)
    a, b = Tensor(left), Tensor(right)
    result = apply(a, b)
    np.testing.assert_array_equal(np.asarray(result), apply(left, right))
    np.testing.assert_array_equal(result.grad, np.zeros(shape))
    # Operand order matters for - and /, and the operands stay untouched.
    np.testing.assert_array_equal(np.asarray(apply(b, a)), apply(right, left))
    np.testing.assert_array_equal(np.asarray(a), left)


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("symbol, apply", WITH_SCALAR_PRODUCT, ids=[s for s, _ in WITH_SCALAR_PRODUCT])
def test_results_in_reused_memory_start_with_zero_gradients(symbol, apply, shape, rng):
    a, b = Tensor(rng.normal(size=shape)), Tensor(rng.normal(size=shape))
    for _ in range(3):
        # A dropped result whose values and gradient are both non-zero leaves
        # its memory to the next result of its size.
        dropped = a * b
        dropped.sum().backward()
        del dropped
        result = apply(a, b)
        assert not result.grad.any()
        assert result.grad.shape == shape


@pytest.mark.parametrize("symbol, apply", ELEMENTWISE, ids=[s for s, _ in ELEMENTWISE])
@pytest.mark.parametrize(
    "left_shape, right_shape",
    [((2, 3), (3, 2)), ((1, 3), (2, 3)), ((2, 3), (2, 4)), ((0, 0), (1, 1)), ((1, 1), (0, 0))],
)
def test_elementwise_operands_of_different_shapes_are_rejected(symbol, apply, left_shape, right_shape):
    with pytest.raises(RuntimeError) as error:
        apply(Tensor(np.ones(left_shape)), Tensor(np.ones(right_shape)))
    assert str(error.value) == "Tensor shapes are incompatible for elementwise operation."


@pytest.mark.parametrize("symbol, apply", ELEMENTWISE, ids=[s for s, _ in ELEMENTWISE])
def test_elementwise_operators_on_empty_tensors_give_empty_tensors(symbol, apply):
    assert np.asarray(apply(Tensor([]), Tensor([]))).shape == (0, 0)


def test_division_follows_ieee_arithmetic():
    quotient = Tensor([[1.0, -1.0, 0.0]]) / Tensor([[0.0, 0.0, 0.0]])
    values = np.asarray(quotient)
    assert values[0, 0] == np.inf and values[0, 1] == -np.inf and np.isnan(values[0, 2])


@pytest.mark.parametrize(
    "scale",
    [
        lambda t: t * 2.5,
        lambda t: 2.5 * t,
        lambda t: t * np.float32(2.5),
        lambda t: np.float64(2.5) * t,
        lambda t: t * _Real(2.5),
    ],
    ids=["float", "reflected-float", "numpy-float32", "reflected-numpy-float64", "float-protocol"],
)
def test_scalar_product_accepts_anything_float_convertible(scale):
    values = np.asarray(scale(Tensor([[1.0, -2.0], [0.0, 4.0]])))
    np.testing.assert_array_equal(values, [[2.5, -5.0], [0.0, 10.0]])


@pytest.mark.parametrize(
    "scale, factor",
    [(lambda t: t * 3, 3.0), (lambda t: 3 * t, 3.0), (lambda t: t * True, 1.0), (lambda t: t * np.int8(-2), -2.0)],
)
def test_integer_factors_reach_the_scalar_product(scale, factor):
    np.testing.assert_array_equal(np.asarray(scale(Tensor([[1.0, 2.0]]))), [[factor, 2.0 * factor]])


@pytest.mark.parametrize(
    "operation",
    [
        lambda t: t + 1.0,
        lambda t: 1.0 + t,
        lambda t: t + 1,
        lambda t: 1 + t,
        lambda t: t - 2,
        lambda t: 2 - t,
        lambda t: t / 2.0,
        lambda t: 2.0 / t,
        lambda t: t + None,
        lambda t: t * "a",
        lambda t: t * None,
        lambda t: -t,
        lambda t: t @ t,
    ],
)
def test_unsupported_operands_raise_the_interpreters_type_error(operation):
    with pytest.raises(TypeError):
        operation(Tensor([[1.0]]))


@pytest.mark.parametrize("method", ["__add__", "__sub__", "__mul__", "__truediv__", "__rmul__"])
def test_operator_members_decline_unconvertible_arguments(method):
    assert getattr(Tensor([[1.0]]), method)(None) is NotImplemented


def test_results_are_new_objects():
    tensor = Tensor([[1.0, 2.0]])
    assert tensor * 1.0 is not tensor
    assert tensor.sum() is not tensor.sum()


def test_matmul_matches_numpy(rng):
    left = rng.normal(size=(2, 3))
    right = rng.normal(size=(3, 4))
    product = Tensor(left).matmul(Tensor(right))
    np.testing.assert_allclose(np.asarray(product), left @ right, rtol=1e-12, atol=1e-12)


def test_large_matmul_matches_numpy(rng):
    left = rng.normal(size=(150, 90))
    right = rng.normal(size=(90, 120))
    np.testing.assert_allclose(np.asarray(Tensor(left).matmul(Tensor(right))), left @ right, rtol=1e-10, atol=1e-10)


def test_matmul_of_empty_tensors_is_empty():
    assert np.asarray(Tensor([]).matmul(Tensor([]))).shape == (0, 0)


def test_matmul_rejects_mismatched_inner_dimensions():
    with pytest.raises(RuntimeError) as error:
        Tensor(np.ones((2, 3))).matmul(Tensor(np.ones((4, 3))))
    assert str(error.value) == "Tensor shapes are incompatible for matrix multiplication."


@pytest.mark.parametrize("argument", [np.ones((1, 1)), 2.0, None, [[1.0]]])
def test_matmul_accepts_only_tensors(argument):
    with pytest.raises(TypeError, match=r"^matmul\(\): incompatible function arguments"):
        Tensor([[1.0]]).matmul(argument)


@pytest.mark.parametrize(
    "values, total",
    [
        ([[1.0, 2.0], [3.0, 4.5]], 10.5),
        ([[-1.0]], -1.0),
        ([], 0.0),
    ],
)
def test_sum_gives_a_1x1_tensor(values, total):
    result = Tensor(values).sum()
    assert np.asarray(result).shape == (1, 1)
    assert np.asarray(result)[0, 0] == total


def test_sum_of_many_values_matches_numpy(rng):
    values = rng.normal(size=(123, 77))
    np.testing.assert_allclose(np.asarray(Tensor(values).sum())[0, 0], values.sum(), rtol=1e-12)


def _cancelling(rng):
    """Values of +-1e10 that cancel down to a sum of about 500."""
    large = rng.uniform(-1e10, 1e10, 500_000)
    return rng.permutation(np.concatenate([large, -large * (1 + 1e-16 * rng.standard_normal(large.size)),
                                           rng.random(1000)]))


# Data on which a sum in plain left-to-right order loses to NumPy's pairwise sum,
# and sizes around the fixed chunks of 1,024 elements the sum is made of.
HOSTILE_SUMS = {
    "1e7 uniform values": lambda rng: rng.random(10**7),
    "1 then 1e7 x 1e-16": lambda rng: np.concatenate([[1.0], np.full(10**7, 1e-16)]),
    "1e16 then 20,480 ones": lambda rng: np.concatenate([[1e16], np.ones(20_480)]),
    "+-1e10 cancelling": _cancelling,
    "ones after 1e16 in the last chunk": lambda rng: np.concatenate([np.ones(5 * 1024 + 3), [1e16], np.ones(1021)]),
    "1e16 and -1e16 around small values": lambda rng: np.concatenate([[1e16], rng.random(3 * 1024 + 5), [-1e16]]),
    "magnitudes from 1e-10 to 1e10": lambda rng: rng.standard_normal(7 * 1031) * 10.0 ** rng.uniform(-10, 10, 7 * 1031),
    "fewer than a chunk": lambda rng: rng.standard_normal(1023) * 10.0 ** rng.uniform(-8, 8, 1023),
    "one value": lambda rng: np.array([0.1]),
}


@pytest.mark.parametrize("make", HOSTILE_SUMS.values(), ids=HOSTILE_SUMS.keys())
def test_sum_is_at_least_as_accurate_as_numpys(make, rng):
    values = make(rng)
    exact = math.fsum(values)

    def relative_error(total):
        return abs(total - exact) / abs(exact)

    shape = (1, values.size) if values.size % 7 else (7, values.size // 7)
    total = np.asarray(Tensor(values.reshape(shape)).sum())[0, 0]
    # Both at rounding level: a last-bit difference is no loss.
    assert relative_error(total) <= max(relative_error(values.sum()), 2.0**-52)


def _at(size, places, value, elsewhere):
    """size values equal to elsewhere but at the given places, as one row."""
    values = np.full((1, size), elsewhere)
    values[0, places] = value
    return values


# Infinities and NaN give what NumPy's sum gives, across chunks too. A sum of
# negative zeros alone stays negative, as in IEEE addition (NumPy's starts from
# +0.0); one positive zero, or no value at all, makes it positive.
@pytest.mark.parametrize(
    "values, expected",
    [
        ([[-0.0, -0.0]], -0.0),
        (np.full((3, 2000), -0.0), -0.0),
        ([[-0.0, 0.0, -0.0]], 0.0),
        (_at(5000, [4321], 0.0, -0.0).reshape(2, 2500), 0.0),
        ([[1.0, -1.0]], 0.0),
        (np.zeros((0, 0)), 0.0),
        ([[np.inf, 1.0]], np.inf),
        ([[-np.inf, 1e308, 1e308]], -np.inf),
        ([[1e308, 1e308]], np.inf),
        ([[-1e308] * 4], -np.inf),
        ([[np.inf, -np.inf]], np.nan),
        ([[np.nan, 1.0]], np.nan),
        ([[np.inf, np.nan]], np.nan),
        (_at(5000, [3000], np.inf, 1e300), np.inf),
        (_at(5000, [3000], -np.inf, -1e300), -np.inf),
        (_at(5000, [10, 4999], [np.inf, -np.inf], 1.0).reshape(5, 1000), np.nan),
    ],
)
def test_sum_of_zeros_and_non_finite_values(values, expected):
    total = np.asarray(Tensor(values).sum())[0, 0]
    if math.isnan(expected):
        assert math.isnan(total)  # a NaN's sign bit means nothing
    else:
        assert total == expected and math.copysign(1.0, total) == math.copysign(1.0, expected)


# Where +-large values stand among small integers: the exact sum is the
# integers' sum, so every overflow of a partial sum shows. Sizes of one chunk,
# many chunks, and many of the 8,192-element pieces that threads share.
OVERFLOWING_LAYOUTS = {
    "one lane, one after the other": ((16, 16), [120, 128], [200, 208], 1e308),
    "adjacent elements": ((16, 16), [0, 1], [2, 3], 1e308),
    "one lane in the last values": ((1, 1000), [980, 988], [989, 997], 1e308),
    "fewer values than lanes": ((2, 3), [0, 1], [2, 3], 1e308),
    "across chunks": ((50, 100), [1024, 2048], [3072, 4096], 1e308),
    "across shared pieces": ((256, 256), [0, 8192], [16384, 65535], 1e308),
    "many in a long row": ((1, 100_003), list(range(7, 100_003, 1000)), list(range(11, 100_003, 1000)), 1e308),
    "largest doubles": ((64, 64), [5, 13], [4000, 4095], np.finfo(np.float64).max),
}


@pytest.mark.parametrize("shape, plus, minus, large", OVERFLOWING_LAYOUTS.values(), ids=OVERFLOWING_LAYOUTS.keys())
def test_sum_is_finite_where_only_partial_sums_overflow(shape, plus, minus, large, rng):
    values = rng.integers(-1000, 1000, shape).astype(np.float64)
    flat = values.reshape(-1)
    flat[plus], flat[minus] = large, -large
    exact = math.fsum(np.delete(flat, plus + minus))
    assert np.asarray(Tensor(values).sum())[0, 0] == exact


@pytest.mark.parametrize(
    "values, expected",
    [
        ([[np.finfo(np.float64).max]], np.finfo(np.float64).max),
        ([[1e308, 1e308, -1e308, -1e308, -1e308, -1e308]], -np.inf),
        (_at(40_000, [3, 11, 8195], 1e308, -1.0).reshape(200, 200), np.inf),
        (_at(40_000, [3, 11, 8195, 16387, 20000, 39999], [1e308] * 2 + [-1e308] * 4, 1.0), -np.inf),
    ],
)
def test_sum_overflows_to_the_sign_of_the_exact_sum(values, expected):
    assert np.asarray(Tensor(values).sum())[0, 0] == expected
