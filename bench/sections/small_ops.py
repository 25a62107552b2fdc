"""One op on 4 x 4 tensors: time against NumPy and PyTorch, recording on and off."""

from __future__ import annotations

import numpy as np

from harness import Section, fmt, fmt_time, ratio, side_by_side
from tarnex import Evaluator, Tensor
from torch_or_none import torch

# name: (tarnex's call, the other library's call)
SMALL_OPS = {
    "a + b": (lambda a, b: a + b, lambda a, b: a + b),
    "a * b": (lambda a, b: a * b, lambda a, b: a * b),
    "a * 2.0": (lambda a, b: a * 2.0, lambda a, b: a * 2.0),
    "matmul": (lambda a, b: a.matmul(b), lambda a, b: a @ b),
    "sum": (lambda a, b: a.sum(), lambda a, b: a.sum()),
    "t[1]": (lambda a, b: a[1], lambda a, b: a[1]),
    "t[1, 2]": (lambda a, b: a[1, 2], lambda a, b: a[1, 2]),
}


def run(section: Section) -> None:
    rng = np.random.default_rng(0)
    x, y = rng.standard_normal((4, 4)), rng.standard_normal((4, 4))
    ta, tb = Tensor(x.tolist()), Tensor(y.tolist())
    switch = Evaluator()
    for name, (ours, theirs) in SMALL_OPS.items():
        section.progress(name)
        fns = {
            "recorded": (lambda: ours(ta, tb), lambda: switch.set_grad_enabled(True)),
            "unrecorded": (lambda: ours(ta, tb), lambda: switch.set_grad_enabled(False)),
            "numpy": lambda: theirs(x, y),
        }
        if torch:
            ga, gb = torch.tensor(x, requires_grad=True), torch.tensor(y, requires_grad=True)
            pa, pb = torch.tensor(x), torch.tensor(y)
            fns["torch_grad"] = lambda: theirs(ga, gb)
            fns["torch_plain"] = lambda: theirs(pa, pb)
        times = side_by_side(fns, section.settings, section.settings.small_call_budget)
        switch.set_grad_enabled(True)
        section.row(
            op=name,
            tarnex_recorded=times["recorded"],
            tarnex_unrecorded=times["unrecorded"],
            numpy=times["numpy"],
            torch_grad=times.get("torch_grad"),
            torch_no_grad=times.get("torch_plain"),
            recorded_vs_numpy=ratio(times["recorded"], times["numpy"]),
            recorded_vs_torch_grad=ratio(times["recorded"], times.get("torch_grad")),
            unrecorded_vs_numpy=ratio(times["unrecorded"], times["numpy"]),
            unrecorded_vs_torch_no_grad=ratio(times["unrecorded"], times.get("torch_plain")),
        )
    tables(section)
    rows = section.rows()
    section.target("small_ops.matmul", next(r["recorded_vs_numpy"] for r in rows if r["op"] == "matmul"))
    section.target("small_ops.worst_numpy", max(r["recorded_vs_numpy"] for r in rows))
    section.target("small_ops.worst_torch", max(r["recorded_vs_torch_grad"] for r in rows) if torch else None)


def tables(section: Section) -> None:
    section.table(
        "One op on 4x4 tensors: time ratios (lower is better)",
        ["op", "recorded / NumPy", "recorded / torch grad", "unrecorded / NumPy", "unrecorded / torch no grad",
         "tarnex recorded"],
        [[r["op"], fmt(r["recorded_vs_numpy"]), fmt(r["recorded_vs_torch_grad"]), fmt(r["unrecorded_vs_numpy"]),
          fmt(r["unrecorded_vs_torch_no_grad"]), fmt_time(r["tarnex_recorded"])] for r in section.rows()],
    )
