"""What the docs say about a run, each piece by the name of its region, made
from the run's results (run.py --json) alone: the tables as the run printed
them, the machine, the verdicts, and the figures quoted in the prose."""

from __future__ import annotations

import statistics
import textwrap
from typing import Callable

import aligned_table
from harness import VERDICTS_HEADER, fmt, fmt_time, verdict_rows
from machine import headline, load_text

INDEXING = ("t[1]", "t[1, 2]")
# The per-call cases of arithmetic, as against construction, indexing and backward.
ARITHMETIC_CALLS = ("per_call.elementwise", "per_call.scalar", "per_call.matmul", "per_call.sum")
DEEP, THIN = [64, 16384, 32], [1797, 64, 10]


def rows(results: dict, section: str, **match) -> list[dict]:
    return [r for r in results["sections"].get(section, []) if all(r.get(k) == v for k, v in match.items())]


def span(values, text: Callable = fmt, between: str = "–") -> str:
    """The lowest and highest of the figures, "0.22–0.46", or one figure when they round alike."""
    values = [v for v in values if v is not None]
    if not values:
        return "-"
    low, high = text(min(values)), text(max(values))
    return low if low == high else f"{low}{between}{high}"


def worst(values) -> str:
    """The highest of the figures that were measured."""
    return span([max((v for v in values if v is not None), default=None)])


def percent(value: float) -> str:
    """A share as a number of percent, the sign left to the prose."""
    return f"{value * 100:.0f}"


def milliseconds(seconds: float | None) -> str:
    return "-" if seconds is None else f"{seconds * 1e3:.3g} ms"


def verdicts(results: dict, keys: Callable[[str], bool]) -> str:
    """"met" or "not met" for one target; "all met", "none met" or "3 of 7 met" for several."""
    chosen = [t["verdict"] for t in results["targets"] if keys(t["key"])]
    met = chosen.count("met")
    if len(chosen) == 1:
        return chosen[0]
    return "all met" if met == len(chosen) else "none met" if met == 0 else f"{met} of {len(chosen)} met"


def target_figure(results: dict, key: str) -> str:
    return fmt(next((t["figure"] for t in results["targets"] if t["key"] == key), None))


def all_cpus(results: dict) -> int:
    return results["machine"]["cores"]


def load_span(machine: dict) -> str:
    return span(machine["load_at_start"] + machine["load_at_end"], lambda x: f"{x:.1f}")


def library(name: str, version: str | None) -> str:
    if version is None:
        return f"no {name}"
    number, _, build = version.partition("+")
    return f"{name} {number}" + (" (its CUDA build, running on the CPU)" if build.startswith("cu") else "")


def run_sentence(results: dict) -> str:
    m = results["machine"]
    clock = f"at {m['mhz'] / 1e3:.2f} GHz" if m["mhz"] else "at an unknown clock"
    return textwrap.fill(
        f"One {'`--quick`' if results['quick'] else 'full'} run on this machine: \"{m['model']}\", "
        f"{'a virtual machine' if m['virtual'] else 'bare metal'} with {m['vectors']}, {m['cores']} CPUs "
        f"{clock}, load average {load_span(m)} at its start and end; Python {m['python']}, "
        f"NumPy {m['numpy']} ({m['numpy_blas']}), {library('PyTorch', m['torch'])}, {library('JAX', m['jax'])}.",
        width=90, break_on_hyphens=False)


def run_in_brief(results: dict) -> str:
    return (f"one {'`--quick`' if results['quick'] else 'full'} run on {all_cpus(results)} CPUs, "
            f"load average {load_span(results['machine'])}")


def all_tables(results: dict) -> str:
    """The run's report as it printed it: the machine, every section's tables
    and lines under its own headings, and the load at the end."""
    parts = headline(results["machine"]).splitlines()
    numbered = sorted({(t["number"], t["section"]) for t in results["tables"]})
    for number, section in numbered:
        parts += [f"## {number}. {t['title']}\n\n{aligned_table.table(t['header'], t['rows'])}"
                  for t in results["tables"] if t["section"] == section]
        parts += [n["text"] for n in results["notes"] if n["section"] == section]
    parts.append(f"Load average at the end: {load_text(results['machine']['load_at_end'])}")
    return "\n\n".join(parts)


def square_products(results: dict, cpus: int | str, sizes=(128, 256, 512, 1024, 2048)) -> list[dict]:
    """The products section's rows of n³ on `cpus` ("all": every CPU)."""
    return [r for n in sizes for r in shaped_products(results, cpus, [n, n, n])]


def shaped_products(results: dict, cpus: int | str, shape: list[int]) -> list[dict]:
    return rows(results, "matmul", cpus=all_cpus(results) if cpus == "all" else cpus, shape=shape)


def share_of_peak(results: dict, row: dict) -> float | None:
    peak = results["machine"]["peak_gflops"]
    return row["tarnex_gflops"] / (peak * row["cpus"] / results["machine"]["cores"]) if peak else None


def largest_product(results: dict) -> dict:
    return square_products(results, "all", sizes=(2048,))[0]


def per_call_rows(results: dict, keys) -> list[dict]:
    return [r for r in rows(results, "per_call") if r["target"] in keys]


def rounded(value: float, digits: int) -> str:
    return f"{round(value, digits):,.0f}"


def about(values, digits: int) -> str:
    """The median of the figures measured, rounded to `digits` (-2: to hundreds)."""
    values = [v for v in values if v is not None]
    return rounded(statistics.median(values), digits) if values else "-"


def field_span(results: dict, section: str, field: str, **match) -> str:
    return span(r.get(field) for r in rows(results, section, **match))


FIGURES: dict[str, Callable[[dict], str]] = {
    "run": run_sentence,
    "run.brief": run_in_brief,
    "tables": all_tables,
    "targets.table": lambda r: aligned_table.table(VERDICTS_HEADER, verdict_rows(r["targets"])),
    "targets.count": lambda r: str(len(r["targets"])),
    "targets.met": lambda r: str(sum(t["verdict"] == "met" for t in r["targets"])),
    "cpus.all": lambda r: str(all_cpus(r)),
    "small_ops.numpy": lambda r: span(x["recorded_vs_numpy"] for x in rows(r, "small_ops") if x["op"] not in INDEXING),
    "small_ops.indexing": lambda r: span(x["recorded_vs_numpy"] for x in rows(r, "small_ops") if x["op"] in INDEXING),
    "small_ops.torch.worst": lambda r: worst(x["recorded_vs_torch_grad"] for x in rows(r, "small_ops")),
    "per_call.verdicts": lambda r: verdicts(r, lambda key: key.startswith("per_call.")),
    "per_call.instructions": lambda r: span(x["instructions_vs_numpy"] for x in per_call_rows(r, ARITHMETIC_CALLS)),
    "per_call.elementwise": lambda r: span(
        x["instructions_vs_numpy"] for x in per_call_rows(r, ("per_call.elementwise",))),
    "per_call.elementwise.tarnex": lambda r: about(
        (x["tarnex_instructions"] for x in per_call_rows(r, ("per_call.elementwise",))), -2),
    "per_call.elementwise.numpy": lambda r: span(
        (x["numpy_instructions"] for x in per_call_rows(r, ("per_call.elementwise",))), lambda v: rounded(v, -1)),
    "per_call.backward.time": lambda r: field_span(r, "per_call", "time_vs_numpy", target="per_call.backward"),
    "large_elementwise.numpy": lambda r: span(x["vs_numpy"] for x in rows(r, "large_elementwise")
                                              if x["op"] in ("a + b", "a * b")),
    "matmul.1.square": lambda r: span(x["forward"] for x in square_products(r, 1)),
    "matmul.1.square.peak": lambda r: span((share_of_peak(r, x) for x in square_products(r, 1)), percent),
    "matmul.2.square": lambda r: span(x["forward"] for x in square_products(r, 2)),
    "matmul.all.2048": lambda r: fmt(largest_product(r)["forward"]),
    "matmul.all.2048.peak": lambda r: span([share_of_peak(r, largest_product(r))], percent),
    "matmul.all.2048.gflops": lambda r: (f"{largest_product(r)['tarnex_gflops']:.0f} against "
                                         f"{largest_product(r)['numpy_gflops']:.0f}"),
    "matmul.all.middle": lambda r: span(x["forward"] for x in square_products(r, "all", sizes=(256, 512, 1024))),
    "matmul.all.128": lambda r: span(x["forward"] for x in square_products(r, "all", sizes=(128,))),
    "matmul.deep": lambda r: span(x["forward"] for cpus in (1, 2) for x in shaped_products(r, cpus, DEEP)),
    "matmul.thin": lambda r: span(x["forward"] for cpus in (1, "all") for x in shaped_products(r, cpus, THIN)),
    "two_layer.256": lambda r: field_span(r, "two_layer", "vs_torch", n=256),
    "two_layer.verdict": lambda r: verdicts(r, lambda key: key == "two_layer.256"),
    "chain.time": lambda r: field_span(r, "chain", "vs_torch", measure="total"),
    "chain.memory": lambda r: field_span(r, "chain", "vs_torch", measure="peak_mib"),
    "evaluator.dispatch": lambda r: span(x["vs_python_dispatch"] for x in rows(r, "evaluator")
                                         if x["operands"] != "tensors"),
    "size_sweep.sizes": lambda r: span((x["n"] for x in rows(r, "size_sweep")), lambda n: f"{n} × {n}", " to "),
    "size_sweep.numpy": lambda r: target_figure(r, "size_sweep.numpy"),
    "size_sweep.torch": lambda r: target_figure(r, "size_sweep.torch"),
    "size_sweep.torch.swing": lambda r: span((x["torch_grad"] for x in rows(r, "size_sweep", op="a + b")
                                              if x["n"] >= 256), fmt_time, " to "),
    "training.1.torch": lambda r: field_span(r, "training", "vs_torch", cpus=1),
    "training.1.numpy": lambda r: field_span(r, "training", "vs_numpy", cpus=1),
    "training.all.torch": lambda r: field_span(r, "training", "vs_torch", cpus=all_cpus(r)),
    "training.all.numpy": lambda r: field_span(r, "training", "vs_numpy", cpus=all_cpus(r)),
    "training.1.verdicts": lambda r: verdicts(r, lambda key: key.startswith("training.one_cpu.")
                                              and not key.endswith(".torch")),
    "idle.tarnex": lambda r: milliseconds(rows(r, "idle_cpu")[0]["tarnex"]),
    "idle.numpy": lambda r: milliseconds(rows(r, "idle_cpu")[0]["numpy"]),
    "idle.torch": lambda r: milliseconds(rows(r, "idle_cpu")[0].get("torch")),
}
