import json

import numpy as np
import pytest

from tarnex import Tensor


@pytest.mark.parametrize(
    "rows",
    [[], [[]], [[], [1.0, 2.0]], ()],
    ids=["no-rows", "one-empty-row", "empty-first-row-hides-the-rest", "empty-tuple"],
)
def test_empty_input_gives_a_0x0_tensor(rows):
    tensor = Tensor(rows)
    assert np.asarray(tensor).shape == (0, 0)
    assert tensor.grad.shape == (0, 0)


@pytest.mark.parametrize(
    "rows",
    [[[1.0, 2.0], [3.0]], [[1.0], [2.0, 3.0]], [[1.0, 2.0], [3.0, 4.0], []]],
)
def test_rows_of_unequal_length_are_rejected(rows):
    with pytest.raises(RuntimeError) as error:
        Tensor(rows)
    assert str(error.value) == "All rows in tensor data must have the same number of columns."


@pytest.mark.parametrize(
    "rows, expected",
    [
        ([[1.0, 2.0, 3.0]], [[1.0, 2.0, 3.0]]),
        ([[1.0], [2.0]], [[1.0], [2.0]]),
        ([[1, 2], [3, 4]], [[1.0, 2.0], [3.0, 4.0]]),
        (((1, 2.5), (True, -4)), [[1.0, 2.5], [1.0, -4.0]]),
        ([range(3), range(3, 6)], [[0.0, 1.0, 2.0], [3.0, 4.0, 5.0]]),
        ((row for row in [[7.0, 8.0]]), [[7.0, 8.0]]),
        ([[np.float32(0.5), np.int64(3)]], [[0.5, 3.0]]),
        ([[1e308, -0.0]], [[1e308, -0.0]]),
    ],
    ids=["one-row", "one-column", "ints", "tuples-and-bool", "ranges", "generator", "numpy-scalars", "extremes"],
)
def test_nested_sequences_become_rows(rows, expected):
    tensor = Tensor(rows)
    values = np.asarray(tensor)
    np.testing.assert_array_equal(values, expected)
    assert values.dtype == np.float64
    np.testing.assert_array_equal(tensor.grad, np.zeros_like(values))


def test_large_tensor_keeps_every_value_in_place():
    values = np.arange(300 * 257, dtype=np.float64).reshape(300, 257)
    np.testing.assert_array_equal(np.asarray(Tensor(values.tolist())), values)


@pytest.mark.parametrize("argument", ["ab", b"ab", [["a", "b"]], [[1.0, [2.0]]], object()])
def test_arguments_fitting_neither_constructor_raise_type_error(argument):
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        Tensor(argument)


# 20,000 x 20,000 doubles (3.2 GB, with the gradient 6.4 GB) described by a few
# hundred kilobytes of lists, under an address-space limit of 1 GiB above what
# the child uses: the size must be refused before a single element is
# converted, and without building any copy of the rows on the way.
UNFITTING_ROWS = """
import resource
import numpy as np
from tarnex import Tensor

converted = 0

class Counted:
    def __float__(self):
        global converted
        converted += 1
        return 0.5

arguments = {"floats": [[0.5] * 20_000] * 20_000, "converted elements": [[Counted()] * 20_000] * 20_000}
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (1 << 30), resource.RLIM_INFINITY))
for name, rows in arguments.items():
    try:
        Tensor(rows)
        print(name, "built")
    except MemoryError:
        print(name, "MemoryError")
grown_mib = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024
print("converted", converted, "grown", "little" if grown_mib < 64 else f"{grown_mib} MiB")
"""


def test_rows_that_cannot_fit_raise_memory_error_before_any_conversion(child_python):
    child = child_python.run("-c", UNFITTING_ROWS, timeout=120)
    assert child.stdout.splitlines() == [
        "floats MemoryError",
        "converted elements MemoryError",
        "converted 0 grown little",
    ]


@pytest.mark.parametrize(
    "change",
    [
        lambda rows: rows[1].append(9.0),
        lambda rows: rows[1].clear(),
        lambda rows: rows.clear(),
    ],
    ids=["row grows", "row empties", "outer list empties"],
)
def test_rows_changed_by_a_conversion_are_never_read_out_of_bounds(change):
    rows = [[1.0, None], [3.0, 4.0]]

    class Changes:
        def __float__(self):
            change(rows)
            return 2.0

    rows[0][1] = Changes()
    try:
        tensor = Tensor(rows)
    except RuntimeError as error:
        assert str(error) == "All rows in tensor data must have the same number of columns."
    else:
        # Rows already read are held by the conversion: the values are those seen when read.
        np.testing.assert_array_equal(np.asarray(tensor), [[1.0, 2.0], [3.0, 4.0]])


# A row that is neither a list nor a tuple is read by its own code (__len__,
# __iter__, a generator), which may change the outer list while the
# constructor reads it. The list is read as it was when the call began.
ROWS_CHANGED_BY_A_ROW = """
import json
from tarnex import Tensor

rows = []
filler = []

def change():
    CHANGE
    # Takes up the memory the change freed, so that a read of it cannot pass unnoticed.
    filler.extend([-1.0] for _ in range(4096))

class LengthChanges:
    def __len__(self):
        change()
        return 2

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        return 0.0

class IterationChanges:
    def __getitem__(self, index):
        raise AssertionError("read by __iter__")

    def __iter__(self):
        change()
        return iter([0.0, 0.0])

def generator():
    change()
    yield 0.0
    yield 0.0

# The changing row is referred to by the list alone: clearing the list frees it while its code runs.
rows[:] = [ROW] + [[float(i), float(i)] for i in range(1, 256)]
print(json.dumps(memoryview(Tensor(rows)).tolist()))
"""


@pytest.mark.parametrize("change", ["rows.clear()", "del rows[1:]", "rows[:] = [[9.0, 9.0]]"])
@pytest.mark.parametrize("row", ["LengthChanges()", "IterationChanges()", "generator()"])
def test_rows_whose_own_code_changes_the_outer_list_read_the_list_as_it_was(child_python, row, change):
    code = ROWS_CHANGED_BY_A_ROW.replace("CHANGE", change).replace("ROW", row)
    child = child_python.run("-c", code, timeout=60)
    assert json.loads(child.stdout) == [[float(i), float(i)] for i in range(256)]
