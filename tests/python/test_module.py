import ctypes
import re
import types

import numpy as np
import pytest

import tarnex
from tarnex import Evaluator, Tensor

# Attributes pybind11 itself puts on every class it creates.
LIBRARY_ATTRIBUTES = {"__doc__", "__module__", "_pybind11_conduit_v1_", "__buffer__", "__release_buffer__"}


def test_module_carries_docstring_and_exactly_two_classes():
    assert tarnex.__doc__ == "tarnex C++ core engine"
    public = [name for name in dir(tarnex) if not name.startswith("__")]
    assert public == ["Evaluator", "Tensor"]
    assert not any(isinstance(getattr(tarnex, name), types.BuiltinFunctionType) for name in dir(tarnex))


@pytest.mark.parametrize(
    "cls, members",
    [
        (
            Tensor,
            ["__init__", "__add__", "__sub__", "__mul__", "__truediv__", "__rmul__",
             "matmul", "sum", "backward", "grad", "__getitem__", "__float__", "__int__", "__repr__"],
        ),
        (
            Evaluator,
            ["__init__", "assign_variable", "get_variable", "set_grad_enabled",
             "evaluate", "matmul", "enter_scope", "exit_scope"],
        ),
    ],
)
def test_members_are_registered_in_order(cls, members):
    assert [name for name in vars(cls) if name not in LIBRARY_ATTRIBUTES] == members


@pytest.mark.parametrize(
    "member, overloads",
    [
        (Tensor.__init__, ["arg0: collections.abc.Sequence[collections.abc.Sequence[", "arg0: typing.Annotated[numpy"]),
        (Tensor.__mul__, ["arg0: tarnex.Tensor", "arg0: typing.SupportsFloat"]),
        (Tensor.__getitem__, ["(self: tarnex.Tensor, arg0: tuple) -> object",
                              "(self: tarnex.Tensor, arg0: object) -> object"]),
    ],
)
def test_overloads_are_tried_in_registration_order(member, overloads):
    lines = [line for line in member.__doc__.splitlines() if re.match(r"\d+\. ", line)]
    assert len(lines) == len(overloads)
    for line, expected in zip(lines, overloads):
        assert expected in line


@pytest.mark.parametrize(
    "member, signature",
    [
        (Tensor.matmul, "matmul(self: tarnex.Tensor, arg0: tarnex.Tensor) -> tarnex.Tensor"),
        (Tensor.sum, "sum(self: tarnex.Tensor) -> tarnex.Tensor"),
        (Tensor.backward, "backward(self: tarnex.Tensor) -> None"),
        (Evaluator.assign_variable, "assign_variable(self: tarnex.Evaluator, arg0: str, arg1: object) -> None"),
        (Evaluator.get_variable, "get_variable(self: tarnex.Evaluator, arg0: str) -> object"),
        (Evaluator.set_grad_enabled, "set_grad_enabled(self: tarnex.Evaluator, arg0: bool) -> None"),
        (Evaluator.evaluate,
         "evaluate(self: tarnex.Evaluator, arg0: str, arg1: object, arg2: object) -> object"),
        (Evaluator.matmul, "matmul(self: tarnex.Evaluator, arg0: object, arg1: object) -> object"),
        (Evaluator.exit_scope, "exit_scope(self: tarnex.Evaluator) -> None"),
    ],
)
def test_signatures_render_unnamed_parameters(member, signature):
    assert member.__doc__.splitlines()[0] == signature


@pytest.mark.parametrize(
    "call",
    [
        lambda: Tensor(arg0=[[1.0]]),
        lambda: Tensor([[1.0]]).matmul(arg0=Tensor([[1.0]])),
        lambda: Evaluator().get_variable(arg0="x"),
        lambda: Evaluator().set_grad_enabled(arg0=True),
        lambda: Evaluator().evaluate("+", 1, arg2=2),
    ],
)
def test_keyword_arguments_are_refused(call):
    with pytest.raises(TypeError, match="incompatible"):
        call()


def test_incompatible_arguments_list_the_registered_signatures():
    with pytest.raises(TypeError) as sum_error:
        Tensor.sum(5)
    assert str(sum_error.value) == (
        "sum(): incompatible function arguments. The following argument types are supported:\n"
        "    1. (self: tarnex.Tensor) -> tarnex.Tensor\n\nInvoked with: 5"
    )

    with pytest.raises(TypeError) as lookup_error:
        Evaluator().get_variable(5)
    assert re.fullmatch(
        r"get_variable\(\): incompatible function arguments\. The following argument types are supported:\n"
        r"    1\. \(self: tarnex\.Evaluator, arg0: str\) -> object\n\n"
        r"Invoked with: <tarnex\.Evaluator object at 0x[0-9a-f]+>, 5",
        str(lookup_error.value),
    )

    with pytest.raises(TypeError) as constructor_error:
        Tensor()
    message = str(constructor_error.value)
    assert message.startswith("__init__(): incompatible constructor arguments.")
    assert "1. tarnex.Tensor(arg0: collections.abc.Sequence[" in message
    assert "2. tarnex.Tensor(arg0: typing.Annotated[numpy.typing.ArrayLike, numpy.float64])" in message
    assert message.endswith("\nInvoked with: ")


@pytest.mark.parametrize("make", [lambda: Tensor([[1.0]]), Evaluator])
def test_instances_have_no_attribute_dictionary(make):
    instance = make()
    with pytest.raises(AttributeError):
        instance.anything = 1


def test_python_subclasses_construct_through_inherited_constructors():
    class Named(Tensor):
        pass

    class Session(Evaluator):
        pass

    from_rows = Named([[1.0, 2.0]])
    from_array = Named(np.array([[3.0, 4.0]]))
    assert isinstance(from_rows, Tensor)
    # The subclass instance binds to its own native tensor.
    np.testing.assert_array_equal(np.asarray(from_rows + from_array), [[4.0, 6.0]])
    session = Session()
    session.assign_variable("x", from_rows)
    assert session.get_variable("x") is from_rows


# Each name was checked against `nm -D --defined-only` of the built module.
@pytest.mark.parametrize(
    "symbol",
    [
        "_ZNK6Tensor11get_elementEii",
        "_ZN6Tensor8backwardEv",
        "_ZN6TensorC1Ev",
        "_ZN6TensorC1ERKS_",
        "_ZN6TensorC1EOS_",
        "_ZN6TensorD1Ev",
        "_ZNK6TensorplERKS_",
        "_ZNK6TensormlEd",
        "_ZNK6Tensor6matmulERKS_",
        "_ZNK6Tensor5sliceE5SliceS0_",
        "_ZN9EvaluatorC1Ev",
        "_ZN9EvaluatorC1ERKS_",
        "_ZN9Evaluator11enter_scopeEv",
        "_ZN9Evaluator10exit_scopeEv",
        "_ZN9Evaluator16set_grad_enabledEb",
    ],
)
def test_native_classes_are_exported_from_the_shared_library(symbol):
    library = ctypes.CDLL(tarnex.__file__)
    assert hasattr(library, symbol)


# A member that takes a std::string is named after the C++ runtime the module was
# built with: the system's libstdc++ in the development build, the libc++ inside
# the module in the portable release (scripts/build_portable_wheel.sh).
EVALUATE_BY_RUNTIME = {
    "libstdc++": "_ZN9Evaluator8evaluateERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKN8pybind116objectESB_",
    "libc++": "_ZN9Evaluator8evaluateERKNSt3__112basic_stringIcNS0_11char_traitsIcEENS0_9allocatorIcEEEERKN8pybind116objectESC_",
}


def test_evaluate_is_exported_under_the_name_of_one_cxx_runtime():
    library = ctypes.CDLL(tarnex.__file__)
    assert [runtime for runtime, symbol in EVALUATE_BY_RUNTIME.items() if hasattr(library, symbol)] in (
        ["libstdc++"], ["libc++"])
