"""Whole training steps, the reason to pick a gradient library, on 1, 2 and
all CPUs, each count in a process of its own (children/training.py).

tarnex builds fresh leaves from NumPy parameters each step (its gradients only
add up) and updates the parameters with NumPy; PyTorch keeps requires_grad
leaves and updates them in place; NumPy computes the same gradients by hand;
JAX, where it is installed, jits the whole step (gradient and update). Each
model gives its loss once, for tarnex's, PyTorch's and JAX's arrays alike (all
have sum, and `matmul` below), and its gradients by hand; the loops around
them are written once, in `contenders`.
"""

from __future__ import annotations

import json
import os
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
from jax_or_none import jax
from torch_or_none import torch

LEARNING_RATE = 1e-4
LOW_RANK_SHAPE, LOW_RANK_RANK = (1797, 64), 10
FACTORISATION_SIDE, FACTORISATION_RANK = 256, 8
CHILD = os.path.join(os.path.dirname(__file__), "..", "children", "training.py")


def matmul(a, b):
    """a.matmul(b) for tarnex's and PyTorch's tensors, a @ b for JAX's arrays."""
    return a.matmul(b) if hasattr(a, "matmul") else a @ b


@dataclass
class Model:
    key: str  # in targets.TRAINING_LOOPS
    parameters: dict[str, np.ndarray]
    data: tuple[np.ndarray, ...]
    batch_rows: int | None  # None: one step on all the data; else one epoch of batches of this many rows
    loss: Callable  # loss(parameters, *batch), on tarnex's or PyTorch's tensors
    by_hand: Callable  # by_hand(parameters, *batch) on NumPy arrays: the gradient of each parameter
    learning_rate: float = LEARNING_RATE


def low_rank(rng) -> Model:
    x = rng.standard_normal(LOW_RANK_SHAPE)
    u = rng.standard_normal((LOW_RANK_SHAPE[0], LOW_RANK_RANK)) * 0.1
    v = rng.standard_normal((LOW_RANK_RANK, LOW_RANK_SHAPE[1])) * 0.1

    return Model("low_rank", {"u": u, "v": v}, (x,), None, factorisation_loss, factorisation_by_hand)


def factorisation_loss(p, x):
    r = matmul(p["u"], p["v"]) - x
    return (r * r).sum()


def factorisation_by_hand(p, x):
    u, v = p["u"], p["v"]
    r = u @ v - x
    float((r * r).sum())
    g = 2.0 * r
    return {"u": g @ v.T, "v": u.T @ g}


def factorisation(rng) -> Model:
    """A square matrix approximated by a product of rank 8, one step."""
    n, rank = FACTORISATION_SIDE, FACTORISATION_RANK
    x = rng.standard_normal((n, n))
    u, v = rng.standard_normal((n, rank)) * 0.1, rng.standard_normal((rank, n)) * 0.1
    return Model("factorisation", {"u": u, "v": v}, (x,), None, factorisation_loss, factorisation_by_hand)


def digits():
    """sklearn's 8 x 8 digits, 1797 x 64, scaled to [0, 1]; None without scikit-learn."""
    try:
        from sklearn.datasets import load_digits
    except ImportError:
        return None
    return load_digits().data / 16.0


def autoencoder(rng) -> Model | None:
    """A linear autoencoder on the digits, 64 -> 10 -> 64, one step on all of them."""
    x = digits()
    if x is None:
        return None
    encoder = rng.standard_normal((64, 10)) / 8.0
    decoder = rng.standard_normal((10, 64)) / 10**0.5

    def loss(p, x):
        r = matmul(matmul(x, p["encoder"]), p["decoder"]) - x
        return (r * r).sum()

    def by_hand(p, x):
        a, b = p["encoder"], p["decoder"]
        code = x @ a
        r = code @ b - x
        float((r * r).sum())
        g = 2.0 * r
        return {"encoder": x.T @ (g @ b.T), "decoder": code.T @ g}

    # Its loss sums 115,008 squares: a larger step diverges within a few hundred steps.
    return Model("autoencoder", {"encoder": encoder, "decoder": decoder}, (x,), None, loss, by_hand, 1e-6)


def sgd_epoch(rng, samples=1797, features=64, hidden=64, outputs=10, batch=64) -> Model:
    """Minibatch SGD through a two-layer model; each batch is a slice x[i:i + b] of one data tensor."""
    x = rng.standard_normal((samples, features)) / features**0.5
    y = rng.standard_normal((samples, outputs))
    w1 = rng.standard_normal((features, hidden)) / features**0.5
    w2 = rng.standard_normal((hidden, outputs)) / hidden**0.5

    def loss(p, x, y):
        h = matmul(x, p["w1"])
        r = matmul(h * h, p["w2"]) - y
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
        h = matmul(x, p["w1"])
        return matmul(h * h, p["w2"]).sum()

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
# Timed per CPU count, one- and two-CPU figures beside the rest.
COUNTED_MODELS = (factorisation, autoencoder, *MODELS)


def batching(model: Model):
    """The batches of one step or epoch: all the data once, or slices of rows of
    each data tensor in turn (tarnex's tensors have no len, so the row count is NumPy's)."""
    if model.batch_rows is None:
        return lambda data: (data,)
    starts = range(0, len(model.data[0]), model.batch_rows)
    return lambda data: (tuple(d[i:i + model.batch_rows] for d in data) for i in starts)


def contenders(model: Model, with_jax: bool = False) -> dict[str, Callable[[], None]]:
    """One training step (or epoch) of the model for each library, each from its own copy of the parameters."""
    batches = batching(model)
    ours = {k: v.copy() for k, v in model.parameters.items()}
    tarnex_data = tuple(Tensor(d) for d in model.data)

    def tarnex_step():
        for batch in batches(tarnex_data):
            leaves = {k: Tensor(v) for k, v in ours.items()}
            model.loss(leaves, *batch).backward()
            for k, leaf in leaves.items():
                ours[k] = ours[k] - model.learning_rate * leaf.grad

    by_hand = {k: v.copy() for k, v in model.parameters.items()}

    def numpy_step():
        for batch in batches(model.data):
            for k, g in model.by_hand(by_hand, *batch).items():
                by_hand[k] = by_hand[k] - model.learning_rate * g

    steps = {"tarnex": tarnex_step, "numpy": numpy_step}
    if torch:
        leaves = {k: torch.tensor(v, requires_grad=True) for k, v in model.parameters.items()}
        torch_data = tuple(torch.tensor(d) for d in model.data)

        def torch_step():
            for batch in batches(torch_data):
                model.loss(leaves, *batch).backward()
                with torch.no_grad():
                    for p in leaves.values():
                        p -= model.learning_rate * p.grad
                        p.grad = None

        steps["torch"] = torch_step
    if with_jax and jax:
        steps["jax"] = jax_step(model, batches)
    return steps


def jax_step(model: Model, batches) -> Callable[[], None]:
    """The whole step, gradient and update, as one jitted function; each call
    waits for its result, since JAX returns before computing."""
    import jax.numpy as jnp

    @jax.jit
    def step(p, *batch):
        g = jax.grad(model.loss)(p, *batch)
        return {k: p[k] - model.learning_rate * g[k] for k in p}

    state = {k: jnp.asarray(v) for k, v in model.parameters.items()}
    data = tuple(jnp.asarray(d) for d in model.data)

    def run():
        nonlocal state
        for batch in batches(data):
            state = step(state, *batch)
        jax.block_until_ready(state)

    return run


def elementwise_contenders(n: int, rng, with_jax: bool) -> dict[str, Callable[[], None]]:
    """`(a * b + a).sum().backward()` on n x n leaves, whose gradients add up
    (PyTorch's too); NumPy by hand computes only the two gradients it needs."""
    a, b = rng.standard_normal((n, n)), rng.standard_normal((n, n))
    ta, tb = Tensor(a), Tensor(b)

    def numpy_step():
        float((a * b + a).sum())
        return b + 1.0, a

    steps = {"tarnex": lambda: (ta * tb + ta).sum().backward(), "numpy": numpy_step}
    if torch:
        ga, gb = torch.tensor(a, requires_grad=True), torch.tensor(b, requires_grad=True)
        steps["torch"] = lambda: (ga * gb + ga).sum().backward()
    if with_jax and jax:
        gradient = jax.jit(jax.grad(lambda x, y: (x * y + x).sum(), argnums=(0, 1)))
        ja, jb = jax.numpy.asarray(a), jax.numpy.asarray(b)
        steps["jax"] = lambda: jax.block_until_ready(gradient(ja, jb))
    return steps


def compile_seconds(fn: Callable[[], None]) -> float:
    """The first call's time: JAX traces and compiles the step then."""
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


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


def measure_workload(name: str, steps: dict, settings) -> dict:
    """One row: each contender's median seconds per call, CPU seconds per wall
    second, and tarnex's ratios to the others with their per-round ranges."""
    row = {"loop": name}
    if "jax" in steps:
        row["jax_compile"] = compile_seconds(steps["jax"])
    measured = rounds(steps, settings.repeats, settings.large_call_budget)
    wall, cpu = measured["wall"], measured["cpu"]
    for who in wall:
        row[who] = statistics.median(wall[who])
        row[f"{who}_cpu_per_wall"] = statistics.median(cpu[who])
    for other in ("torch", "numpy", "jax"):
        if other in wall:
            row[f"vs_{other}"] = ratio(row["tarnex"], row[other])
            row[f"vs_{other}_range"] = per_round_range(wall, "tarnex", other)
    return row


def measure_counted(cpus: int, settings, progress):
    """Every workload on this many CPUs (children/training.py runs this, held to them)."""
    rng = np.random.default_rng(9)
    workloads = [(f"elementwise_{n}", lambda n=n: elementwise_contenders(n, rng, with_jax=True)) for n in (256, 1024)]
    for make in COUNTED_MODELS:
        model = make(rng)
        if model is not None:
            workloads.append((model.key, lambda model=model: contenders(model, with_jax=True)))
    for name, steps in workloads:
        progress(f"{cpus} CPUs: {targets.TRAINING_LOOPS[name]}")
        yield {"cpus": cpus, **measure_workload(name, steps(), settings)}


def cpu_counts() -> list[int]:
    cpus = len(os.sched_getaffinity(0))
    return sorted({1, min(2, cpus), cpus})


def measure_in_child(section: Section, cpus: int) -> list[dict]:
    command = [sys.executable, CHILD, str(cpus), str(section.settings.repeats),
               str(section.settings.large_call_budget)]
    with subprocess.Popen(command, stdout=subprocess.PIPE, text=True) as child:
        rows = [json.loads(line) for line in child.stdout]
    if child.returncode != 0:
        raise RuntimeError(f"the training benchmark on {cpus} CPUs failed (exit {child.returncode})")
    return rows


def judge(section: Section, cpus: int, total: int, rows: list[dict]) -> None:
    by_loop = {r["loop"]: r for r in rows}
    if cpus == 1:
        for key, other, _ in targets.ONE_CPU_TRAINING:
            section.target(f"training.one_cpu.{key}.{other}", by_loop.get(key, {}).get(f"vs_{other}"))
    if cpus == total:
        for key in targets.ALL_CPU_TRAINING:
            section.target(f"training.{key}.torch", by_loop[key].get("vs_torch"))
            section.target(f"training.{key}.numpy", by_loop[key]["vs_numpy"])


def tables(section: Section) -> None:
    """One table per CPU count, and the CPU time after a product."""
    for cpus in sorted({r["cpus"] for r in section.rows()}):
        cpu_table(section, cpus, [r for r in section.rows() if r["cpus"] == cpus])
    idle = section.report.sections["idle_cpu"][0]
    shape = f"{LOW_RANK_SHAPE[0]}x{LOW_RANK_RANK}x{LOW_RANK_SHAPE[1]}"
    section.note(f"CPU time while the calling thread sleeps 50 ms after a {shape} product: "
                 + ", ".join(f"{who} {seconds * 1e3:.2f} ms" for who, seconds in idle.items()))


def cpu_table(section: Section, cpus: int, rows: list[dict]) -> None:
    section.table(
        f"Training loops on {cpus} CPU{'s' if cpus > 1 else ''}: time ratios, median (range over rounds); "
        "CPU seconds per wall second",
        ["loop", "tarnex / NumPy by hand", "tarnex / PyTorch", "tarnex / JAX jit", "tarnex", "CPU/wall tarnex",
         "JAX compile"],
        [[targets.TRAINING_LOOPS[r["loop"]], fmt_range(r["vs_numpy"], r["vs_numpy_range"]),
          fmt_range(r.get("vs_torch"), r.get("vs_torch_range")), fmt_range(r.get("vs_jax"), r.get("vs_jax_range")),
          fmt_time(r["tarnex"]), fmt(r["tarnex_cpu_per_wall"]), fmt_time(r.get("jax_compile"))] for r in rows],
    )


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
    if jax is None:
        section.note("note: JAX is not importable here; its column is skipped (bash bench/setup.sh installs it)")
    total = len(os.sched_getaffinity(0))
    for cpus in cpu_counts():
        rows = measure_in_child(section, cpus)
        for r in rows:
            section.row(**r)
        judge(section, cpus, total, rows)
    section.report.row("idle_cpu", **measure_idle_cpu(section, np.random.default_rng(9)))
    tables(section)
