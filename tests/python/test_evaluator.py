import gc
import math
import operator
import weakref

import numpy as np
import pytest

from tarnex import Evaluator, Tensor


class Box:
    """A value that can be watched for release."""


UNSUPPORTED_MESSAGE = "Unsupported types for operator {}: '{}' and '{}'"


# --- scopes and variables ---------------------------------------------------


def test_lookup_of_an_unknown_name_fails():
    with pytest.raises(RuntimeError) as error:
        Evaluator().get_variable("x")
    assert str(error.value) == "Undefined variable: x"


@pytest.mark.parametrize("value", [Box(), [1, 2], Tensor([[1.0]]), None, 3, "text"])
def test_lookup_returns_the_stored_object_itself(value):
    evaluator = Evaluator()
    evaluator.assign_variable("x", value)
    assert evaluator.get_variable("x") is value


def test_inner_scope_shadows_and_exit_restores():
    evaluator = Evaluator()
    evaluator.assign_variable("x", 1)
    evaluator.enter_scope()
    assert evaluator.get_variable("x") == 1
    evaluator.assign_variable("x", 2)
    evaluator.assign_variable("inner", 3)
    assert evaluator.get_variable("x") == 2
    evaluator.exit_scope()
    assert evaluator.get_variable("x") == 1
    with pytest.raises(RuntimeError, match="^Undefined variable: inner$"):
        evaluator.get_variable("inner")


def test_global_names_are_visible_at_any_depth():
    evaluator = Evaluator()
    evaluator.assign_variable("g", "global")
    for _ in range(50):
        evaluator.enter_scope()
    assert evaluator.get_variable("g") == "global"


@pytest.mark.parametrize("depth", [0, 1, 3])
def test_global_scope_cannot_be_exited(depth):
    evaluator = Evaluator()
    evaluator.assign_variable("g", 1)
    for _ in range(depth):
        evaluator.enter_scope()
    for _ in range(depth):
        evaluator.exit_scope()
    with pytest.raises(RuntimeError) as error:
        evaluator.exit_scope()
    assert str(error.value) == "Internal error: Cannot exit the global scope."
    assert evaluator.get_variable("g") == 1


def test_evaluator_releases_its_values_when_destroyed():
    evaluator = Evaluator()
    value = Box()
    watcher = weakref.ref(value)
    evaluator.assign_variable("x", value)
    del value, evaluator
    gc.collect()
    assert watcher() is None


def test_names_are_compared_byte_for_byte():
    evaluator = Evaluator()
    evaluator.assign_variable("", "empty")
    evaluator.assign_variable("x", "lower")
    evaluator.assign_variable("X", "upper")
    evaluator.assign_variable(b"caf\xc3\xa9", "bytes")
    assert evaluator.get_variable("") == "empty"
    assert evaluator.get_variable("x") == "lower"
    assert evaluator.get_variable("X") == "upper"
    assert evaluator.get_variable("café") == "bytes"


@pytest.mark.parametrize("name", [5, None, 1.5, "\ud800"])
def test_names_that_are_not_strings_are_refused(name):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Evaluator().assign_variable(name, 1)


# --- evaluate: numbers and strings ------------------------------------------


@pytest.mark.parametrize(
    "symbol, a, b, expected",
    [
        ("+", 1, 2, 3),
        ("-", 1, 2, -1),
        ("*", -3, 4, -12),
        ("/", 7, 2, 3.5),
        ("/", 6, 3, 2.0),
        ("+", True, True, 2),
        ("*", 2, 0.5, 1.0),
        ("-", 1.5, 2, -0.5),
        ("/", 1.0, 4, 0.25),
        ("+", 2147483647, 1, -2147483648),
        ("-", -2147483648, 1, 2147483647),
        ("*", 65536, 65536, 0),
        ("*", 65537, 65537, 131073),
        ("+", "ab", "cd", "abcd"),
        ("+", "", "é", "é"),
    ],
)
def test_number_and_string_rules(symbol, a, b, expected):
    result = Evaluator().evaluate(symbol, a, b)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "a, b, expected",
    [(1, 0, math.inf), (-1, 0, -math.inf), (1.0, -0.0, -math.inf), (1, 0.0, math.inf)],
)
def test_division_by_zero_gives_an_infinity(a, b, expected):
    assert Evaluator().evaluate("/", a, b) == expected


@pytest.mark.parametrize("a, b", [(0, 0), (0.0, 0), (0, 0.0)])
def test_zero_over_zero_gives_nan(a, b):
    assert math.isnan(Evaluator().evaluate("/", a, b))


@pytest.mark.parametrize(
    "symbol, a, b",
    [("+", 2147483648, 0), ("-", 0, -2147483649), ("+", 2**1100, 0.5), ("+", "\ud800", "a")],
)
def test_operands_that_do_not_convert_raise_runtime_error(symbol, a, b):
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        Evaluator().evaluate(symbol, a, b)


@pytest.mark.parametrize(
    "symbol, a, b, names",
    [
        ("*", "a", 3, ("str", "int")),
        ("-", "a", "b", ("str", "str")),
        ("+", Tensor([[1.0]]), 1.0, ("Tensor", "float")),
        ("/", 2, Tensor([[1.0]]), ("int", "Tensor")),
        ("@", Tensor([[1.0]]), Tensor([[1.0]]), ("Tensor", "Tensor")),
        ("**", 2, 3, ("int", "int")),
        ("", 2, 3, ("int", "int")),
        ("%", 2, 3, ("int", "int")),
        ("++", "a", "b", ("str", "str")),
        ("+", None, 1, ("NoneType", "int")),
        ("+", np.ones((1, 1)), np.ones((1, 1)), ("ndarray", "ndarray")),
        ("+", 1j, 1, ("complex", "int")),
        ("*", [1], 2, ("list", "int")),
    ],
)
def test_unsupported_combinations_name_both_types(symbol, a, b, names):
    with pytest.raises(RuntimeError) as error:
        Evaluator().evaluate(symbol, a, b)
    assert str(error.value) == UNSUPPORTED_MESSAGE.format(symbol, *names)


# --- evaluate: tensors and arrays -------------------------------------------


@pytest.mark.parametrize(
    "symbol, expected",
    [("+", [[4.0, 6.0]]), ("-", [[-2.0, -2.0]]), ("*", [[3.0, 8.0]]), ("/", [[1.0 / 3.0, 0.5]])],
)
def test_tensor_pairs_use_elementwise_operators(symbol, expected):
    a = Tensor([[1.0, 2.0]])
    b = Tensor([[3.0, 4.0]])
    result = Evaluator().evaluate(symbol, a, b)
    assert isinstance(result, Tensor) and result is not a and result is not b
    np.testing.assert_array_equal(np.asarray(result), expected)


@pytest.mark.parametrize("order", ["tensor-first", "number-first"])
def test_tensor_times_number_is_a_recorded_scalar_product(order):
    tensor = Tensor([[1.0, -2.0]])
    operands = (tensor, 2) if order == "tensor-first" else (2, tensor)
    result = Evaluator().evaluate("*", *operands)
    np.testing.assert_array_equal(np.asarray(result), [[2.0, -4.0]])
    result.backward()
    np.testing.assert_array_equal(tensor.grad, [[2.0, 2.0]])


def test_tensor_subclasses_count_as_tensors():
    class Named(Tensor):
        pass

    product = Evaluator().evaluate("*", Named([[2.0]]), Named([[3.0]]))
    np.testing.assert_array_equal(np.asarray(product), [[6.0]])


def test_elementwise_shape_errors_pass_through():
    with pytest.raises(RuntimeError) as error:
        Evaluator().evaluate("+", Tensor(np.ones((2, 2))), Tensor(np.ones((1, 2))))
    assert str(error.value) == "Tensor shapes are incompatible for elementwise operation."


def test_arrays_use_their_own_operator_methods():
    evaluator = Evaluator()
    array = np.array([[1.0, 2.0]])
    np.testing.assert_array_equal(evaluator.evaluate("+", array, 1), [[2.0, 3.0]])
    np.testing.assert_array_equal(evaluator.evaluate("-", 1, array), [[0.0, -1.0]])
    np.testing.assert_array_equal(evaluator.evaluate("/", 1.0, array), [[1.0, 0.5]])
    # NumPy reads the tensor through its buffer.
    np.testing.assert_array_equal(evaluator.evaluate("*", array, Tensor([[3.0, 4.0]])), [[3.0, 8.0]])


@pytest.mark.parametrize("op, python_operator", [("+", operator.add), ("-", operator.sub),
                                                 ("*", operator.mul), ("/", operator.truediv)])
def test_tensor_with_array_returns_what_the_tensor_method_returns(op, python_operator):
    tensor, array = Tensor([[1.0, 2.0]]), np.array([[4.0, 8.0]])
    assert Evaluator().evaluate(op, tensor, array) is NotImplemented
    # The documented way to the array result: Python's operator tries the array's reflected method.
    result = python_operator(tensor, array)
    assert type(result) is np.ndarray
    np.testing.assert_array_equal(result, python_operator(np.array([[1.0, 2.0]]), array))


def test_errors_of_array_methods_propagate():
    with pytest.raises(ValueError):
        Evaluator().evaluate("+", np.ones((2, 3)), Tensor(np.ones((3, 2))))


def test_gradients_of_an_evaluated_product_reach_the_stored_operands():
    evaluator = Evaluator()
    evaluator.assign_variable("a", Tensor([[1.0, 2.0], [3.0, 4.0]]))
    evaluator.assign_variable("b", Tensor(np.array([[5.0, 6.0], [7.0, 8.0]])))
    a = evaluator.get_variable("a")
    b = evaluator.get_variable("b")
    evaluator.evaluate("*", a, b).sum().backward()
    np.testing.assert_array_equal(evaluator.get_variable("a").grad, np.asarray(b))
    np.testing.assert_array_equal(evaluator.get_variable("b").grad, np.asarray(a))


# --- matmul -----------------------------------------------------------------


def test_matmul_multiplies_tensors_as_matrices():
    a = Tensor([[1.0, 2.0]])
    b = Tensor([[3.0], [4.0]])
    product = Evaluator().matmul(a, b)
    np.testing.assert_array_equal(np.asarray(product), [[11.0]])
    product.backward()
    np.testing.assert_array_equal(a.grad, [[3.0, 4.0]])


@pytest.mark.parametrize(
    "a, b",
    [
        (np.ones((1, 1)), Tensor([[1.0]])),
        (Tensor([[1.0]]), np.ones((1, 1))),
        (Tensor([[1.0]]), 2.0),
        (3, Tensor([[1.0]])),
        (None, None),
    ],
)
def test_matmul_accepts_only_tensors(a, b):
    with pytest.raises(RuntimeError) as error:
        Evaluator().matmul(a, b)
    assert str(error.value) == "matmul is only defined for Tensors."


def test_matmul_shape_errors_pass_through():
    with pytest.raises(RuntimeError, match="^Tensor shapes are incompatible for matrix multiplication.$"):
        Evaluator().matmul(Tensor(np.ones((2, 3))), Tensor(np.ones((2, 3))))


# --- set_grad_enabled -------------------------------------------------------

RECORDING_OPERATIONS = [
    ("add", lambda t, u: t + u),
    ("sub", lambda t, u: t - u),
    ("mul", lambda t, u: t * u),
    ("div", lambda t, u: t / u),
    ("mul-scalar", lambda t, u: t * 3.0),
    ("rmul", lambda t, u: 3.0 * t),
    ("matmul", lambda t, u: t.matmul(u)),
    ("sum", lambda t, u: t.sum()),
    ("get-row", lambda t, u: t[1]),
    ("slice", lambda t, u: t[0:2, ::-1]),
    ("evaluate", lambda t, u: Evaluator().evaluate("*", t, u)),
    ("evaluate-scalar", lambda t, u: Evaluator().evaluate("*", 2, t)),
    ("evaluator-matmul", lambda t, u: Evaluator().matmul(t, u)),
]


@pytest.mark.parametrize("forward", [op for _, op in RECORDING_OPERATIONS], ids=[n for n, _ in RECORDING_OPERATIONS])
@pytest.mark.parametrize("enabled", [True, False])
def test_operations_record_only_while_recording_is_on(forward, enabled):
    Evaluator().set_grad_enabled(enabled)
    t = Tensor([[1.0, 2.0], [3.0, 4.0]])
    u = Tensor([[5.0, 6.0], [7.0, 8.0]])
    result = forward(t, u)
    Evaluator().set_grad_enabled(True)
    # backward() ignores the switch; only a recorded result passes gradient on.
    result.backward()
    assert bool(t.grad.any()) is enabled
    np.testing.assert_array_equal(result.grad, np.ones(np.asarray(result).shape))


def test_switch_is_shared_by_all_evaluators_and_not_retroactive():
    first, second = Evaluator(), Evaluator()
    t = Tensor([[1.0]])
    recorded = t * 2.0
    first.set_grad_enabled(False)
    unrecorded = second.evaluate("*", t, 3.0)
    second.set_grad_enabled(True)
    recorded.backward()
    unrecorded.backward()
    assert t.grad[0, 0] == 2.0


@pytest.mark.parametrize(
    "flag, recording",
    [(False, False), (True, True), (None, False), (0, False), (2, True), (np.bool_(False), False), (1.0, True)],
)
def test_switch_takes_the_standard_bool_conversion(flag, recording):
    Evaluator().set_grad_enabled(flag)
    t = Tensor([[1.0]])
    (t * 1.0).backward()
    assert bool(t.grad[0, 0]) is recording


@pytest.mark.parametrize("flag", ["yes", [True], Box()])
def test_switch_refuses_values_without_a_truth_number(flag):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        Evaluator().set_grad_enabled(flag)
