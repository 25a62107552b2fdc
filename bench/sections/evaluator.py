"""Evaluator.evaluate against the same dispatch written in Python, and the bare operator."""

from __future__ import annotations

import operator

import numpy as np

from harness import Section, fmt, fmt_time, side_by_side
from tarnex import Evaluator, Tensor

PYTHON_OPERATORS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}


def python_dispatch(symbol, a, b):
    """What a user would write instead of Evaluator.evaluate: the same type
    checks in the same order, and the operator chosen by its symbol."""
    apply = PYTHON_OPERATORS.get(symbol)
    if apply is not None:
        a_tensor, b_tensor = isinstance(a, Tensor), isinstance(b, Tensor)
        a_array, b_array = isinstance(a, np.ndarray), isinstance(b, np.ndarray)
        a_number = isinstance(a, (int, float))
        b_number = isinstance(b, (int, float))
        if (a_array and (b_tensor or b_number)) or (a_tensor and b_array) or (a_number and b_array):
            return apply(a, b)
        if a_tensor and b_tensor:
            return apply(a, b)
        if symbol == "*" and ((a_tensor and b_number) or (a_number and b_tensor)):
            return apply(a, b)
        if a_number and b_number:
            return apply(a, b)
        if symbol == "+" and isinstance(a, str) and isinstance(b, str):
            return a + b
    raise RuntimeError(
        f"Unsupported types for operator {symbol}: '{type(a).__name__}' and '{type(b).__name__}'"
    )


def run(section: Section) -> None:
    ev = Evaluator()
    small = Tensor([[1.0, 2.0], [3.0, 4.0]])
    cases = {
        "ints": ("+", 3, 4),
        "floats": ("*", 1.5, 2.5),
        "strings": ("+", "tar", "nex"),
        "tensors": ("+", small, small),
    }
    for name, (symbol, a, b) in cases.items():
        section.progress(name)
        bare = PYTHON_OPERATORS[symbol]
        times = side_by_side(
            {
                "evaluate": lambda: ev.evaluate(symbol, a, b),
                "dispatch": lambda: python_dispatch(symbol, a, b),
                "operator": lambda: bare(a, b),
            },
            section.settings,
            section.settings.small_call_budget,
        )
        section.row(operands=name, evaluate=times["evaluate"], python_dispatch=times["dispatch"],
                    bare_operator=times["operator"], vs_python_dispatch=times["evaluate"] / times["dispatch"],
                    vs_bare_operator=times["evaluate"] / times["operator"])
    tables(section)
    # Tensors are outside the target: there the operator's own work dominates both.
    section.target("evaluator.worst",
                   max(r["vs_python_dispatch"] for r in section.rows() if r["operands"] != "tensors"))


def tables(section: Section) -> None:
    section.table(
        "Evaluator.evaluate: time ratios",
        ["operands", "evaluate / Python dispatch", "evaluate / bare operator", "evaluate"],
        [[r["operands"], fmt(r["vs_python_dispatch"]), fmt(r["vs_bare_operator"]), fmt_time(r["evaluate"])]
         for r in section.rows()],
    )
