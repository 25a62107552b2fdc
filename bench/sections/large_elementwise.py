"""1000 x 1000 elementwise ops and sum: time against NumPy."""

from __future__ import annotations

import numpy as np

from harness import Section, fmt_range, fmt_time, side_by_side
from tarnex import Tensor

OPS = {
    "a + b": (lambda a, b: a + b, True),
    "a * b": (lambda a, b: a * b, True),
    # Not elementwise, so outside the target: a reference for changes to how sum adds.
    "a.sum()": (lambda a, b: a.sum(), False),
}


def run(section: Section) -> None:
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal((1000, 1000)), rng.standard_normal((1000, 1000))
    ta, tb = Tensor(x), Tensor(y)
    for name, (fn, _) in OPS.items():
        section.progress(name)
        times = side_by_side({"ours": lambda: fn(ta, tb), "theirs": lambda: fn(x, y)}, section.settings,
                             section.settings.large_call_budget)
        section.row(op=name, tarnex=times["ours"], numpy=times["theirs"], vs_numpy=times["ours"] / times["theirs"],
                    vs_numpy_range=times.ratio_range("ours", "theirs"))
    tables(section)
    section.target("large_elementwise.worst", max(r["vs_numpy"] for r in section.rows() if OPS[r["op"]][1]))


def tables(section: Section) -> None:
    section.table(
        "1000x1000 elementwise and sum: time ratio, median (range over repeats)",
        ["op", "tarnex / NumPy", "tarnex"],
        [[r["op"], fmt_range(r["vs_numpy"], r["vs_numpy_range"]), fmt_time(r["tarnex"])] for r in section.rows()],
    )
