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
