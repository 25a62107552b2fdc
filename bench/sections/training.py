"""Whole training steps, the reason to pick a gradient library.

tarnex builds fresh leaves from NumPy parameters each step (its gradients only
add up) and updates the parameters with NumPy; PyTorch keeps requires_grad
leaves and updates them in place; NumPy computes the same gradients by hand.
Each model gives its loss once, for tarnex's tensors and PyTorch's alike (both
have matmul and sum), and its gradients by hand; the loops around them are
written once, in `contenders`.
"""

from __future__ import annotations

import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Callable

import numpy as np

import targets
from harness import Section, calls_per_repeat, fmt, fmt_range, fmt_time, ratio
from tarnex import Tensor
from torch_or_none import torch

LEARNING_RATE = 1e-4
LOW_RANK_SHAPE, LOW_RANK_RANK = (1797, 64), 10


@dataclass
class Model:
    key: str  # in targets.TRAINING_LOOPS
    parameters: dict[str, np.ndarray]
    data: tuple[np.ndarray, ...]
    batch_rows: int | None  # None: one step on all the data; else one epoch of batches of this many rows
    loss: Callable  # loss(parameters, *batch), on tarnex's or PyTorch's tensors
    by_hand: Callable  # by_hand(parameters, *batch) on NumPy arrays: the gradient of each parameter


def low_rank(rng) -> Model:
    x = rng.standard_normal(LOW_RANK_SHAPE)
    u = rng.standard_normal((LOW_RANK_SHAPE[0], LOW_RANK_RANK)) * 0.1
    v = rng.standard_normal((LOW_RANK_RANK, LOW_RANK_SHAPE[1])) * 0.1

    def loss(p, x):
        r = p["u"].matmul(p["v"]) - x
        return (r * r).sum()

    def by_hand(p, x):
        u, v = p["u"], p["v"]
        r = u @ v - x
        float((r * r).sum())
        g = 2.0 * r
        return {"u": g @ v.T, "v": u.T @ g}

    return Model("low_rank", {"u": u, "v": v}, (x,), None, loss, by_hand)


def sgd_epoch(rng, samples=1797, features=64, hidden=64, outputs=10, batch=64) -> Model:
    """Minibatch SGD through a two-layer model; each batch is a slice x[i:i + b] of one data tensor."""
    x = rng.standard_normal((samples, features)) / features**0.5
    y = rng.standard_normal((samples, outputs))
    w1 = rng.standard_normal((features, hidden)) / features**0.5
    w2 = rng.standard_normal((hidden, outputs)) / hidden**0.5

    def loss(p, x, y):
        h = x.matmul(p["w1"])
        r = (h * h).matmul(p["w2"]) - y
        return (r * r).sum()

    def by_hand(p, x, y):
        a, b = p["w1"], p["w2"]
        h = x @ a
        activated = h * h
        r = activated @ b - y
        float((r * r).sum())
        g = 2.0 * r
        g_hidden = (g @ b.T) * 2.0 * h
        return {"w1": x.T @ g_hidden, "w2": activated.T @ g}

    return Model("sgd_epoch", {"w1": w1, "w2": w2}, (x, y), batch, loss, by_hand)


def two_layer_step(rng, n=256) -> Model:
    """The two-layer model of its own section, as a training step on both weights."""
    x, w1, w2 = (rng.standard_normal((n, n)) / n for _ in range(3))

    def loss(p, x):
        h = x.matmul(p["w1"])
        return (h * h).matmul(p["w2"]).sum()

    def by_hand(p, x):
        a, b = p["w1"], p["w2"]
        h = x @ a
        activated = h * h
        out = activated @ b
        float(out.sum())
        # The same products as the chain rule takes for any loss, not the
        # shortcut that sum's gradient of ones would allow.
        g = np.ones_like(out)
        g_hidden = (g @ b.T) * 2.0 * h
        return {"w1": x.T @ g_hidden, "w2": activated.T @ g}

    return Model("two_layer_step", {"w1": w1, "w2": w2}, (x,), None, loss, by_hand)


MODELS = (low_rank, sgd_epoch, two_layer_step)


def batching(model: Model):
    """The batches of one step or epoch: all the data once, or slices of rows of
    each data tensor in turn (tarnex's tensors have no len, so the row count is NumPy's)."""
    if model.batch_rows is None:
        return lambda data: (data,)
    starts = range(0, len(model.data[0]), model.batch_rows)
    return lambda data: (tuple(d[i:i + model.batch_rows] for d in data) for i in starts)


def contenders(model: Model) -> dict[str, Callable[[], None]]:
    """One training step (or epoch) of the model for each library, each from its own copy of the parameters."""
    batches = batching(model)
    ours = {k: v.copy() for k, v in model.parameters.items()}
    tarnex_data = tuple(Tensor(d) for d in model.data)

    def tarnex_step():
        for batch in batches(tarnex_data):
            leaves = {k: Tensor(v) for k, v in ours.items()}
            model.loss(leaves, *batch).backward()
            for k, leaf in leaves.items():
                ours[k] = ours[k] - LEARNING_RATE * leaf.grad

    by_hand = {k: v.copy() for k, v in model.parameters.items()}

    def numpy_step():
        for batch in batches(model.data):
            for k, g in model.by_hand(by_hand, *batch).items():
                by_hand[k] = by_hand[k] - LEARNING_RATE * g

    steps = {"tarnex": tarnex_step, "numpy": numpy_step}
    if torch:
        leaves = {k: torch.tensor(v, requires_grad=True) for k, v in model.parameters.items()}
        torch_data = tuple(torch.tensor(d) for d in model.data)

        def torch_step():
            for batch in batches(torch_data):
                model.loss(leaves, *batch).backward()
                with torch.no_grad():
                    for p in leaves.values():
                        p -= LEARNING_RATE * p.grad
                        p.grad = None

        steps["torch"] = torch_step
    return steps


def settle() -> None:
    """Lets the previous contender's idle threads go to sleep (NumPy's
    OpenBLAS threads spin for up to about 0.1 s after a product), so that each
    contender starts on free cores."""
    time.sleep(0.15)


def rounds(steps: dict, count: int, budget: float) -> dict:
    """Per-round seconds per call and CPU seconds per wall second of each
    contender, taking turns within every round."""
    calls = {name: calls_per_repeat(fn, lambda: None, budget) for name, fn in steps.items()}
    wall = {name: [] for name in steps}
    cpu = {name: [] for name in steps}
    for _ in range(count):
        for name, fn in steps.items():
            settle()
            cpu_start, start = time.process_time(), time.perf_counter()
            for _ in range(calls[name]):
                fn()
            elapsed = time.perf_counter() - start
            wall[name].append(elapsed / calls[name])
            cpu[name].append((time.process_time() - cpu_start) / elapsed)
    return {"wall": wall, "cpu": cpu}


def per_round_range(wall: dict, ours: str, theirs: str) -> tuple[float, float]:
    per_round = [a / b for a, b in zip(wall[ours], wall[theirs])]
    return min(per_round), max(per_round)


def cpu_after_product(product, repeats: int) -> float:
    """Median CPU seconds the process spends while its calling thread sleeps
    for 50 ms right after a product: the cores its idle threads keep busy."""
    samples = []
    for _ in range(repeats):
        settle()
        product()
        start = time.process_time()
        time.sleep(0.05)
        samples.append(time.process_time() - start)
    return statistics.median(samples)


def busy_processes(count: int) -> list:
    """count processes that keep a core busy each, as other programs on the machine would."""
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]


def measure_loops(section: Section, rng) -> None:
    for make in MODELS:
        model = make(rng)
        section.progress(targets.TRAINING_LOOPS[model.key])
        measured = rounds(contenders(model), section.settings.repeats, section.settings.large_call_budget)
        wall, cpu = measured["wall"], measured["cpu"]
        row = {"loop": model.key}
        for who in wall:
            row[who] = statistics.median(wall[who])
            row[f"{who}_cpu_per_wall"] = statistics.median(cpu[who])
        for other in ("torch", "numpy"):
            if other in wall:
                row[f"vs_{other}"] = ratio(row["tarnex"], row[other])
                row[f"vs_{other}_range"] = per_round_range(wall, "tarnex", other)
        section.row(**row)
        section.target(f"training.{model.key}.torch", row.get("vs_torch"))
        section.target(f"training.{model.key}.numpy", row["vs_numpy"])


def measure_idle_cpu(section: Section, rng) -> dict:
    section.progress("CPU time after a product")
    u = rng.standard_normal((LOW_RANK_SHAPE[0], LOW_RANK_RANK))
    v = rng.standard_normal((LOW_RANK_RANK, LOW_RANK_SHAPE[1]))
    tu, tv = Tensor(u), Tensor(v)
    repeats = section.settings.repeats
    idle = {"tarnex": cpu_after_product(lambda: tu.matmul(tv), repeats),
            "numpy": cpu_after_product(lambda: u @ v, repeats)}
    if torch:
        gu, gv = torch.tensor(u), torch.tensor(v)
        idle["torch"] = cpu_after_product(lambda: gu @ gv, repeats)
    section.target("training.idle_cpu", idle["tarnex"] * 1e3)
    return idle


def run(section: Section) -> None:
    rng = np.random.default_rng(9)
    measure_loops(section, rng)
    idle = measure_idle_cpu(section, rng)
    section.table(
        "Training loops: time ratios, median (range over rounds); CPU seconds per wall second",
        ["loop", "tarnex / PyTorch", "tarnex / NumPy by hand", "tarnex", "CPU/wall tarnex", "PyTorch", "NumPy"],
        [[targets.TRAINING_LOOPS[r["loop"]], fmt_range(r.get("vs_torch"), r.get("vs_torch_range")),
          fmt_range(r["vs_numpy"], r["vs_numpy_range"]), fmt_time(r["tarnex"]),
          fmt(r["tarnex_cpu_per_wall"]), fmt(r.get("torch_cpu_per_wall")), fmt(r["numpy_cpu_per_wall"])]
         for r in section.rows()],
    )
    shape = f"{LOW_RANK_SHAPE[0]}x{LOW_RANK_RANK}x{LOW_RANK_SHAPE[1]}"
    section.report.row("idle_cpu", **idle)
    print(f"\nCPU time while the calling thread sleeps 50 ms after a {shape} product: "
          + ", ".join(f"{who} {seconds * 1e3:.2f} ms" for who, seconds in idle.items()), flush=True)
