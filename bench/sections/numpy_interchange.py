"""NumPy interchange at 1000 x 1000: building a tensor from an array, copying
one out, and viewing one."""

from __future__ import annotations

import numpy as np

from harness import Section, fmt, fmt_time, side_by_side
from tarnex import Tensor


def run(section: Section) -> None:
    array = np.random.default_rng(4).standard_normal((1000, 1000))
    tensor = Tensor(array)
    section.progress("copies")
    large = side_by_side(
        {"copy": lambda: array.copy(), "build": lambda: Tensor(array), "read": lambda: np.array(tensor)},
        section.settings,
        section.settings.large_call_budget,
    )
    section.progress("views")
    views = side_by_side(
        {"tensor": lambda: np.asarray(tensor), "array": lambda: np.asarray(array)},
        section.settings,
        section.settings.small_call_budget,
    )
    for name, ours, theirs in (
        ("Tensor(array) / array.copy()", large["build"], large["copy"]),
        ("np.array(tensor) (copy via buffer) / array.copy()", large["read"], large["copy"]),
        ("np.asarray(tensor) (view) / np.asarray(array)", views["tensor"], views["array"]),
    ):
        section.row(measure=name, tarnex=ours, numpy=theirs, ratio=ours / theirs)
    tables(section)
    section.target("numpy_interchange.from_array", large["build"] / large["copy"])


def tables(section: Section) -> None:
    section.table(
        "NumPy interchange, 1000x1000 float64: time ratios",
        ["measure", "ratio", "tarnex"],
        [[r["measure"], fmt(r["ratio"]), fmt_time(r["tarnex"])] for r in section.rows()],
    )
