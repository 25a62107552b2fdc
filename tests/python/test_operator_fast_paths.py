"""Tensor's operator methods take exact, initialised tensors (and for * a
plain float or int) straight to the core. Every other operand pair, in every
state of the classes, must run exactly the method calls, in the order, that
Python's binary-operator protocol ran with the binding library's own members:
the tables were recorded from the module before the fast paths existed."""

import operator
import sys
import threading
import weakref

import numpy as np
import pytest

from operator_protocol_record import RECORDED, RECORDED_STATES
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


def reached(left, right):
    """Which tensor operands a backward pass from the result reaches."""
    sides = [side for side, operand in (("L", left), ("R", right))
             if isinstance(operand, Tensor) and np.asarray(operand.grad).any()]
    return f"grad:{''.join(sides) or '-'}"


def gradients(left, right):
    """The gradients a backward pass from the result leaves on tensor operands."""
    return " ".join(f"{side}{np.asarray(operand.grad).tolist()}"
                    for side, operand in (("L", left), ("R", right)) if isinstance(operand, Tensor))


def described(symbol, left, right, backward_pass):
    """The result (and what `backward_pass` tells of a backward pass from it) or
    the exception, and the logged method calls that produced it."""
    CALLS.clear()
    try:
        result = OPERATORS[symbol][2](left, right)
    except Exception as error:
        answer = f"{type(error).__name__}: {error}"
    else:
        if isinstance(result, Tensor):
            values = np.asarray(result)
            result.sum().backward()
            answer = f"{type(result).__name__}{values.tolist()} {backward_pass(left, right)}"
        else:
            answer = repr(result)
    return " <- ".join([answer, *CALLS]) if CALLS else answer


def outcome(symbol, left_kind, right_kind):
    return described(symbol, OPERANDS[left_kind](), OPERANDS[right_kind](), reached)


@pytest.mark.parametrize(
    "symbol, left, right, recorded", RECORDED, ids=[f"{left} {symbol} {right}" for symbol, left, right, _ in RECORDED]
)
def test_operands_run_the_recorded_protocol(symbol, left, right, recorded):
    assert outcome(symbol, left, right) == recorded


def test_the_table_covers_every_operand_pair_for_plus_and_times():
    recorded = {(symbol, left, right) for symbol, left, right, _ in RECORDED}
    assert {(symbol, left, right) for symbol in "+*" for left, right in PAIRS} <= recorded


# --- the protocol after classes change -----------------------------------------

# Each state makes its classes, initialises their instances and only then
# changes a class, so that nothing that happens on initialisation can undo
# the change. Operands named s and s1 are of the changed class.


def calling(owner, name, method):
    """`method` (a function taking self) behind a logged call."""
    def call(self, other):
        CALLS.append(f"{owner}.{name}")
        return method(self, other)

    return call


FORWARD = [name for name, _, _ in OPERATORS.values()]
REFLECTED = [name for _, name, _ in OPERATORS.values()]


def instances(cls):
    return {"s": cls([[5.0, 6.0], [7.0, 8.0]]), "s1": cls([[3.0]])}


def wrapped(names):
    """The operator names assigned wrappers of what the class had."""
    def state():
        class Wrapped(Tensor):
            pass

        made = instances(Wrapped)
        for name in names:
            setattr(Wrapped, name, calling("Wrapped", name, getattr(Wrapped, name)))
        return made

    return state


def reassigned():
    class Reassigned(Tensor):
        pass

    made = instances(Reassigned)
    for name in FORWARD:
        setattr(Reassigned, name, getattr(Reassigned, name))
    return made


def deleted():
    """The class's own methods deleted: Tensor's answer again."""
    Deleted = with_methods("Deleted", (Tensor,), forward="own", reflected="own")
    made = instances(Deleted)
    for name in FORWARD + REFLECTED:
        delattr(Deleted, name)
    return made


def class_assigned():
    """Instances moved to a class that never had one of its own."""
    class Initialised(Tensor):
        pass

    class Assigned(Tensor):
        pass

    made = instances(Initialised)
    for operand in made.values():
        operand.__class__ = Assigned
    return made


def reflected_declining():
    Declines = with_methods("Declines", (Tensor,), reflected=NotImplemented)
    made = instances(Declines)
    for name in FORWARD:
        setattr(Declines, name, calling("Declines", name, getattr(Declines, name)))
    return made


def both_declining():
    """A subclass and its own subclass, whose methods are the very same
    functions, both declining; the base's are then assigned again."""
    Left = with_methods("Left", (Tensor,), forward=NotImplemented, reflected=NotImplemented)
    Right = type("Right", (Left,), {name: vars(Left)[name] for name in FORWARD + REFLECTED})
    made = {"l": Left([[1.0, 1.0], [1.0, 1.0]]), "r": Right([[2.0, 2.0], [2.0, 2.0]])}
    for name in FORWARD + REFLECTED:
        setattr(Left, name, vars(Left)[name])
    return made


STATES = {
    "forward names wrapped": wrapped(FORWARD),
    "every name wrapped": wrapped(FORWARD + ["__rmul__"]),
    "same function re-assigned": reassigned,
    "own methods deleted": deleted,
    "__class__ assigned": class_assigned,
    "reflected declining": reflected_declining,
    "both sides declining": both_declining,
}
STATE_PAIRS = [(a, b) for a in ("t", "t1") for b in ("s", "s1")] + [(b, a) for a in ("t", "t1") for b in ("s", "s1")]
PAIRS_BY_STATE = {name: STATE_PAIRS for name in STATES} | {
    "both sides declining": [("l", "r"), ("r", "l"), ("t", "r"), ("r", "t"), ("t", "l"), ("l", "t")],
}
TENSORS = {"t": OPERANDS["t"], "t1": OPERANDS["t1"]}


def state_outcome(state, symbol, left_kind, right_kind):
    made = STATES[state]()
    operand = {**{name: make() for name, make in TENSORS.items()}, **made}
    return described(symbol, operand[left_kind], operand[right_kind], gradients)


@pytest.mark.parametrize(
    "state, symbol, left, right, recorded",
    RECORDED_STATES,
    ids=[f"{state}: {left} {symbol} {right}" for state, symbol, left, right, _ in RECORDED_STATES],
)
def test_operators_after_a_class_changes_run_the_recorded_protocol(state, symbol, left, right, recorded):
    assert state_outcome(state, symbol, left, right) == recorded


def test_the_state_table_covers_every_state_operator_and_pair():
    recorded = {(state, symbol, left, right) for state, symbol, left, right, _ in RECORDED_STATES}
    assert recorded == {(state, symbol, left, right) for state, pairs in PAIRS_BY_STATE.items()
                        for symbol in OPERATORS for left, right in pairs}


def test_operator_members_read_as_the_library_members():
    """The interpreter calls Tensor's operator members unbound; read from a
    class or an instance they give what the library's own members gave."""
    member = vars(Tensor)["__mul__"]
    function = member.__func__
    assert type(function).__name__ == "builtin_function_or_method" and function.__name__ == "__mul__"
    assert Tensor.__mul__ is member and Plain.__rmul__ is vars(Tensor)["__rmul__"]
    assert member.__doc__ == function.__doc__ and member.__name__ == "__mul__"
    tensor = Tensor([[2.0]])
    bound = tensor.__mul__
    assert bound.__self__ is tensor and bound.__func__ is function
    assert np.asarray(Tensor.__mul__(tensor, 3.0)).tolist() == [[6.0]]
    assert np.asarray(super(Plain, Plain([[4.0]])).__mul__(tensor)).tolist() == [[8.0]]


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


def test_fast_results_refuse_pickling_like_constructed_tensors(child_python):
    child = child_python.run("-c", PICKLE_REFUSALS, timeout=60)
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
