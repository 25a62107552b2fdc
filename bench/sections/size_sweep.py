"""Time per call against size, 2 x 2 to 2048 x 2048: tarnex recording, NumPy,
and PyTorch with requires_grad taking turns; --plot draws it."""

from __future__ import annotations

import numpy as np

from harness import Section, fmt, fmt_time, ratio, side_by_side
from sections.small_ops import SMALL_OPS
from tarnex import Tensor
from torch_or_none import torch

SIZES = [2**k for k in range(1, 12)]
OPS = {name: SMALL_OPS[name] for name in ("a + b", "a * b", "matmul", "sum")}
# Recorded elementwise results of mid-size and large tensors, against both libraries.
TARGET_OPS, TARGET_SIZES = ("a + b", "a * b"), (256, 512, 1024)


def run(section: Section) -> None:
    rng = np.random.default_rng(5)
    for n in SIZES:
        section.progress(f"n = {n}")
        x, y = rng.standard_normal((n, n)), rng.standard_normal((n, n))
        contenders = {"tarnex": (Tensor(x), Tensor(y)), "numpy": (x, y)}
        if torch:
            contenders["torch_grad"] = (torch.tensor(x, requires_grad=True), torch.tensor(y, requires_grad=True))
        budget = section.settings.small_call_budget if n <= 64 else section.settings.large_call_budget
        for name, (ours, theirs) in OPS.items():
            fns = {who: (lambda op=ours if who == "tarnex" else theirs, a=a, b=b: op(a, b))
                   for who, (a, b) in contenders.items()}
            times = side_by_side(fns, section.settings, budget)
            section.row(op=name, n=n, tarnex=times["tarnex"], numpy=times["numpy"],
                        torch_grad=times.get("torch_grad"), vs_numpy=ratio(times["tarnex"], times["numpy"]),
                        vs_torch_grad=ratio(times["tarnex"], times.get("torch_grad")))
    tables(section)
    judged = [r for r in section.rows() if r["op"] in TARGET_OPS and r["n"] in TARGET_SIZES]
    section.target("size_sweep.numpy", max(r["vs_numpy"] for r in judged))
    section.target("size_sweep.torch", max(r["vs_torch_grad"] for r in judged) if torch else None)


def tables(section: Section) -> None:
    for name in OPS:
        section.table(
            f"Size sweep, {name}: time per call, tarnex recording (lower is better)",
            ["n", "tarnex", "NumPy", "PyTorch grad", "tarnex / NumPy", "tarnex / PyTorch grad"],
            [[str(r["n"]), fmt_time(r["tarnex"]), fmt_time(r["numpy"]), fmt_time(r["torch_grad"]),
              fmt(r["vs_numpy"]), fmt(r["vs_torch_grad"])] for r in section.rows() if r["op"] == name],
        )


def plot(rows: list[dict], path: str) -> None:
    """One log-log panel per operation: time per call against n."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"tarnex": ("tarnex (recording)", "o-"), "numpy": ("NumPy", "s--"),
              "torch_grad": ("PyTorch (requires_grad)", "^:")}
    figure, axes = plt.subplots(2, 2, figsize=(10, 8), sharex=True)
    for axis, name in zip(axes.flat, OPS):
        op_rows = [r for r in rows if r["op"] == name]
        for key, (label, style) in styles.items():
            points = [(r["n"], r[key]) for r in op_rows if r[key] is not None]
            if points:
                sizes, times = zip(*points)
                axis.plot(sizes, times, style, label=label, markersize=4)
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_title(name if name != "matmul" else "a.matmul(b)")
        axis.set_xlabel("n (n x n operands)")
        axis.set_ylabel("time per call (s)")
        axis.grid(True, which="major", alpha=0.3)
        axis.legend(fontsize=8)
    figure.suptitle("Time per call against size, measured side by side in one run")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
