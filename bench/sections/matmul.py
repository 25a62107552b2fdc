"""Matrix products on 1, 2 and all CPUs, each count in a process of its own:
time against NumPy's, forward and with the backward pass's two products, and
GFLOP/s against the machine's peak."""

from __future__ import annotations

import json
import os
import subprocess
import sys

from harness import Section, fmt, fmt_range

CHILD = os.path.join(os.path.dirname(__file__), "..", "children", "products.py")


def cpu_counts() -> list[int]:
    cpus = len(os.sched_getaffinity(0))
    return sorted({1, min(2, cpus), cpus})


def shape_text(shape: list[int]) -> str:
    rows, depth, cols = shape
    return f"{rows}³" if rows == depth == cols else f"{rows} × {depth} · {depth} × {cols}"


def measure(section: Section, cpus: int) -> list[dict]:
    """Runs the child for `cpus`, passing on its rows as they come."""
    repeats = section.settings.repeats
    command = [sys.executable, CHILD, str(cpus), str(repeats), str(section.settings.large_call_budget)]
    rows = []
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as child:
        for line in child.stdout:
            row = json.loads(line)
            section.progress(f"{cpus} CPUs, {shape_text(row['shape'])}: forward {fmt(row['forward'])}, "
                             f"with backward {fmt(row['with_backward'])}")
            rows.append(row)
    if child.returncode != 0:
        raise RuntimeError(f"the product benchmark on {cpus} CPUs failed (exit {child.returncode})")
    return rows


def judge(section: Section, cpus: int, total: int, rows: list[dict], core_peak: float | None) -> None:
    label = "all" if cpus == total and cpus > 2 else str(cpus)
    small = [r["forward"] for r in rows if r["shape"][0] in (128, 256) and len(set(r["shape"])) == 1]
    section.target(f"matmul.forward_small.{label}", max(small))
    section.target(f"matmul.forward.{label}", max(r["forward"] for r in rows))
    section.target(f"matmul.with_backward.{label}", max(r["with_backward"] for r in rows))
    if core_peak is None:
        return
    square = {r["shape"][0]: r for r in rows if len(set(r["shape"])) == 1}
    if cpus == 1:
        section.target("matmul.one_core_peak", min(square[n]["tarnex_gflops"] for n in (512, 1024, 2048)) / core_peak)
    if cpus == total:
        section.target("matmul.machine_peak", square[2048]["tarnex_gflops"] / (core_peak * cpus))


def run(section: Section) -> None:
    machine = section.machine
    total = machine["cores"]
    core_peak = machine["peak_gflops"] / total if machine["peak_gflops"] else None
    for cpus in cpu_counts():
        rows = measure(section, cpus)
        for r in rows:
            section.row(**r)
        judge(section, cpus, total, rows, core_peak)
    tables(section)


def tables(section: Section) -> None:
    """One table per CPU count."""
    machine = section.machine
    core_peak = machine["peak_gflops"] / machine["cores"] if machine["peak_gflops"] else None
    for cpus in sorted({r["cpus"] for r in section.rows()}):
        peak = core_peak * cpus if core_peak else None
        section.table(
            f"Products on {cpus} CPU{'s' if cpus > 1 else ''}: time / NumPy's, median (range), and GFLOP/s",
            ["product", "forward", "forward + backward", "tarnex GFLOP/s", "NumPy GFLOP/s", "tarnex / peak"],
            [[shape_text(r["shape"]), fmt_range(r["forward"], r["forward_range"]),
              fmt_range(r["with_backward"], r["with_backward_range"]), fmt(r["tarnex_gflops"], 1),
              fmt(r["numpy_gflops"], 1), fmt(r["tarnex_gflops"] / peak) if peak else "-"]
             for r in section.rows() if r["cpus"] == cpus],
        )
