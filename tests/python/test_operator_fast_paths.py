"""Tensor's number slots take exact, initialised tensors (and for * a plain
float or int) straight to the core. Every other operand pair must run exactly
the method calls, in the order, that Python's binary-operator protocol ran
when Tensor had CPython's generic slots: the table below was recorded from
the module before the fast paths existed."""

import operator
import subprocess
import sys
import threading
import weakref

import numpy as np
import pytest

from operator_protocol_record import RECORDED
from tarnex import Evaluator, Tensor

CALLS = []

OPERATORS = {
    "+": ("__add__", "__radd__", operator.add),
    "-": ("__sub__", "__rsub__", operator.sub),
    "*": ("__mul__", "__rmul__", operator.mul),
    "/": ("__truediv__", "__rtruediv__", operator.truediv),
}


def logged(owner, name, answer):
    def method(self, other):
        CALLS.append(f"{owner}.{name}")
        return answer

    return method


def with_methods(owner, bases, forward=None, reflected=None):
    """A class whose operator methods log their calls and answer as given."""
    namespace = {}
    for name, reflected_name, _ in OPERATORS.values():
        if forward is not None:
            namespace[name] = logged(owner, name, forward)
        if reflected is not None:
            namespace[reflected_name] = logged(owner, reflected_name, reflected)
    return type(owner, bases, namespace)


class Plain(Tensor):
    pass


# Its reflected methods must win over the left tensor's own ones.
Reflecting = with_methods("Reflecting", (Tensor,), reflected="reflected")
Declining = with_methods("Declining", (Tensor,), forward=NotImplemented, reflected=NotImplemented)
Other = with_methods("Other", (), forward=NotImplemented, reflected=NotImplemented)
Answering = with_methods("Answering", (), reflected="answered")
Mixin = with_methods("Mixin", (), forward=NotImplemented, reflected=NotImplemented)


class Mixed(Tensor, Mixin):
    pass


class Base(Tensor):
    pass


class Derived(Base):
    pass


OPERANDS = {
    "t": lambda: Tensor([[1.0, 2.0], [3.0, 4.0]]),
    "t1": lambda: Tensor([[2.0]]),
    "blank": lambda: Tensor.__new__(Tensor),
    "Plain": lambda: Plain([[5.0, 6.0], [7.0, 8.0]]),
    "Plain1": lambda: Plain([[3.0]]),
    "Reflecting": lambda: Reflecting([[1.0, 1.0], [1.0, 1.0]]),
    "Declining": lambda: Declining([[1.0, 1.0], [1.0, 1.0]]),
    "Mixed": lambda: Mixed([[2.0, 2.0], [2.0, 2.0]]),
    "Derived": lambda: Derived([[4.0, 4.0], [4.0, 4.0]]),
    "Base blank": lambda: Base.__new__(Base),
    "Other": Other,
    "Answering": Answering,
    "Mixin": Mixin,
    "2.0": lambda: 2.0,
    "3": lambda: 3,
    "True": lambda: True,
    "2**1100": lambda: 2**1100,
    "np.float64": lambda: np.float64(2.0),
    "None": lambda: None,
    "str": lambda: "s",
}
TENSOR_SIDE = ["t", "t1", "blank"]
# + and * for every pair; - and / (shaped like +: Tensor has no reflected method) for the tensor classes and Other.
PAIRS = [(left, right) for left in TENSOR_SIDE for right in OPERANDS] + [
    (left, right) for left in OPERANDS if left not in TENSOR_SIDE for right in TENSOR_SIDE
]


def outcome(symbol, left_kind, right_kind):
    """The result (with which operands a backward pass reaches) or the
    exception, and the logged method calls that produced it."""
    left, right = OPERANDS[left_kind](), OPERANDS[right_kind]()
    CALLS.clear()
    try:
        result = OPERATORS[symbol][2](left, right)
    except Exception as error:
        answer = f"{type(error).__name__}: {error}"
    else:
        if isinstance(result, Tensor):
            values = np.asarray(result)
            result.sum().backward()
            reached = [side for side, operand in (("L", left), ("R", right))
                       if isinstance(operand, Tensor) and np.asarray(operand.grad).any()]
            answer = f"{type(result).__name__}{values.tolist()} grad:{''.join(reached) or '-'}"
        else:
            answer = repr(result)
    return " <- ".join([answer, *CALLS]) if CALLS else answer


@pytest.mark.parametrize(
    "symbol, left, right, recorded", RECORDED, ids=[f"{left} {symbol} {right}" for symbol, left, right, _ in RECORDED]
)
def test_operands_run_the_recorded_protocol(symbol, left, right, recorded):
    assert outcome(symbol, left, right) == recorded


def test_the_table_covers_every_operand_pair_for_plus_and_times():
    recorded = {(symbol, left, right) for symbol, left, right, _ in RECORDED}
    assert {(symbol, left, right) for symbol in "+*" for left, right in PAIRS} <= recorded


# --- fast results against the binding library's own path ----------------------

# Each call on exact tensors, and the same call through the library's methods
# (a subclass instance never takes a fast path).
FAST_CALLS = {
    "a + b": lambda a, b: a + b,
    "a - b": lambda a, b: a - b,
    "a * b": lambda a, b: a * b,
    "a / b": lambda a, b: a / b,
    "a * 2.5": lambda a, b: a * 2.5,
    "2.5 * a": lambda a, b: 2.5 * a,
    "a * -3": lambda a, b: a * -3,
    "3 * a": lambda a, b: 3 * a,
    "a.matmul(b)": lambda a, b: a.matmul(b),
    "a.sum()": lambda a, b: a.sum(),
    "a[1]": lambda a, b: a[1],
    "a[-2]": lambda a, b: a[-2],
    "a[0:2]": lambda a, b: a[0:2],
    "a[::-2]": lambda a, b: a[::-2],
    "a[1, 2]": lambda a, b: a[1, 2],
    "a[:, 1]": lambda a, b: a[:, 1],
    "a[2:0:-1, ::2]": lambda a, b: a[2:0:-1, ::2],
}


def operands(kind):
    values = np.arange(1.0, 10.0).reshape(3, 3)
    return kind(values), kind(values[::-1] + 0.5)


@pytest.mark.parametrize("recording", [True, False], ids=["recording", "not recording"])
@pytest.mark.parametrize("call", FAST_CALLS.values(), ids=FAST_CALLS.keys())
def test_fast_results_match_the_library_path(call, recording):
    Evaluator().set_grad_enabled(recording)
    outcomes = []
    for kind in (Tensor, Plain):
        a, b = operands(kind)
        result = call(a, b)
        if isinstance(result, float):
            outcomes.append(result)
            continue
        assert type(result) is Tensor
        result.sum().backward()
        outcomes.append([np.asarray(result).tobytes(), a.grad.tobytes(), b.grad.tobytes()])
    assert outcomes[0] == outcomes[1]


def test_fast_results_are_ordinary_tensor_objects():
    a, b = operands(Tensor)
    result = a + b
    assert result is not a and type(result) is Tensor
    assert repr(result) == repr(Tensor(np.asarray(result)))
    watcher = weakref.ref(result)
    del result
    assert watcher() is None
    kept = a * 2.0
    evaluator = Evaluator()
    evaluator.assign_variable("kept", kept)
    assert evaluator.get_variable("kept") is kept


# In a child: pickling leaves a cache (__slotnames__) in the class's namespace.
PICKLE_REFUSALS = """
import pickle
from tarnex import Tensor

tensor = Tensor([[1.0, 2.0]])
for made in (tensor, tensor + tensor, tensor.sum(), tensor[0:1]):
    try:
        pickle.dumps(made)
    except TypeError as error:
        print(error)
"""


def test_fast_results_refuse_pickling_like_constructed_tensors():
    child = subprocess.run([sys.executable, "-c", PICKLE_REFUSALS], capture_output=True, text=True, timeout=60)
    assert child.returncode == 0, child.stderr[-3000:]
    refusals = child.stdout.splitlines()
    assert len(refusals) == 4 and len(set(refusals)) == 1


def test_fast_calls_hold_no_references():
    a, b = operands(Tensor)
    before = sys.getrefcount(a), sys.getrefcount(b)
    for _ in range(100):
        for call in FAST_CALLS.values():
            call(a, b)
    assert (sys.getrefcount(a), sys.getrefcount(b)) == before


def test_threads_share_the_fast_paths():
    a, b = operands(Tensor)
    expected = {name: call(a, b) for name, call in FAST_CALLS.items()}
    expected = {name: v if isinstance(v, float) else np.asarray(v).tobytes() for name, v in expected.items()}
    failures = []

    def work():
        try:
            for _ in range(300):
                for name, call in FAST_CALLS.items():
                    result = call(a, b)
                    got = result if isinstance(result, float) else np.asarray(result).tobytes()
                    if got != expected[name]:
                        failures.append(name)
                    a.grad  # the direct getter, its array dropped at once
        except Exception as error:  # reported below
            failures.append(repr(error))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
    finally:
        sys.setswitchinterval(interval)
    assert not any(thread.is_alive() for thread in threads)
    assert failures == []


# --- direct entries: the library's answers to everything else -------------------

TENSOR_REPR = "Tensor(\n1 2\n3 4\n)"
MATMUL_SIGNATURES = (
    "matmul(): incompatible function arguments. The following argument types are supported:\n"
    "    1. (self: tarnex.Tensor, arg0: tarnex.Tensor) -> tarnex.Tensor\n\nInvoked with: "
)
SUM_SIGNATURES = (
    "sum(): incompatible function arguments. The following argument types are supported:\n"
    "    1. (self: tarnex.Tensor) -> tarnex.Tensor\n\nInvoked with: "
)
NOT_INITIALISED = "ValueError: Tensor object is not initialised: its __init__ was never called."


# Recorded from the module before the direct entries existed.
@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda t: t.matmul(2.0), f"TypeError: {MATMUL_SIGNATURES}{TENSOR_REPR}, 2.0"),
        (lambda t: t.matmul(), f"TypeError: {MATMUL_SIGNATURES}{TENSOR_REPR}"),
        (lambda t: t.matmul(t, t), f"TypeError: {MATMUL_SIGNATURES}{TENSOR_REPR}, {TENSOR_REPR}, {TENSOR_REPR}"),
        (lambda t: t.matmul(arg0=t), f"TypeError: {MATMUL_SIGNATURES}{TENSOR_REPR}; kwargs: arg0={TENSOR_REPR}"),
        (lambda t: Tensor.matmul(5, t), f"TypeError: {MATMUL_SIGNATURES}5, {TENSOR_REPR}"),
        (lambda t: t.matmul(Tensor([[2.0]])), "RuntimeError: Tensor shapes are incompatible for matrix multiplication."),
        (lambda t: t.matmul(Tensor.__new__(Tensor)), NOT_INITIALISED),
        (lambda t: Tensor.sum(5), f"TypeError: {SUM_SIGNATURES}5"),
        (lambda t: t.sum(1), f"TypeError: {SUM_SIGNATURES}{TENSOR_REPR}, 1"),
        (lambda t: t.sum(x=1), f"TypeError: {SUM_SIGNATURES}{TENSOR_REPR}; kwargs: x=1"),
        (lambda t: Tensor.__new__(Tensor).sum(), NOT_INITIALISED),
        (
            lambda t: Tensor.grad.fget(5),
            "TypeError: (): incompatible function arguments. The following argument types are supported:\n"
            "    1. (arg0: tarnex.Tensor) -> numpy.typing.NDArray[numpy.float64]\n\nInvoked with: 5",
        ),
        (lambda t: Tensor.__new__(Tensor).grad, NOT_INITIALISED),
        (lambda t: setattr(t, "grad", 1), "AttributeError: property 'grad' of 'Tensor' object has no setter"),
        (lambda t: Tensor.__new__(Tensor)[0], NOT_INITIALISED),
        (lambda t: t[2], "IndexError: Tensor row index out of range."),
        (lambda t: t[::0], "ValueError: slice step cannot be zero"),
        (lambda t: t[0, 0, 0], "IndexError: Tensor slicing supports at most 2 dimensions."),
        (lambda t: t[()], "IndexError: tuple index out of range"),
    ],
)
def test_direct_entries_fail_as_before(call, expected):
    with pytest.raises(Exception) as error:
        call(Tensor([[1.0, 2.0], [3.0, 4.0]]))
    assert f"{type(error.value).__name__}: {error.value}" == expected


@pytest.mark.parametrize("name", ["matmul", "sum", "__getitem__"])
def test_direct_entries_keep_the_library_member_objects(name):
    member = vars(Tensor)[name]
    assert type(member).__name__ == "instancemethod"
    assert member.__func__.__name__ == name
    assert type(vars(Tensor)["grad"]) is property
