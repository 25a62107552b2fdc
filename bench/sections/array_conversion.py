"""Tensor(a) for 1000 x 1000 arrays that are not one C-ordered float64 block,
against np.array(a, dtype=float64)."""

from __future__ import annotations

import numpy as np

from harness import Section, fmt, fmt_time, side_by_side
from tarnex import Tensor


def layouts() -> dict:
    rng = np.random.default_rng(8)
    base = rng.standard_normal((1000, 1000))
    return {
        "transposed": base.T,
        "strided": rng.standard_normal((1000, 2000))[:, ::2],
        "broadcast": np.broadcast_to(base[0], (1000, 1000)),
        "float32": base.astype(np.float32),
        "int64": (base * 1000).astype(np.int64),
        "bool": base > 0,
    }


def run(section: Section) -> None:
    for layout, array in layouts().items():
        section.progress(layout)
        times = side_by_side(
            {"tarnex": lambda: Tensor(array), "numpy": lambda: np.array(array, dtype=np.float64)},
            section.settings,
            section.settings.large_call_budget,
        )
        section.row(layout=layout, tarnex=times["tarnex"], numpy=times["numpy"],
                    ratio=times["tarnex"] / times["numpy"])
    tables(section)
    section.target("array_conversion.worst", max(r["ratio"] for r in section.rows()))


def tables(section: Section) -> None:
    rows = section.rows()
    section.table(
        "Tensor(a) for 1000x1000 arrays of other layouts and types: time ratio",
        ["layout", "tarnex / np.array(a, dtype=float64)", "tarnex", "NumPy"],
        [[r["layout"], fmt(r["ratio"]), fmt_time(r["tarnex"]), fmt_time(r["numpy"])] for r in rows],
    )
