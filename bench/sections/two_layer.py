"""A two-layer model's forward and backward pass: time against PyTorch."""

from __future__ import annotations

import numpy as np

from harness import Section, fmt, fmt_time, ratio, side_by_side
from tarnex import Tensor
from torch_or_none import torch


def forward_backward(x, w1, w2):
    """The same code runs on tarnex's tensors and PyTorch's: both have matmul and sum."""
    hidden = x.matmul(w1)
    (hidden * hidden).matmul(w2).sum().backward()


def run(section: Section) -> None:
    rng = np.random.default_rng(3)
    for n in (64, 256):
        section.progress(f"n = {n}")
        x, w1, w2 = (rng.standard_normal((n, n)) / n for _ in range(3))
        ours_args = [Tensor(m) for m in (x, w1, w2)]
        fns = {"ours": lambda: forward_backward(*ours_args)}
        if torch:
            torch_args = [torch.tensor(m, requires_grad=True) for m in (x, w1, w2)]
            fns["theirs"] = lambda: forward_backward(*torch_args)
        times = side_by_side(fns, section.settings, section.settings.large_call_budget)
        section.row(n=n, tarnex=times["ours"], torch=times.get("theirs"),
                    vs_torch=ratio(times["ours"], times.get("theirs")))
    tables(section)
    section.target("two_layer.256", section.rows()[-1]["vs_torch"])


def tables(section: Section) -> None:
    section.table(
        "Two-layer model, forward + backward: time ratio",
        ["n", "tarnex / PyTorch", "tarnex"],
        [[str(r["n"]), fmt(r["vs_torch"]), fmt_time(r["tarnex"])] for r in section.rows()],
    )
