"""tarnex C++ core engine

Small differentiable 2-D matrices (`Tensor`) and a scoped evaluator over Python values
(`Evaluator`). The installed version: `importlib.metadata.version("tarnex")`.
"""

from collections.abc import Iterator, Sequence
from typing import SupportsFloat, SupportsIndex, overload

import numpy as np
import numpy.typing as npt

_Number = SupportsFloat | SupportsIndex
_AxisKey = SupportsIndex | slice
_BlockKey = tuple[slice, _AxisKey] | tuple[SupportsIndex, slice] | tuple[_AxisKey]

# Every parameter after self is positional-only, as in the module: a call that
# names an argument matches no signature and raises TypeError.

class Tensor:
    """Dense 2-D float64 matrix with a gradient and a record of the operation that made it.

    Every operation returns a new tensor and leaves its operands alone. While recording
    is on (the default; see `Evaluator.set_grad_enabled`), the result also records its
    operands and the operation, so that `backward()` can hand each of them its gradient.
    `+ - * /` need two tensors of the same shape; a number only multiplies. There is no
    broadcasting and no `@` operator (use `matmul`).

    With a NumPy array on either side of `+ - * /` (`w - g` for an ndarray `g`), or a NumPy
    scalar anywhere but on the right of `*`, NumPy's operator runs and takes the tensor for
    an array: the result is an ndarray and nothing is recorded. Make new leaves from NumPy
    values instead: `w = Tensor(weights - lr * w.grad)`.

    Every member of an instance made by `Tensor.__new__(Tensor)` without `__init__` raises
    ValueError: "Tensor object is not initialised: its __init__ was never called."

    Example: `z = (a * b).sum(); z.backward(); a.grad  # the values of b`
    """

    @overload
    def __init__(self, rows: Sequence[Sequence[_Number]], /) -> None:
        """Build a leaf tensor from a list of rows, copying the values.

        Integers and other numbers become doubles. An empty list, or one whose first row
        is empty, gives a 0 x 0 tensor. The gradient starts as zeros; nothing is recorded.

        Raises:
            RuntimeError: "All rows in tensor data must have the same number of columns."
                for rows of different lengths.
            MemoryError: "std::bad_alloc" for a size that cannot be allocated.

        Example: `Tensor([[1, 2], [3, 4]])`
        """

    @overload
    def __init__(self, array: npt.ArrayLike, /) -> None:
        """Build a leaf tensor from a 2-D array, copying the values into float64.

        Takes any real dtype, any strides and broadcast arrays, and also a tensor or a
        memoryview of one (a copy: the new tensor does not share the original's record).
        The gradient starts as zeros; nothing is recorded.

        Raises:
            RuntimeError: "NumPy array must be 2-dimensional to create a Tensor." for an
                array of other than two dimensions, a flat list (`Tensor([1, 2, 3])`), a
                plain number or a string of digits; other strings raise TypeError.
            MemoryError: "std::bad_alloc" for a size that cannot be allocated, raised
                before any element is converted.

        Example: `Tensor(np.eye(3))`
        """

    def __buffer__(self, flags: int, /) -> memoryview:
        """Expose the values as a writable 2-D float64 buffer in C order: a view, not a copy.

        `np.asarray(t)` and `memoryview(t)` go through this: a write through them changes
        the tensor, and `backward()` uses the values the tensor holds when it runs.
        `np.array(t)` copies. An uninitialised instance raises BufferError "Error getting
        buffer", caused by the ValueError above.
        """

    def __release_buffer__(self, buffer: memoryview, /) -> None:
        """Release a view made by `__buffer__`; Python calls this when the view is released."""

    def __add__(self, other: Tensor, /) -> Tensor:
        """Elementwise sum of two tensors of the same shape: `a + b`.

        Records both operands; `backward()` adds the result's gradient to each.

        Raises:
            RuntimeError: "Tensor shapes are incompatible for elementwise operation." if the
                shapes differ.
            TypeError: for a Python number (`t + 1.0`): there is no broadcasting.
        """

    def __sub__(self, other: Tensor, /) -> Tensor:
        """Elementwise difference of two tensors of the same shape: `a - b`.

        Records both operands; `backward()` adds the result's gradient to `a` and subtracts
        it from `b`.

        Raises:
            RuntimeError: "Tensor shapes are incompatible for elementwise operation." if the
                shapes differ.
            TypeError: for a Python number (`t - 2`): there is no broadcasting.
        """

    @overload
    def __mul__(self, other: Tensor, /) -> Tensor:
        """Elementwise product of two tensors of the same shape: `a * b`.

        Records both operands; `backward()` adds gradient * `b` to `a` and gradient * `a` to
        `b`, with the values the operands hold when it runs.

        Raises:
            RuntimeError: "Tensor shapes are incompatible for elementwise operation." if the
                shapes differ.
        """

    @overload
    def __mul__(self, factor: _Number, /) -> Tensor:
        """Every element times a number: `t * 0.5` (an int, a float or a NumPy scalar).

        Records the operand and the factor; `backward()` adds factor * gradient to `t`.
        """

    def __truediv__(self, other: Tensor, /) -> Tensor:
        """Elementwise quotient of two tensors of the same shape: `a / b`.

        Division by zero gives infinity or NaN, never an error. Records both operands;
        `backward()` adds gradient / `b` to `a` and -gradient * `a` / `b`**2 to `b`.

        Raises:
            RuntimeError: "Tensor shapes are incompatible for elementwise operation." if the
                shapes differ.
            TypeError: for a Python number (`t / 2.0`): scale with `t * 0.5` instead.
        """

    def __rmul__(self, factor: _Number, /) -> Tensor:
        """A number times every element: `2 * t`, the same operation and record as `t * 2`."""

    def matmul(self, other: Tensor, /) -> Tensor:
        """Matrix product: (rows x k) times (k x cols) gives rows x cols.

        Records both operands; `backward()` adds gradient . `other`ᵀ to this tensor and
        thisᵀ . gradient to `other`.

        Raises:
            RuntimeError: "Tensor shapes are incompatible for matrix multiplication." if
                this tensor's columns differ from `other`'s rows.
            TypeError: for anything but a tensor (an ndarray included).

        Example: `Tensor([[1, 2]]).matmul(Tensor([[3], [4]]))  # 1 x 1, holding 11`
        """

    def sum(self) -> Tensor:
        """The total of all elements as a 1 x 1 tensor (0.0 for an empty tensor).

        Records the operand; `backward()` adds the result's gradient to every element.

        Example: `float(Tensor([[1, 2], [3, 4]]).sum())  # 10.0`
        """

    def backward(self) -> None:
        """Compute the gradients of this tensor with respect to every tensor it was made from.

        Sets this tensor's gradient to ones (replacing it: for a 1 x 1 loss, d loss / d loss
        is 1; for a larger tensor this differentiates the sum of its elements), then walks
        back through the recorded operations, adding into each contributing tensor's
        `grad`. Gradients only add up over calls: nothing clears them, so build fresh leaf
        tensors for fresh gradients. Runs the same whether recording is on or off, and
        records nothing itself.

        Raises:
            MemoryError: "std::bad_alloc" if the pass's working storage cannot be allocated.

        Example: `loss.backward(); w.grad`
        """

    @property
    def grad(self) -> npt.NDArray[np.float64]:
        """The gradient so far, as a new float64 array of the tensor's shape on every read.

        Zeros until a `backward()` reaches this tensor. A copy: writing to it changes
        nothing. Read-only: assigning to it raises AttributeError.
        """

    @overload
    def __getitem__(self, key: tuple[SupportsIndex, SupportsIndex], /) -> float:
        """One element as a Python float: `t[1, 2]`. Reads only; records nothing.

        Raises:
            IndexError: "Tensor index out of range." outside the tensor; negative indices
                are outside here too.
        """

    @overload
    def __getitem__(self, key: _BlockKey, /) -> Tensor:
        """A rectangular block as a new tensor: `t[:, 1]`, `t[1:3, 2:4]`, `t[-2:, 3]`.

        Slices follow Python's rules (clipped, negative bounds and steps allowed); an
        integer item keeps that one row or column. Records the selection; `backward()` adds
        the result's gradient into the selected elements. An empty selection gives a 0 x 0
        tensor that records nothing.

        Raises:
            IndexError: "Tensor index out of range." for an integer item outside the tensor.
            IndexError: "Tensor slicing supports at most 2 dimensions." for a key of three or
                more items.
            ValueError: for a zero slice step.
            RuntimeError: "Unable to cast Python instance of type {type} to C++ type '?'
                (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for
                details)" for an item that is neither an integer nor a slice.
        """

    @overload
    def __getitem__(self, key: _AxisKey, /) -> Tensor:
        """A row, `t[1]` (1 x cols; `t[-1]` counts from the end), or rows by a slice, `t[::2]`.

        Records the selection; `backward()` adds the result's gradient into the selected
        rows. An empty selection gives a 0 x 0 tensor that records nothing.

        Raises:
            IndexError: "Tensor row index out of range." for a row outside -rows ... rows-1.
            ValueError: for a zero slice step.
            RuntimeError: "Unable to cast Python instance of type {type} to C++ type '?'
                (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for
                details)" for a key that is not an integer, a slice or a tuple, or for an
                integer beyond 32 bits.
        """

    def __float__(self) -> float:
        """The value of a 1 x 1 tensor as a Python float: `float(loss)`. Records nothing.

        Raises:
            TypeError: naming the shape, for a tensor of any other shape.
        """

    def __int__(self) -> int:
        """The value of a 1 x 1 tensor as a Python int, as `int()` of that float gives it.

        Raises:
            TypeError: naming the shape, for a tensor of any other shape.
        """

    # Iteration goes through __getitem__ with 0, 1, ... until IndexError: one 1 x cols tensor per row.
    def __iter__(self) -> Iterator[Tensor]:
        """The rows in order, each a 1 x cols tensor that records its row, as `t[i]` does."""

    def __repr__(self) -> str:
        """The values, one row per line: `Tensor(\\n1 2\\n3 4\\n)`.

        A gradient that is not all zeros follows as `,\\ngrad=\\n` and its rows.
        """

class Evaluator:
    """Named variables in nested scopes, and `+ - * /` over Python values.

    Variables hold the very objects assigned to them, never copies. `evaluate` applies an
    operator to tensors, NumPy arrays, numbers and strings, as an expression interpreter
    needs. `set_grad_enabled` is the process-wide recording switch of every tensor.

    Every member of an instance made by `Evaluator.__new__(Evaluator)` without `__init__`
    raises ValueError: "Evaluator object is not initialised: its __init__ was never called."

    Example: `ev = Evaluator(); ev.assign_variable("x", 2); ev.get_variable("x")  # 2`
    """

    def __init__(self) -> None:
        """An evaluator with one scope, the global one, holding no variables."""

    def assign_variable(self, name: str | bytes, value: object, /) -> None:
        """Bind `name` to `value` in the innermost scope, replacing a binding there.

        A binding of the same name in an outer scope is shadowed until this scope exits.
        A bytes name is the str it encodes in UTF-8. The value is kept itself, not a copy.
        """

    def get_variable(self, name: str | bytes, /) -> object:
        """The object bound to `name` in the innermost scope that holds it.

        Raises:
            RuntimeError: "Undefined variable: {name}" when no scope holds it.
        """

    def set_grad_enabled(self, enabled: bool, /) -> None:
        """Switch recording on or off for every tensor in the process, on every thread.

        While it is off, operations compute their results but record nothing: results are
        leaves, and no memory is held for a graph. Records made earlier stay. It starts on;
        there is no getter, so restore it in a `finally`.

        Example: `ev.set_grad_enabled(False); try: ... finally: ev.set_grad_enabled(True)`
        """

    def evaluate(self, op: str | bytes, left: object, right: object, /) -> object:
        """Apply `op`, one of "+", "-", "*", "/", to two values and return the result.

        - two tensors: the elementwise tensor operation; a tensor and a number: only "*";
        - a NumPy array on the left with a tensor or a number, or a number on the left
          with an array: the array's own operator, giving an ndarray;
        - a tensor on the left and an array on the right: `NotImplemented`, returned, not
          raised, under all four operators: the tensor's own method declines an array and
          that answer is returned as it is. For the ndarray use Python's operator
          (`t - arr`, or `operator.sub(t, arr)`), which then tries the array's reflected
          method;
        - two numbers: a float if either is a float; two ints use 32-bit arithmetic that
          wraps around (`2147483647 + 1` gives -2147483648), and "/" gives a float;
        - two strings: "+" joins them.

        Division by zero gives infinity or NaN, never an error. Tensor results record as
        the operators of `Tensor` do.

        Raises:
            RuntimeError: "Unsupported types for operator {op}: '{type}' and '{type}'" for
                any other operator or pair of values.
            RuntimeError: "Tensor shapes are incompatible for elementwise operation." for
                two tensors of different shapes.
            RuntimeError: "Unable to cast Python instance of type {type} to C++ type '?'
                (#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for
                details)" for an int beyond 32 bits.

        Example: `ev.evaluate("*", Tensor([[1, 2]]), 2.5)`
        """

    def matmul(self, left: object, right: object, /) -> object:
        """The matrix product of two tensors, as `left.matmul(right)`.

        Raises:
            RuntimeError: "matmul is only defined for Tensors." if either is not a tensor.
            RuntimeError: "Tensor shapes are incompatible for matrix multiplication." if
                `left`'s columns differ from `right`'s rows.
        """

    def enter_scope(self) -> None:
        """Open a nested scope; its bindings shadow those of the scopes around it."""

    def exit_scope(self) -> None:
        """Close the innermost scope and drop its bindings.

        Raises:
            RuntimeError: "Internal error: Cannot exit the global scope." when only the
                global scope is left.
        """
