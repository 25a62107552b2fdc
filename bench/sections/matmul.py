"""Matrix products from 256 to 1024: GFLOP/s against NumPy's and the machine's peak."""

from __future__ import annotations

import numpy as np

from harness import Section, fmt, side_by_side
from tarnex import Tensor


def run(section: Section) -> None:
    rng = np.random.default_rng(2)
    peak = section.machine["peak_gflops"]
    for n in (256, 512, 1024):
        section.progress(f"n = {n}")
        x, y = rng.standard_normal((n, n)), rng.standard_normal((n, n))
        ta, tb = Tensor(x), Tensor(y)
        flops = 2.0 * n**3
        times = side_by_side({"ours": lambda: ta.matmul(tb), "theirs": lambda: x @ y}, section.settings,
                             section.settings.large_call_budget)
        ours, theirs = flops / times["ours"] / 1e9, flops / times["theirs"] / 1e9
        section.row(n=n, tarnex_gflops=ours, numpy_gflops=theirs, vs_numpy=ours / theirs,
                    tarnex_of_peak=ours / peak if peak else None, numpy_of_peak=theirs / peak if peak else None)
        if n >= 512:
            section.target(f"matmul.{n}", ours / theirs)
    section.table(
        "matmul: GFLOP/s (higher is better)",
        ["n", "tarnex / NumPy", "tarnex / peak", "NumPy / peak", "tarnex GFLOP/s"],
        [[str(r["n"]), fmt(r["vs_numpy"]), fmt(r["tarnex_of_peak"]), fmt(r["numpy_of_peak"]),
          fmt(r["tarnex_gflops"], 1)] for r in section.rows()],
    )
