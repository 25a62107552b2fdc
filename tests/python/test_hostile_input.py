"""Hostile input: whatever Python code passes, tarnex answers with a result or a
Python exception, never a crash. Crash-prone cases run in a child interpreter,
so that a crash shows up as a failed test instead of a dead test run.

Run as a script, this file is that child: `python test_hostile_input.py fuzz
SEED BUDGET` or `python test_hostile_input.py uninitialised`.
"""

import json
import random
import sys

import numpy as np
import pytest

from tarnex import Evaluator, Tensor

FUZZ_SEED = 6
FUZZ_BUDGET = 20_000


# --- hostile values -----------------------------------------------------------


class RaisingIndex:
    def __index__(self):
        raise ZeroDivisionError("from __index__")


class LyingIndex:
    """__index__ answers with something that is not an int."""

    def __index__(self):
        return "3"


class HugeIndex:
    def __index__(self):
        return 2**100


class RaisingFloat:
    def __float__(self):
        raise ZeroDivisionError("from __float__")


class LyingFloat:
    def __float__(self):
        return "1.5"


class IntWithRaisingIndex(int):
    def __index__(self):
        raise ZeroDivisionError("from int subclass __index__")


class FloatWithRaisingFloat(float):
    def __float__(self):
        raise ZeroDivisionError("from float subclass __float__")


class IntSubclass(int):
    pass


class FloatSubclass(float):
    pass


class StrSubclass(str):
    pass


class TupleSubclass(tuple):
    """Its __len__ and __getitem__ lie; the real tuple items are what counts."""

    def __len__(self):
        return 7

    def __getitem__(self, index):
        raise ZeroDivisionError("from tuple subclass __getitem__")


class Rows:
    """A sequence whose length and items come from the caller."""

    def __init__(self, length, item):
        self.length = length
        self.item = item

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, index):
        if not 0 <= index < 2:
            raise IndexError(index)
        if isinstance(self.item, BaseException):
            raise self.item
        return self.item


def hostile_scalars():
    return [
        0,
        -1,
        1,
        True,
        False,
        2**31 - 1,
        2**31,
        -(2**31) - 1,
        2**63,
        -(2**63) - 1,
        2**64,
        10**400,
        0.5,
        -0.0,
        float("nan"),
        float("inf"),
        5e-324,
        1e308,
        np.int8(-3),
        np.int64(2),
        np.uint64(2**64 - 1),
        np.float32(1.5),
        np.float64("nan"),
        np.bool_(True),
        IntSubclass(1),
        FloatSubclass(2.5),
        IntWithRaisingIndex(1),
        FloatWithRaisingFloat(1.0),
        RaisingIndex(),
        LyingIndex(),
        HugeIndex(),
        RaisingFloat(),
        LyingFloat(),
        StrSubclass("1"),
        "x",
        b"x",
        None,
        Ellipsis,
        [],
        [1],
        (),
        1j,
        object(),
    ]


def hostile_slices(scalars):
    return [slice(start, stop, step) for start in scalars[:6] + [None] for stop in (None, 2, -1) for step in (None, 1, -2)] + [
        slice(RaisingIndex(), None),
        slice(None, HugeIndex()),
        slice(None, None, 0),
        slice(0.5, 2),
        slice(None, None, -(2**70)),
        slice(-(2**70), 2**70, 2**62),
        slice(None, None, IntWithRaisingIndex(2)),
    ]


def hostile_keys(rng, scalars, slices):
    parts = scalars + slices
    kind = rng.randrange(5)
    if kind == 0:
        return rng.choice(parts)
    if kind == 1:
        return (rng.choice(parts),)
    if kind == 2:
        return (rng.choice(parts), rng.choice(parts))
    if kind == 3:
        return TupleSubclass((rng.choice(parts), rng.choice(parts))[: rng.randrange(3)])
    return tuple(rng.choice(parts) for _ in range(rng.randrange(6)))


def hostile_rows(rng, scalars):
    element = rng.choice(scalars)
    kind = rng.randrange(8)
    if kind == 0:
        return [[element, rng.choice(scalars)], [rng.choice(scalars), element]]
    if kind == 1:
        return [Rows(rng.choice([2, 3, 2**62, -1, ZeroDivisionError("from __len__")]), element)]
    if kind == 2:
        return Rows(rng.choice([2, 5, ZeroDivisionError("from __len__")]), [element, element])
    if kind == 3:
        return Rows(2, rng.choice([ZeroDivisionError("from __getitem__"), [1.0, 2.0], "ab", element]))
    if kind == 4:
        dtype = rng.choice([np.float64, np.float32, np.int64, np.bool_, np.complex128, object, "U3"])
        shape = rng.choice([(2, 3), (0, 3), (3, 0), (1,), (2, 2, 2), ()])
        try:
            return np.full(shape, element, dtype=dtype)
        except Exception:
            return np.zeros(shape, dtype=dtype)
    if kind == 5:
        return np.ones((4, 6))[:: rng.choice([1, 2]), :: rng.choice([-1, 3])]
    if kind == 6:
        return element
    return [[element] * rng.randrange(3) for _ in range(rng.randrange(3))]


def fuzz(seed, budget):
    """Throws hostile constructor arguments, keys and operands at tarnex."""
    rng = random.Random(seed)
    scalars = hostile_scalars()
    slices = hostile_slices(scalars)
    tensors = [Tensor(np.arange(12.0).reshape(3, 4)), Tensor([[1.0]]), Tensor([]), Tensor([[2.0, -1.0]])]
    evaluator = Evaluator()
    operands = scalars + tensors + [np.ones((3, 4)), np.ones(2), "text", StrSubclass("s")]
    symbols = ["+", "-", "*", "/", "", "**", "@", "%", StrSubclass("+"), None, 1]
    outcomes = {"result": 0, "exception": 0}
    for _ in range(budget):
        action = rng.randrange(3)
        try:
            if action == 0:
                Tensor(hostile_rows(rng, scalars))
            elif action == 1:
                rng.choice(tensors)[hostile_keys(rng, scalars, slices)]
            else:
                evaluator.evaluate(rng.choice(symbols), rng.choice(operands), rng.choice(operands))
            outcomes["result"] += 1
        except Exception:
            outcomes["exception"] += 1
    print(json.dumps(outcomes))


# --- never-initialised instances ---------------------------------------------------


def uninitialised_uses():
    import numpy

    blank = Tensor.__new__(Tensor)
    good = Tensor([[1.0]])
    evaluator = Evaluator()
    blank_evaluator = Evaluator.__new__(Evaluator)
    return {
        "repr": lambda: repr(blank),
        "str": lambda: str(blank),
        "grad": lambda: blank.grad,
        "memoryview": lambda: memoryview(blank),
        # NumPy falls back to wrapping any object it cannot view in an object array.
        "numpy.asarray": lambda: numpy.asarray(blank).dtype.name,
        "numpy.array": lambda: numpy.array(blank).dtype.name,
        "sum": lambda: blank.sum(),
        "backward": lambda: blank.backward(),
        "matmul": lambda: blank.matmul(good),
        "matmul operand": lambda: good.matmul(blank),
        "add": lambda: blank + good,
        "add operand": lambda: good + blank,
        "sub": lambda: blank - blank,
        "truediv": lambda: good / blank,
        "mul": lambda: blank * good,
        "scale": lambda: blank * 2.0,
        "rscale": lambda: 2.0 * blank,
        "row": lambda: blank[0],
        "element": lambda: blank[0, 0],
        "slice": lambda: blank[:],
        "iterate": lambda: list(blank),
        "evaluate tensors": lambda: evaluator.evaluate("+", blank, good),
        "evaluate scalar": lambda: evaluator.evaluate("*", 2.0, blank),
        "evaluator matmul": lambda: evaluator.matmul(good, blank),
        "evaluator assign": lambda: blank_evaluator.assign_variable("x", 1),
        "evaluator get": lambda: blank_evaluator.get_variable("x"),
        "evaluator enter": lambda: blank_evaluator.enter_scope(),
        "evaluator exit": lambda: blank_evaluator.exit_scope(),
        "evaluator evaluate": lambda: blank_evaluator.evaluate("+", 1, 2),
        "evaluator matmul blank": lambda: blank_evaluator.matmul(good, good),
        "evaluator grad switch": lambda: blank_evaluator.set_grad_enabled(True),
    }


def try_uninitialised_uses():
    """Prints, for every use, the exception it raised or its result."""
    outcomes = {}
    for name, use in uninitialised_uses().items():
        print(name, file=sys.stderr, flush=True)  # the last name shows where a crash happened
        try:
            outcomes[name] = f"result {use()!r}"
        except Exception as error:
            outcomes[name] = type(error).__name__
    import gc

    gc.collect()
    print(json.dumps(outcomes))


def test_never_initialised_instances_raise_on_every_use(child_python):
    child = child_python.run(__file__, "uninitialised", timeout=600)
    outcomes = json.loads(child.stdout)
    expected = dict.fromkeys(uninitialised_uses(), "ValueError")
    # The buffer slot reports the refusal as BufferError, caused by the ValueError.
    expected["memoryview"] = "BufferError"
    expected["numpy.asarray"] = expected["numpy.array"] = "result 'object'"
    assert outcomes == expected


def test_never_initialised_tensor_can_still_be_initialised():
    tensor = Tensor.__new__(Tensor)
    tensor.__init__([[1.0, 2.0]])
    np.testing.assert_array_equal(np.asarray(tensor), [[1.0, 2.0]])


def test_a_second_init_changes_nothing():
    tensor = Tensor([[1.0, 2.0]])
    tensor.__init__([[5.0]])
    evaluator = Evaluator()
    value = object()
    evaluator.assign_variable("x", value)
    evaluator.__init__()
    np.testing.assert_array_equal(np.asarray(tensor), [[1.0, 2.0]])
    assert evaluator.get_variable("x") is value


def test_fuzzed_constructors_keys_and_operands_only_return_or_raise(child_python):
    child = child_python.run(__file__, "fuzz", FUZZ_SEED, FUZZ_BUDGET, timeout=600)
    outcomes = json.loads(child.stdout)
    assert sum(outcomes.values()) == FUZZ_BUDGET
    assert outcomes["result"] > 0 and outcomes["exception"] > 0


# --- Python code run while the evaluator releases values -------------------------

CALLBACK_DURING_RELEASE = """
import gc
from tarnex import Evaluator

evaluator = Evaluator()

class CallsBack:
    def __del__(self):
        for _ in range(64):
            evaluator.enter_scope()
        evaluator.assign_variable("late", 1)
        evaluator.get_variable("late")

def fill():
    for i in range(64):
        evaluator.assign_variable(f"v{i}", CallsBack())

evaluator.enter_scope()
fill()
evaluator.exit_scope()            # releases a whole scope
fill()
evaluator.assign_variable("v0", 0)  # releases one value
loop = Evaluator()
loop.assign_variable("self", loop)
for i in range(64):
    loop.assign_variable(f"v{i}", CallsBack())
del loop
gc.collect()                       # releases through the cycle collector
print("survived")
"""


def test_python_code_run_by_a_released_value_may_call_back_into_the_evaluator(child_python):
    child = child_python.run("-c", CALLBACK_DURING_RELEASE, timeout=60)
    assert child.stdout.strip() == "survived"


if __name__ == "__main__":
    if sys.argv[1] == "fuzz":
        fuzz(int(sys.argv[2]), int(sys.argv[3]))
    else:
        try_uninitialised_uses()


# --- Python code run while an argument converts -----------------------------------

REENTRANT_INIT = """
import numpy as np
import pytest
from tarnex import Tensor

tensor = Tensor.__new__(Tensor)

class InitialisesFirst:
    def __float__(self):
        tensor.__init__([[1.0]])
        return 2.0

    def __array__(self, dtype=None, copy=None):
        tensor.__init__([[1.0]])
        return np.full((1, 1), 2.0)

argument = {argument}
tensor.__init__(argument)
assert np.asarray(tensor).tolist() == [[1.0]], np.asarray(tensor)
del tensor
print("survived")
"""


@pytest.mark.parametrize(
    "argument",
    ["[[InitialisesFirst()]]", "InitialisesFirst()", "np.array([[InitialisesFirst()]], dtype=object)"],
    ids=["element", "array conversion", "object array"],
)
def test_init_run_again_by_the_argument_conversion_keeps_the_first_tensor(child_python, argument):
    child = child_python.run("-c", REENTRANT_INIT.format(argument=argument), timeout=60)
    assert child.stdout.strip() == "survived"


class Raises:
    """Every conversion callback raises the exception it was given."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error

    __index__ = __int__ = __len__ = __float__

    def __getitem__(self, index):
        return [1.0]

    def __array__(self, dtype=None, copy=None):
        raise self.error


class IntRaisingFloat(int):
    def __new__(cls, error):
        value = super().__new__(cls, 1)
        value.error = error
        return value

    def __float__(self):
        raise self.error


CONVERSIONS = {
    "scalar product __float__": lambda x: Tensor([[1.0]]) * x,
    "reflected product __float__": lambda x: x * Tensor([[1.0]]),
    "element __float__": lambda x: Tensor([[x]]),
    "rows __len__": lambda x: Tensor(x),
    "row __index__": lambda x: Tensor([[1.0]])[x],
    "tuple key __index__": lambda x: Tensor([[1.0]])[x, 0],
    "evaluator int __float__": lambda x: Evaluator().evaluate("*", IntRaisingFloat(x.error), Tensor([[1.0]])),
}


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, MemoryError])
@pytest.mark.parametrize("convert", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_interrupts_in_conversion_callbacks_propagate_as_themselves(convert, error):
    with pytest.raises(error):
        convert(Raises(error()))


def test_interrupt_in_array_conversion_propagates():
    class ArrayOnly:
        def __array__(self, dtype=None, copy=None):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Tensor(ArrayOnly())


@pytest.mark.parametrize(
    "use, expected",
    [
        (lambda: Tensor([[1.0]]) * Raises(ZeroDivisionError()), TypeError),
        (lambda: Tensor([[1.0]]) * "2", TypeError),
        (lambda: Tensor([[1.0]])[Raises(ZeroDivisionError())], RuntimeError),
        (lambda: Tensor([[1.0]])["0"], RuntimeError),
        (lambda: Tensor(object()), TypeError),
    ],
    ids=["raising __float__", "str factor", "raising __index__", "str key", "object"],
)
def test_ordinary_failures_stay_mismatches(use, expected):
    with pytest.raises(expected) as raised:
        use()
    if expected is RuntimeError:
        assert str(raised.value).startswith("Unable to cast Python instance")


# Each level's callback converts the next level's argument of the same tensor
# operation; the deepest one fails. Exponential retries would never finish.
NESTED_FAILURE = """
from tarnex import Tensor

tensor = Tensor([[1.0]])
calls = 0

class Nested:
    def __init__(self, depth):
        self.depth = depth

    def convert(self):
        global calls
        calls += 1
        if self.depth == 0:
            raise TypeError("deepest")
        return OPERATION(Nested(self.depth - 1))

    __index__ = __float__ = convert

try:
    OPERATION(Nested(DEPTH))
except Exception:
    pass
print(calls)
"""


@pytest.mark.parametrize("depth", [0, 3, 40])
@pytest.mark.parametrize(
    "operation",
    [
        "lambda x: tensor[x]",
        "lambda x: tensor * x",
        "lambda x: tensor[0, x]",
        "lambda x: Tensor([[x]])",
        "lambda x: Tensor([[2.0, x], [x, 3.0]])",
        # A string among the elements sends the argument to NumPy's conversion, which runs the callbacks.
        "lambda x: Tensor([[x, '1.5']])",
    ],
)
def test_nested_failing_conversions_run_each_callback_once(child_python, operation, depth):
    code = NESTED_FAILURE.replace("OPERATION(", "(" + operation + ")(").replace("DEPTH", str(depth))
    child = child_python.run("-c", code, timeout=60)
    # The two-element case converts the first x, whose failure ends the call: the second never runs.
    assert int(child.stdout) == depth + 1


# --- types that bear the name of NumPy's array ------------------------------------

# Each use of an object whose class is named "numpy.ndarray", beside the same
# use of its twin, an object of the same class under another name: they must
# have the same outcome. The evaluator's uses run first, and must not load NumPy.
NAMED_LIKE_AN_ARRAY = """
import array, json, re, sys, types
SETUP
from tarnex import Evaluator, Tensor

def objects(name):
    as_int = type(name, (int,), {"__module__": "numpy"})
    doubles = memoryview(array.array("d", [1.0, 2.0])).cast("B").cast("d", (2, 1))
    with_buffer = type(name, (), {"__module__": "numpy", "__buffer__": lambda self, flags: doubles})
    derived = type("Derived", (as_int,), {})
    return {"int subclass": as_int(2), "object with a buffer": with_buffer(), "subclass of one": derived(2)}

def outcome(use, value):
    try:
        result = use(value)
    except Exception as error:
        message = re.sub(r"0x[0-9a-f]+", "", str(error)).replace(type(value).__name__, "NAME")
        return [type(error).__name__, message.replace("numpy.ndarray", "NAME").replace("Twin", "NAME")]
    return memoryview(result).tolist() if isinstance(result, Tensor) else repr(result)

EVALUATOR_USES = {
    "x + 1.5": lambda x: Evaluator().evaluate("+", x, 1.5),
    "1.5 * x": lambda x: Evaluator().evaluate("*", 1.5, x),
    "x * tensor": lambda x: Evaluator().evaluate("*", x, Tensor([[3.0]])),
    "tensor + x": lambda x: Evaluator().evaluate("+", Tensor([[3.0]]), x),
}
CONSTRUCTION = {"Tensor(x)": Tensor}

def outcomes(uses):
    return {
        kind: {name: [outcome(use, fake), outcome(use, twin)] for name, use in uses.items()}
        for (kind, fake), twin in zip(objects("numpy.ndarray").items(), objects("Twin").values())
    }

report = {"evaluator": outcomes(EVALUATOR_USES), "NumPy loaded by the evaluator": "numpy._core" in sys.modules}
ARRAYS
report["construction"] = outcomes(CONSTRUCTION)
print(json.dumps(report))
"""

# NumPy's own arrays, an ndarray subclass among them, are still arrays, before
# tarnex has used NumPy itself and when NumPy was loaded after a named type was refused.
REAL_ARRAYS = """
import numpy as np
derived = type("Derived", (np.ndarray,), {})
report["arrays"] = {
    kind: [outcome(use, value) for use in (EVALUATOR_USES["x + 1.5"], EVALUATOR_USES["x * tensor"], Tensor)]
    for kind, value in {"ndarray": np.ones((1, 1)), "subclass": np.ones((1, 1)).view(derived)}.items()
}
"""

FAKE_NUMPY_MODULE = "numpy = sys.modules['numpy'] = types.ModuleType('numpy')"


@pytest.mark.parametrize(
    "setup", ["", FAKE_NUMPY_MODULE, "import numpy"], ids=["before NumPy is loaded", "module named numpy", "after NumPy"]
)
def test_types_named_like_numpys_array_are_no_array(child_python, setup):
    real_numpy = setup != FAKE_NUMPY_MODULE
    code = NAMED_LIKE_AN_ARRAY.replace("SETUP", setup).replace("ARRAYS", REAL_ARRAYS if real_numpy else "")
    child = child_python.run("-c", code, timeout=60)
    report = json.loads(child.stdout)
    assert report["NumPy loaded by the evaluator"] == (setup == "import numpy")
    for kind in ("evaluator", "construction"):
        for name, uses in report[kind].items():
            for use, (fake, twin) in uses.items():
                assert fake == twin, (name, use)
    assert report["evaluator"]["int subclass"]["x * tensor"][0] == [[6.0]]
    assert report["construction"]["object with a buffer"]["Tensor(x)"][0] == [[1.0], [2.0]]
    if real_numpy:
        assert report["arrays"] == {
            "ndarray": ["array([[2.5]])", "array([[3.]])", [[1.0]]],
            "subclass": ["Derived([[2.5]])", "Derived([[3.]])", [[1.0]]],
        }
