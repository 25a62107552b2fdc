"""Per-call cost at 4 x 4 with recording on: tarnex's calls and NumPy's equivalents.

Imported by the per-call section, which times the loops built here; run under
callgrind as `per_call.py N`, it hands each loop of N and of 2N calls to
`callgrind.collected`, so that the difference of the two counts is the cost of
N calls without the fixed costs of starting and ending a loop. An empty loop
measured the same way gives the cost of the loop's own iteration, which the
section subtracts.
"""

from __future__ import annotations

import itertools
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import callgrind  # noqa: E402

from tarnex import Evaluator, Tensor  # noqa: E402

# (tarnex's statement, NumPy's statement, the target that judges them)
CASES = (
    ("a + b", "A + B", "per_call.elementwise"),
    ("a - b", "A - B", "per_call.elementwise"),
    ("a * b", "A * B", "per_call.elementwise"),
    ("a / b", "A / B", "per_call.elementwise"),
    ("2.0 * a", "2.0 * A", "per_call.scalar"),
    ("a.matmul(b)", "A @ B", "per_call.matmul"),
    ("a.sum()", "A.sum()", "per_call.sum"),
    ("Tensor(A)", "np.array(A)", "per_call.from_array"),
    ("a[1]", "A[1]", "per_call.indexing"),
    ("a[0:2]", "A[0:2]", "per_call.indexing"),
    ("five_ops_backward(a, b)", "gradients_by_hand(A, B)", "per_call.backward"),
)
EMPTY = "pass"


def five_ops_backward(a, b):
    h = a.matmul(b)
    r = h * h - a
    (r / b).sum().backward()


def gradients_by_hand(A, B):
    """The gradients that five_ops_backward adds to a and b."""
    h = A @ B
    r = h * h - A
    (r / B).sum()
    dr = 1.0 / B
    dh = 2.0 * h * dr
    return dh @ B.T - dr, A.T @ dh - r / (B * B)


def operands() -> dict:
    rng = np.random.default_rng(26)
    A, B = rng.standard_normal((4, 4)), rng.standard_normal((4, 4)) + 4.0  # B kept away from zero
    return {"A": A, "B": B, "a": Tensor(A), "b": Tensor(B), "np": np, "Tensor": Tensor,
            "five_ops_backward": five_ops_backward, "gradients_by_hand": gradients_by_hand}


def make_loop(statement: str, calls: int, names: dict):
    """A function that runs statement `calls` times in a plain loop, so that
    the loop adds little beside the statement itself."""
    namespace = dict(names, repeat=itertools.repeat)
    exec(f"def run():\n    for _ in repeat(None, {calls}):\n        {statement}\n", namespace)
    return namespace["run"]


def check_gradients() -> None:
    """The by-hand contender must compute what backward() does."""
    names = operands()
    five_ops_backward(names["a"], names["b"])
    for ours, theirs in zip((names["a"].grad, names["b"].grad), gradients_by_hand(names["A"], names["B"])):
        if not np.allclose(np.asarray(ours), theirs, rtol=1e-12, atol=1e-12):
            raise AssertionError("five_ops_backward and gradients_by_hand disagree")


def statements() -> list[str]:
    """Every statement in the order main() collects them, N calls then 2N of each."""
    return [EMPTY] + [s for ours, theirs, _ in CASES for s in (ours, theirs)]


def main(calls: int) -> None:
    Evaluator().set_grad_enabled(True)
    names = operands()
    for statement in statements():
        print(f"  callgrind: {statement}", file=sys.stderr, flush=True)
        make_loop(statement, 20, names)()  # warm-up: first-call costs stay out of the count
        loops = [make_loop(statement, n, names) for n in (calls, 2 * calls)]
        for loop in loops:
            callgrind.collected(loop)


if __name__ == "__main__":
    main(int(sys.argv[1]))
