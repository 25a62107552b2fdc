"""Differential tests: tarnex against NumPy (values, indexing, gradient rules),
against central finite differences (gradients) and against Python's own
arithmetic with 32-bit wraparound (evaluate's number rules).

Shapes include 0 and 1 extents; values include infinities, NaN, signed zeros and
subnormals. The hypothesis profile is derandomised with a fixed budget, so a CI
run always tries the same cases in bounded time.
"""

import math
import operator

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

from tarnex import Evaluator, Tensor

differential = settings(
    max_examples=100,
    derandomize=True,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

SPECIAL_VALUES = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 1e-310, 1.7976931348623157e308]
any_double = st.one_of(st.sampled_from(SPECIAL_VALUES), st.floats(width=64))
moderate_double = st.floats(min_value=-100.0, max_value=100.0, allow_subnormal=True)
extent = st.sampled_from([0, 1, 1, 2, 3, 5])
shape = st.tuples(extent, extent)


def matrices(shape_strategy=shape, elements=any_double):
    return shape_strategy.flatmap(lambda s: hnp.arrays(np.float64, s, elements=elements))


def same_shape_pair(elements=any_double):
    return shape.flatmap(lambda s: st.tuples(*[hnp.arrays(np.float64, s, elements=elements)] * 2))


def as_tensor_shape(expected):
    """tarnex represents every matrix with a zero extent as 0 x 0."""
    expected = np.asarray(expected, dtype=np.float64)
    return expected if expected.size else np.zeros((0, 0))


def assert_same_doubles(actual, expected):
    """Equal shapes and equal doubles, NaN matching NaN and the sign of zero counted."""
    actual = np.asarray(actual)
    expected = as_tensor_shape(expected)
    assert actual.shape == expected.shape
    np.testing.assert_array_equal(np.isnan(actual), np.isnan(expected))
    numbers = ~np.isnan(expected)
    np.testing.assert_array_equal(actual[numbers], expected[numbers])
    np.testing.assert_array_equal(np.signbit(actual[numbers]), np.signbit(expected[numbers]))


def assert_close_doubles(actual, expected, scale):
    """For sums of products, whose order of summation differs from NumPy's."""
    actual = np.asarray(actual)
    expected = as_tensor_shape(expected)
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=1e-12, atol=1e-12 * max(scale, 1.0))


ELEMENTWISE = {
    "+": operator.add,
    "-": operator.sub,
    "*": operator.mul,
    "/": operator.truediv,
}


# --- values -----------------------------------------------------------------


@differential
@given(matrices())
def test_construction_keeps_every_double(array):
    assert_same_doubles(Tensor(array), array)
    assert_same_doubles(Tensor(array.tolist()), array)


@pytest.mark.parametrize("symbol", ELEMENTWISE)
@differential
@given(same_shape_pair())
def test_elementwise_operators_match_numpy(symbol, pair):
    a, b = pair
    with np.errstate(all="ignore"):
        expected = ELEMENTWISE[symbol](a, b)
    assert_same_doubles(ELEMENTWISE[symbol](Tensor(a), Tensor(b)), expected)
    assert_same_doubles(Evaluator().evaluate(symbol, Tensor(a), Tensor(b)), expected)


@differential
@given(matrices(), any_double)
def test_scalar_product_matches_numpy(a, factor):
    with np.errstate(all="ignore"):
        expected = factor * a
    assert_same_doubles(Tensor(a) * factor, expected)
    assert_same_doubles(factor * Tensor(a), expected)


@differential
@given(st.tuples(extent, extent, extent).flatmap(
    lambda s: st.tuples(
        hnp.arrays(np.float64, (s[0], s[1]), elements=st.one_of(moderate_double, st.sampled_from(SPECIAL_VALUES[:5]))),
        hnp.arrays(np.float64, (s[1], s[2]), elements=st.one_of(moderate_double, st.sampled_from(SPECIAL_VALUES[:5]))),
    )
))
def test_matmul_matches_numpy(pair):
    a, b = map(as_tensor_shape, pair)
    if a.shape[1] != b.shape[0]:  # a zero extent made one side 0 x 0
        with pytest.raises(RuntimeError, match="matrix multiplication"):
            Tensor(a).matmul(Tensor(b))
        return
    with np.errstate(all="ignore"):
        expected = a @ b
    assert_close_doubles(Tensor(a).matmul(Tensor(b)), expected, scale=1e4 * max(a.shape[1], 1))


@differential
@given(matrices(elements=st.one_of(moderate_double, st.sampled_from(SPECIAL_VALUES[:5]))))
def test_sum_matches_numpy(a):
    total = Tensor(a).sum()
    with np.errstate(all="ignore"):
        expected = a.sum()
    assert_close_doubles(total, [[expected]], scale=float(np.nansum(np.abs(a[np.isfinite(a)]))))


# --- indexing -------------------------------------------------------------------

bound = st.one_of(st.none(), st.integers(-8, 8))
slice_item = st.builds(slice, bound, bound, st.one_of(st.none(), st.integers(-3, 3).filter(bool)))
integer_item = st.integers(-7, 7)
key = st.one_of(
    integer_item,
    slice_item,
    st.tuples(integer_item, integer_item),
    st.tuples(st.one_of(integer_item, slice_item), slice_item),
    st.tuples(slice_item, integer_item),
    st.tuples(st.one_of(integer_item, slice_item)),
)


def reference_selection(array, key):
    """What tarnex's subscript gives, spelled with NumPy's own indexing.

    The deliberate differences: a single integer wraps once and gives a 1 x cols
    tensor; integers inside tuples never wrap; empty selections are 0 x 0.
    """
    rows, cols = array.shape
    if isinstance(key, int):
        row = key + rows if key < 0 else key
        if not 0 <= row < rows:
            raise IndexError("Tensor row index out of range.")
        return array[row : row + 1]
    if isinstance(key, slice):
        return array[key]
    items = list(key) + [slice(None)] * (2 - len(key))
    for item, length in zip(items, (rows, cols)):
        if isinstance(item, int) and not 0 <= item < length:
            raise IndexError("Tensor index out of range.")
    if all(isinstance(item, int) for item in items):
        return float(array[items[0], items[1]])
    row_part, col_part = (slice(item, item + 1) if isinstance(item, int) else item for item in items)
    return array[row_part][:, col_part]


@differential
@given(matrices(), key)
def test_subscripts_match_numpy_indexing(array, key):
    tensor = Tensor(array)
    array = as_tensor_shape(array)
    try:
        expected = reference_selection(array, key)
    except IndexError as error:
        with pytest.raises(IndexError) as raised:
            tensor[key]
        assert str(raised.value) == str(error)
        return
    result = tensor[key]
    if isinstance(expected, float):
        assert type(result) is float
        assert_same_doubles(np.array([[result]]), np.array([[expected]]))
    else:
        assert isinstance(result, Tensor)
        assert_same_doubles(result, expected)


@differential
@given(matrices(), st.sampled_from([slice(None, None, 0), (slice(None, None, 0),), (0, slice(1, 2, 0))]))
def test_zero_step_raises_value_error(array, key):
    with pytest.raises(ValueError):
        Tensor(array)[key]


# --- gradient rules against their formulas ------------------------------------------


def pass_with_weights(result, weights):
    """Backward pass from sum(result * weights); returns the gradient that reached result."""
    (result * Tensor(weights)).sum().backward()
    return result.grad


FORMULAS = {
    "+": lambda g, a, b: (0.0 + g, 0.0 + g),
    "-": lambda g, a, b: (0.0 + g, 0.0 - g),
    "*": lambda g, a, b: (0.0 + g * b, 0.0 + g * a),
    "/": lambda g, a, b: (0.0 + g / b, 0.0 - g * a / np.square(b)),
}


@pytest.mark.parametrize("symbol", FORMULAS)
@differential
@given(shape.flatmap(lambda s: st.tuples(*[hnp.arrays(np.float64, s, elements=any_double)] * 3)))
def test_elementwise_gradient_rules_match_their_formulas(symbol, triple):
    a, b, weights = triple
    ta, tb = Tensor(a), Tensor(b)
    g = pass_with_weights(ELEMENTWISE[symbol](ta, tb), weights)
    with np.errstate(all="ignore"):
        expected_a, expected_b = FORMULAS[symbol](g, as_tensor_shape(a), as_tensor_shape(b))
    assert_same_doubles(ta.grad, expected_a)
    assert_same_doubles(tb.grad, expected_b)


# Loops from 16,384 elements up are split over threads, unevenly for odd counts.
SPLIT_SHAPES = [(1, 1 << 14), (129, 131)]


def normals_with_special_values(rng, shape):
    values = rng.standard_normal(shape)
    values.flat[rng.choice(values.size, len(SPECIAL_VALUES), replace=False)] = SPECIAL_VALUES
    return values


@pytest.mark.parametrize("shape", SPLIT_SHAPES, ids=str)
@pytest.mark.parametrize("symbol", FORMULAS)
def test_gradient_rules_of_large_results_match_their_formulas(rng, symbol, shape):
    a, b, weights = (normals_with_special_values(rng, shape) for _ in range(3))
    ta, tb, factor = Tensor(a), Tensor(b), -1.5
    g = pass_with_weights(ELEMENTWISE[symbol](ta, tb), weights)
    with np.errstate(all="ignore"):
        expected_a, expected_b = FORMULAS[symbol](g, a, b)
        assert_same_doubles(ta.grad, expected_a)
        assert_same_doubles(tb.grad, expected_b)
        # A tensor that is both operands receives both contributions, in order.
        tx = Tensor(a)
        g = pass_with_weights(ELEMENTWISE[symbol](tx, tx), weights)
        first, second = FORMULAS[symbol](g, a, a)
        assert_same_doubles(tx.grad, first + second)
        g = pass_with_weights(tx * factor, weights)
        tx.sum().backward()
        assert_same_doubles(tx.grad, first + second + factor * g + 1.0)


@differential
@given(same_shape_pair(), any_double)
def test_scalar_product_gradient_rule_matches_its_formula(pair, factor):
    a, weights = pair
    ta = Tensor(a)
    g = pass_with_weights(ta * factor, weights)
    with np.errstate(all="ignore"):
        assert_same_doubles(ta.grad, 0.0 + factor * g)


@differential
@given(st.tuples(extent, extent, extent).flatmap(
    lambda s: st.tuples(*[hnp.arrays(np.float64, shape_, elements=moderate_double)
                          for shape_ in [(s[0], s[1]), (s[1], s[2]), (s[0], s[2])]])
))
def test_matmul_and_sum_gradient_rules_match_their_formulas(triple):
    a, b, weights = map(as_tensor_shape, triple)
    # A zero extent makes an operand 0 x 0; shape errors are tested elsewhere.
    assume(a.shape[1] == b.shape[0] and weights.shape == (a.shape[0], b.shape[1]))
    ta, tb = Tensor(a), Tensor(b)
    g = pass_with_weights(ta.matmul(tb), weights)
    scale = 1e4 * max(a.shape[1], 1) * max(b.shape[1], 1)
    assert_close_doubles(ta.grad, g @ b.T, scale)
    assert_close_doubles(tb.grad, a.T @ g, scale)
    ta.sum().backward()
    assert_close_doubles(ta.grad, g @ b.T + 1.0, scale)


# Small products and large ones take different routes; these shapes lie on
# both sides of the switch, thin and flat ones included. Large products are
# cut into parts: tiles of the result with uneven edges (300 x 257 x 301), and
# slices of a long depth added up afterwards (10 x 3000 x 12, the weight
# gradient of a tall batch, 1797 x 10 x 64, and depths whose slices, rounded
# to whole blocks, cover them in fewer slices than asked for: 16 x 4500 x 24,
# 64 x 30000 x 32; and a shorter last slice that shares an operand the others
# pack part by part, and needs more room: 120 x 12000 x 16, 48 x 12000 x 100).
PRODUCT_SHAPES = [(4, 4, 4), (1, 600, 1), (600, 1, 600), (33, 65, 17), (64, 64, 64), (96, 7, 130), (257, 130, 129),
                  (300, 257, 301), (10, 3000, 12), (1797, 10, 64), (16, 4500, 24), (64, 30000, 32),
                  (120, 12000, 16), (48, 12000, 100)]


@pytest.mark.parametrize(("rows", "depth", "cols"), PRODUCT_SHAPES)
def test_large_and_small_products_and_their_gradients_match_numpy(rng, rows, depth, cols):
    a, b = rng.standard_normal((rows, depth)), rng.standard_normal((depth, cols))
    weights = rng.standard_normal((rows, cols))
    ta, tb = Tensor(a), Tensor(b)
    product = ta.matmul(tb)
    assert_close_doubles(product, a @ b, scale=(np.abs(a) @ np.abs(b)).max())
    g = pass_with_weights(product, weights)
    grad_scale = max((np.abs(g) @ np.abs(b.T)).max(), (np.abs(a.T) @ np.abs(g)).max())
    assert_close_doubles(ta.grad, g @ b.T, grad_scale)
    assert_close_doubles(tb.grad, a.T @ g, grad_scale)
    # A second pass adds to the gradients already there; the product passes on
    # its whole accumulated gradient, 2 g, so the operands end at 3 times.
    (product * Tensor(weights)).sum().backward()
    assert_close_doubles(ta.grad, 3 * (g @ b.T), 3 * grad_scale)
    assert_close_doubles(tb.grad, 3 * (a.T @ g), 3 * grad_scale)


@pytest.mark.parametrize("n", [3, 130])
def test_product_of_a_tensor_with_itself_adds_both_gradient_contributions(rng, n):
    x = rng.standard_normal((n, n))
    tx = Tensor(x)
    tx.matmul(tx).sum().backward()
    ones = np.ones((n, n))
    expected = ones @ x.T + x.T @ ones
    assert_close_doubles(tx.grad, expected, scale=2 * (np.abs(x).sum(axis=0).max() + np.abs(x).sum(axis=1).max()))


@differential
@given(matrices(), key, st.randoms(use_true_random=False))
def test_selection_gradients_scatter_back_into_the_selected_elements(array, key, random):
    tensor = Tensor(array)
    array = as_tensor_shape(array)
    try:
        selected = reference_selection(array, key)
    except IndexError:
        assume(False)
    # Plain floats and empty selections record nothing.
    assume(not isinstance(selected, float) and selected.size > 0)
    weights = np.array([[random.uniform(-2, 2) for _ in range(selected.shape[1])] for _ in range(selected.shape[0])])
    g = pass_with_weights(tensor[key], weights)
    positions = np.arange(array.size, dtype=np.float64).reshape(array.shape)
    expected = np.zeros_like(array)
    for (i, j), position in np.ndenumerate(reference_selection(positions, key)):
        expected.flat[int(position)] += g[i, j]
    assert_same_doubles(tensor.grad, expected)


# --- gradient rules against central finite differences -------------------------------

STEP = 1e-6
# Away from zero, so that division stays well conditioned.
nonzero_moderate = st.floats(min_value=0.5, max_value=4.0) | st.floats(min_value=-4.0, max_value=-0.5)


def numeric_gradients(forward, inputs):
    """Central differences of the sum of forward's result, the quantity backward() differentiates."""

    def total(values):
        return np.asarray(forward(*[Tensor(v) for v in values])).sum()

    gradients = []
    for k, value in enumerate(inputs):
        gradient = np.zeros_like(value)
        for index in np.ndindex(value.shape):
            shifted_up = [v.copy() for v in inputs]
            shifted_down = [v.copy() for v in inputs]
            shifted_up[k][index] += STEP
            shifted_down[k][index] -= STEP
            gradient[index] = (total(shifted_up) - total(shifted_down)) / (2 * STEP)
        gradients.append(gradient)
    return gradients


def diamond(x):
    scaled = x * 3.0
    return (scaled + x) * scaled


# Every tag's rule alone, then tensors reached by several paths and compositions
# of rules; one-row and one-column shapes among them.
CENTRAL_DIFFERENCE_CASES = [
    ("add", lambda a, b: a + b, [(3, 4), (3, 4)]),
    ("sub", lambda a, b: a - b, [(3, 4), (3, 4)]),
    ("mul", lambda a, b: a * b, [(3, 4), (3, 4)]),
    ("div", lambda a, b: a / b, [(3, 4), (3, 4)]),
    ("add-one-row", lambda a, b: a + b, [(1, 3), (1, 3)]),
    ("div-one-column", lambda a, b: a / b, [(3, 1), (3, 1)]),
    ("mul-scalar", lambda a: a * -1.75, [(2, 3)]),
    ("rmul", lambda a: 0.5 * a, [(2, 3)]),
    ("matmul", lambda a, b: a.matmul(b), [(2, 3), (3, 4)]),
    ("matmul-row-by-column", lambda a, b: a.matmul(b), [(1, 3), (3, 1)]),
    ("matmul-by-squares", lambda a, b: a.matmul(b * b), [(2, 3), (3, 2)]),
    ("sum", lambda a: a.sum(), [(3, 2)]),
    ("get-row", lambda a: a[1], [(3, 4)]),
    ("get-row-negative", lambda a: a[-1], [(3, 4)]),
    ("last-row-times-first-row", lambda a, b: a[-1] * b[0], [(1, 3), (2, 3)]),
    ("slice-rows", lambda a: a[0:2], [(3, 4)]),
    ("slice-block", lambda a: a[1:3, 1:4], [(3, 4)]),
    ("slice-column", lambda a: a[:, 2], [(3, 4)]),
    ("slice-one-row", lambda a: a[(1,)], [(3, 4)]),
    ("slice-reversed", lambda a: a[::-1], [(3, 4)]),
    ("slice-negative-steps", lambda a: a[::-2, 3:0:-2], [(4, 5)]),
    ("slice-strided", lambda a: a[::2, 1::2], [(5, 4)]),
    ("reversed-slices-multiplied", lambda a, b: a[::-1, 1:] * b[::-1, :-1], [(2, 3), (2, 3)]),
    ("overlapping-slices", lambda a: a[0:2] + a[1:3], [(3, 4)]),
    ("x-plus-x", lambda x: x + x, [(2, 2)]),
    ("x-times-x", lambda x: x * x, [(2, 3)]),
    ("x-over-x-squared", lambda x: x / (x * x), [(2, 3)]),
    ("x-matmul-x", lambda x: x.matmul(x), [(3, 3)]),
    ("diamond", diamond, [(2, 3)]),
    ("sum-times-sum", lambda a, b: a.sum() * b.sum(), [(2, 2), (3, 1)]),
    (
        "composite",
        # c * c + c * c keeps the divisor at least 0.5 for every drawn c.
        lambda a, b, c: (a.matmul(b)[::-1, 1:] - c) / (c * c + c * c),
        [(3, 2), (2, 4), (3, 3)],
    ),
    ("rows-of-a-product", lambda a, b: a.matmul(b)[0] * a.matmul(b)[-1], [(2, 3), (3, 2)]),
]


@pytest.mark.parametrize(
    "forward, shapes", [c[1:] for c in CENTRAL_DIFFERENCE_CASES], ids=[c[0] for c in CENTRAL_DIFFERENCE_CASES]
)
@settings(differential, max_examples=25)
@given(st.data())
def test_every_gradient_rule_and_composition_matches_central_differences(forward, shapes, data):
    inputs = [data.draw(hnp.arrays(np.float64, shape, elements=nonzero_moderate)) for shape in shapes]
    tensors = [Tensor(v) for v in inputs]
    forward(*tensors).backward()
    for tensor, expected in zip(tensors, numeric_gradients(forward, inputs)):
        np.testing.assert_allclose(tensor.grad, expected, rtol=1e-6, atol=1e-6)


# --- evaluate's number rules ------------------------------------------------------------

int32 = st.integers(-(2**31), 2**31 - 1)
near_int32_edges = st.sampled_from([0, 1, -1, 2**31 - 1, -(2**31), 2**16, 46341, -46341])
beyond_int32 = st.sampled_from([2**31, -(2**31) - 1, 2**63, 10**30])
integer = st.one_of(int32, near_int32_edges, st.booleans())
number_symbols = st.sampled_from("+-*/")


def wrap32(value):
    return (value + 2**31) % 2**32 - 2**31


def ieee(symbol, a, b):
    with np.errstate(all="ignore"):
        return float(ELEMENTWISE[symbol](np.float64(a), np.float64(b)))


def assert_same_float(actual, expected):
    assert type(actual) is float
    assert_same_doubles(np.array([[actual]]), np.array([[expected]]))


@differential
@given(number_symbols, integer, integer)
def test_integer_rule_wraps_like_32_bit_twos_complement(symbol, a, b):
    result = Evaluator().evaluate(symbol, a, b)
    if symbol == "/":
        assert_same_float(result, ieee(symbol, a, b))
    else:
        assert type(result) is int
        assert result == wrap32(ELEMENTWISE[symbol](int(a), int(b)))


@differential
@given(number_symbols, st.one_of(any_double, integer), any_double, st.booleans())
def test_float_rule_is_ieee_double_arithmetic(symbol, a, b, swap):
    if swap:
        a, b = b, a
    assert_same_float(Evaluator().evaluate(symbol, a, b), ieee(symbol, a, b))


@differential
@given(number_symbols, beyond_int32, st.one_of(integer, beyond_int32), st.booleans())
def test_integers_beyond_32_bits_are_refused(symbol, a, b, swap):
    if swap:
        a, b = b, a
    with pytest.raises(RuntimeError, match="Unable to cast"):
        Evaluator().evaluate(symbol, a, b)


@differential
@given(st.text(), st.text())
def test_string_rule_concatenates(a, b):
    assert Evaluator().evaluate("+", a, b) == a + b
