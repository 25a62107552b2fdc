"""Benchmark of tarnex against NumPy and PyTorch, printed as ratios.

Every figure is measured side by side in one run and reported as a ratio,
because absolute times on a shared machine are noise. Each timing is the
median over several repeats, after a warm-up call.

    python bench/run.py [--quick] [--json FILE] [--plot PNG]
"""

from __future__ import annotations

import argparse
import json
import operator
import os
import platform
import statistics
import subprocess
import sys
import time

import numpy as np

import tarnex
from tarnex import Evaluator, Tensor

try:
    import torch
except ImportError:
    torch = None


# --- timing ---------------------------------------------------------------


class Settings:
    """Repeat counts; --quick trades precision for a run of a few minutes."""

    def __init__(self, quick: bool):
        self.quick = quick
        self.repeats = 5 if quick else 11
        self.small_call_budget = 0.01 if quick else 0.04  # seconds per repeat
        self.large_call_budget = 0.05 if quick else 0.2
        self.chain_runs = 1 if quick else 3
        self.burst_runs = 3 if quick else 5


def calls_per_repeat(fn, prepare, budget: float) -> int:
    """How many calls of fn fill about budget seconds (after one warm-up call)."""
    prepare()
    fn()
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    return max(1, min(100_000, int(budget / once))) if once > 0 else 100_000


def side_by_side(fns: dict, settings: Settings, budget: float) -> dict:
    """Median seconds per call of each function. The functions take turns
    within every repeat, so a burst of load on the machine hits all of them
    alike and the ratios stay meaningful. A value may be a pair (fn, prepare):
    prepare runs, untimed, before each block of calls of fn."""
    pairs = {name: fn if isinstance(fn, tuple) else (fn, lambda: None) for name, fn in fns.items()}
    counts = {name: calls_per_repeat(fn, prepare, budget) for name, (fn, prepare) in pairs.items()}
    samples = {name: [] for name in fns}
    for _ in range(settings.repeats):
        for name, (fn, prepare) in pairs.items():
            calls = counts[name]
            prepare()
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            samples[name].append((time.perf_counter() - start) / calls)
    return {name: statistics.median(times) for name, times in samples.items()}


def ratio(ours: float | None, theirs: float | None) -> float | None:
    if ours is None or theirs is None or theirs == 0:
        return None
    return ours / theirs


class Report:
    """Collects rows per section and the target verdicts, prints and saves them."""

    def __init__(self):
        self.sections: dict[str, list[dict]] = {}
        self.targets: list[dict] = []

    def row(self, section: str, **fields) -> None:
        self.sections.setdefault(section, []).append(fields)

    def target(self, text: str, figure: float | None, limit: float, lower_is_better: bool = True) -> None:
        if figure is None:
            verdict = "not measured"
        elif lower_is_better:
            verdict = "met" if figure <= limit else "not met"
        else:
            verdict = "met" if figure >= limit else "not met"
        self.targets.append({"target": text, "figure": figure, "limit": limit, "verdict": verdict})


def fmt(value, digits: int = 2) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    return str(value)


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def print_table(title: str, header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(h), *(len(r[i]) for r in rows)) for i, h in enumerate(header)]
    print(f"\n### {title}\n")
    print("| " + " | ".join(h.ljust(w) for h, w in zip(header, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |")


# --- the machine ----------------------------------------------------------


def cpu_description() -> dict:
    model, mhz, flags = platform.processor() or "unknown", None, set()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "model name":
                    model = value.strip()
                elif key == "cpu MHz" and mhz is None:
                    mhz = float(value)
                elif key == "flags" and not flags:
                    flags = set(value.split())
    except OSError:
        pass
    cores = len(os.sched_getaffinity(0))
    # Doubles per vector register, from the widest extension the CPU reports.
    width = 8 if "avx512f" in flags else 4 if "avx" in flags else 2
    fma = 2 if "fma" in flags or "avx512f" in flags else 1
    peak = cores * width * fma * mhz / 1e3 if mhz else None
    return {
        "model": model,
        "cores": cores,
        "mhz": mhz,
        "doubles_per_vector": width,
        "flops_per_lane": fma,
        "peak_gflops": peak,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "torch": torch.__version__ if torch else None,
    }


# --- 1. per-call cost on 4 x 4 --------------------------------------------


SMALL_OPS = {
    "a + b": (lambda a, b: a + b, lambda a, b: a + b),
    "a * b": (lambda a, b: a * b, lambda a, b: a * b),
    "a * 2.0": (lambda a, b: a * 2.0, lambda a, b: a * 2.0),
    "matmul": (lambda a, b: a.matmul(b), lambda a, b: a @ b),
    "sum": (lambda a, b: a.sum(), lambda a, b: a.sum()),
    "t[1]": (lambda a, b: a[1], lambda a, b: a[1]),
    "t[1, 2]": (lambda a, b: a[1, 2], lambda a, b: a[1, 2]),
}


def bench_small_ops(settings: Settings, report: Report) -> None:
    rng = np.random.default_rng(0)
    x, y = rng.standard_normal((4, 4)), rng.standard_normal((4, 4))
    ta, tb = Tensor(x.tolist()), Tensor(y.tolist())
    na, nb = x.copy(), y.copy()
    switch = Evaluator()
    budget = settings.small_call_budget
    worst_numpy, worst_torch = 0.0, 0.0
    for name, (ours, theirs) in SMALL_OPS.items():
        fns = {
            "recorded": (lambda: ours(ta, tb), lambda: switch.set_grad_enabled(True)),
            "unrecorded": (lambda: ours(ta, tb), lambda: switch.set_grad_enabled(False)),
            "numpy": lambda: theirs(na, nb),
        }
        if torch:
            ga = torch.tensor(x, requires_grad=True)
            gb = torch.tensor(y, requires_grad=True)
            pa, pb = torch.tensor(x), torch.tensor(y)
            fns["torch_grad"] = lambda: theirs(ga, gb)
            fns["torch_plain"] = lambda: theirs(pa, pb)
        times = side_by_side(fns, settings, budget)
        switch.set_grad_enabled(True)
        recorded, unrecorded, numpy_time = times["recorded"], times["unrecorded"], times["numpy"]
        torch_grad, torch_plain = times.get("torch_grad"), times.get("torch_plain")
        report.row(
            "small_ops",
            op=name,
            tarnex_recorded=recorded,
            tarnex_unrecorded=unrecorded,
            numpy=numpy_time,
            torch_grad=torch_grad,
            torch_no_grad=torch_plain,
            recorded_vs_numpy=ratio(recorded, numpy_time),
            recorded_vs_torch_grad=ratio(recorded, torch_grad),
            unrecorded_vs_numpy=ratio(unrecorded, numpy_time),
            unrecorded_vs_torch_no_grad=ratio(unrecorded, torch_plain),
        )
        worst_numpy = max(worst_numpy, ratio(recorded, numpy_time))
        if name == "matmul":
            report.target("4x4 matmul, recording on: time / NumPy", ratio(recorded, numpy_time), 0.5)
        if torch:
            worst_torch = max(worst_torch, ratio(recorded, torch_grad))
    report.target("4x4 ops, recording on: time / NumPy (worst op)", worst_numpy, 1.5)
    report.target("4x4 ops, recording on: time / PyTorch requires_grad (worst op)",
                  worst_torch if torch else None, 0.5)


# --- 2. large elementwise -------------------------------------------------


def bench_large_elementwise(settings: Settings, report: Report) -> None:
    rng = np.random.default_rng(1)
    x, y = rng.standard_normal((1000, 1000)), rng.standard_normal((1000, 1000))
    ta, tb = Tensor(x), Tensor(y)
    worst = 0.0
    for name, fn in (("a + b", operator.add), ("a * b", operator.mul)):
        times = side_by_side({"ours": lambda: fn(ta, tb), "theirs": lambda: fn(x, y)}, settings,
                             settings.large_call_budget)
        ours, theirs = times["ours"], times["theirs"]
        report.row("large_elementwise", op=name, tarnex=ours, numpy=theirs, vs_numpy=ratio(ours, theirs))
        worst = max(worst, ratio(ours, theirs))
    report.target("1000x1000 elementwise: time / NumPy (worst op)", worst, 1.2)


# --- 3. matmul throughput -------------------------------------------------


def bench_matmul(settings: Settings, report: Report, peak: float | None) -> None:
    rng = np.random.default_rng(2)
    for n in (256, 512, 1024):
        x, y = rng.standard_normal((n, n)), rng.standard_normal((n, n))
        ta, tb = Tensor(x), Tensor(y)
        flops = 2.0 * n**3
        times = side_by_side({"ours": lambda: ta.matmul(tb), "theirs": lambda: x @ y}, settings,
                             settings.large_call_budget)
        ours, theirs = flops / times["ours"] / 1e9, flops / times["theirs"] / 1e9
        report.row(
            "matmul",
            n=n,
            tarnex_gflops=ours,
            numpy_gflops=theirs,
            vs_numpy=ours / theirs,
            tarnex_of_peak=ours / peak if peak else None,
            numpy_of_peak=theirs / peak if peak else None,
        )
        if n >= 512:
            report.target(f"matmul {n}: GFLOP/s / NumPy's", ours / theirs, 0.9, lower_is_better=False)


# --- 4. two-layer model ---------------------------------------------------


def tarnex_two_layer(x, w1, w2):
    hidden = x.matmul(w1)
    activated = hidden * hidden
    loss = activated.matmul(w2).sum()
    loss.backward()


def torch_two_layer(x, w1, w2):
    hidden = x @ w1
    activated = hidden * hidden
    loss = (activated @ w2).sum()
    loss.backward()


def bench_two_layer(settings: Settings, report: Report) -> None:
    rng = np.random.default_rng(3)
    for n in (64, 256):
        x, w1, w2 = (rng.standard_normal((n, n)) / n for _ in range(3))
        ours_args = [Tensor(m) for m in (x, w1, w2)]
        fns = {"ours": lambda: tarnex_two_layer(*ours_args)}
        if torch:
            torch_args = [torch.tensor(m, requires_grad=True) for m in (x, w1, w2)]
            fns["theirs"] = lambda: torch_two_layer(*torch_args)
        times = side_by_side(fns, settings, settings.large_call_budget)
        ours, theirs = times["ours"], times.get("theirs")
        report.row("two_layer", n=n, tarnex=ours, torch=theirs, vs_torch=ratio(ours, theirs))
        if n == 256:
            report.target("Two-layer model at 256: time / PyTorch", ratio(ours, theirs), 0.8)


# --- 5. long recorded chain (each run in its own process) -----------------

CHAIN_LENGTH = 100_000

CHAIN_SCRIPT = r"""
import json, resource, sys, time
import numpy as np

def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])

def reset_peak():
    # Writing 5 to clear_refs resets the peak resident size (Linux >= 4.0).
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False

library, length = sys.argv[1], int(sys.argv[2])
start_values = np.full((4, 4), 0.5)
step_values = np.full((4, 4), 1.0)
if library == "tarnex":
    from tarnex import Tensor
    leaf, step = Tensor(start_values), Tensor(step_values)
else:
    import torch
    leaf = torch.tensor(start_values, requires_grad=True)
    step = torch.tensor(step_values, requires_grad=True)

def chain():
    t = leaf
    for i in range(length // 2):
        t = t + step
        t = t * step
    return t

def backward(t):
    t.sum().backward()

exact_peak = reset_peak()
before = rss_kib("VmRSS")
t0 = time.perf_counter()
result = chain()
t1 = time.perf_counter()
backward(result)
t2 = time.perf_counter()
del result
t3 = time.perf_counter()
peak = rss_kib("VmHWM") if exact_peak else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"build": t1 - t0, "backward": t2 - t1, "release": t3 - t2,
                  "total": t3 - t0, "peak_mib": (peak - before) / 1024.0}))
"""


def run_chain(library: str) -> dict:
    out = subprocess.run(
        [sys.executable, "-c", CHAIN_SCRIPT, library, str(CHAIN_LENGTH)],
        check=True, capture_output=True, text=True,
    )
    return json.loads(out.stdout.strip().splitlines()[-1])


def median_chain(library: str, runs: int) -> dict:
    results = [run_chain(library) for _ in range(runs)]
    return {key: statistics.median(r[key] for r in results) for key in results[0]}


def bench_chain(settings: Settings, report: Report) -> None:
    ours = median_chain("tarnex", settings.chain_runs)
    theirs = median_chain("torch", settings.chain_runs) if torch else None
    for key in ("build", "backward", "release", "total", "peak_mib"):
        report.row(
            "chain",
            measure=key,
            tarnex=ours[key],
            torch=theirs[key] if theirs else None,
            vs_torch=ratio(ours[key], theirs[key]) if theirs else None,
        )
    report.target("100,000-op chain + backward: time / PyTorch", ratio(ours["total"], theirs["total"]) if theirs else None, 0.5)
    report.target("100,000-op chain + backward: peak memory / PyTorch",
                  ratio(ours["peak_mib"], theirs["peak_mib"]) if theirs else None, 1.0)


# --- 6. evaluator dispatch ------------------------------------------------

PYTHON_OPERATORS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}


def python_dispatch(symbol, a, b):
    """What a user would write instead of Evaluator.evaluate: the same type
    checks in the same order, and the operator chosen by its symbol."""
    apply = PYTHON_OPERATORS.get(symbol)
    if apply is not None:
        a_tensor, b_tensor = isinstance(a, Tensor), isinstance(b, Tensor)
        a_array, b_array = isinstance(a, np.ndarray), isinstance(b, np.ndarray)
        a_number = isinstance(a, (int, float))
        b_number = isinstance(b, (int, float))
        if (a_array and (b_tensor or b_number)) or (a_tensor and b_array) or (a_number and b_array):
            return apply(a, b)
        if a_tensor and b_tensor:
            return apply(a, b)
        if symbol == "*" and ((a_tensor and b_number) or (a_number and b_tensor)):
            return apply(a, b)
        if a_number and b_number:
            return apply(a, b)
        if symbol == "+" and isinstance(a, str) and isinstance(b, str):
            return a + b
    raise RuntimeError(
        f"Unsupported types for operator {symbol}: '{type(a).__name__}' and '{type(b).__name__}'"
    )


def bench_evaluator(settings: Settings, report: Report) -> None:
    ev = Evaluator()
    small = Tensor([[1.0, 2.0], [3.0, 4.0]])
    cases = {
        "ints": ("+", 3, 4),
        "floats": ("*", 1.5, 2.5),
        "strings": ("+", "tar", "nex"),
        "tensors": ("+", small, small),
    }
    budget = settings.small_call_budget
    for name, (symbol, a, b) in cases.items():
        bare = PYTHON_OPERATORS[symbol]
        times = side_by_side(
            {
                "evaluate": lambda: ev.evaluate(symbol, a, b),
                "dispatch": lambda: python_dispatch(symbol, a, b),
                "operator": lambda: bare(a, b),
            },
            settings,
            budget,
        )
        evaluated, dispatched, operator_time = times["evaluate"], times["dispatch"], times["operator"]
        report.row(
            "evaluator",
            operands=name,
            evaluate=evaluated,
            python_dispatch=dispatched,
            bare_operator=operator_time,
            vs_python_dispatch=ratio(evaluated, dispatched),
            vs_bare_operator=ratio(evaluated, operator_time),
        )
        if name != "tensors":
            report.target(f"Evaluator on {name}: time / plain-Python dispatch", ratio(evaluated, dispatched), 1.0)


# --- 7. NumPy interchange -------------------------------------------------


def bench_numpy_interchange(settings: Settings, report: Report) -> None:
    array = np.random.default_rng(4).standard_normal((1000, 1000))
    tensor = Tensor(array)
    budget = settings.large_call_budget
    large = side_by_side(
        {"copy": lambda: array.copy(), "build": lambda: Tensor(array), "read": lambda: np.array(tensor)},
        settings,
        settings.large_call_budget,
    )
    views = side_by_side(
        {"tensor": lambda: np.asarray(tensor), "array": lambda: np.asarray(array)},
        settings,
        settings.small_call_budget,
    )
    copy_time, build, read_copy = large["copy"], large["build"], large["read"]
    view, view_numpy = views["tensor"], views["array"]
    for name, ours, theirs in (
        ("Tensor(array) / array.copy()", build, copy_time),
        ("np.array(tensor) (copy via buffer) / array.copy()", read_copy, copy_time),
        ("np.asarray(tensor) (view) / np.asarray(array)", view, view_numpy),
    ):
        report.row("numpy_interchange", measure=name, tarnex=ours, numpy=theirs, ratio=ratio(ours, theirs))
    report.target("Tensor from 1000x1000 float64 array: time / NumPy copy", ratio(build, copy_time), 2.0)


# --- 8. size sweep ----------------------------------------------------------

SWEEP_SIZES = [2**k for k in range(1, 12)]  # 2 x 2 to 2048 x 2048
SWEEP_OPS = {name: SMALL_OPS[name] for name in ("a + b", "a * b", "matmul", "sum")}
# Recorded elementwise results of mid-size and large tensors, against both libraries.
ELEMENTWISE_TARGET_SIZES = (256, 512, 1024)


def bench_size_sweep(settings: Settings, report: Report) -> None:
    """Time per call of each operation at every size, tarnex recording, NumPy
    and PyTorch with requires_grad taking turns."""
    rng = np.random.default_rng(5)
    for n in SWEEP_SIZES:
        x, y = rng.standard_normal((n, n)), rng.standard_normal((n, n))
        contenders = {"tarnex": (Tensor(x), Tensor(y)), "numpy": (x, y)}
        if torch:
            contenders["torch_grad"] = (torch.tensor(x, requires_grad=True), torch.tensor(y, requires_grad=True))
        budget = settings.small_call_budget if n <= 64 else settings.large_call_budget
        for name, (ours, theirs) in SWEEP_OPS.items():
            fns = {who: (lambda op=ours if who == "tarnex" else theirs, a=a, b=b: op(a, b))
                   for who, (a, b) in contenders.items()}
            times = side_by_side(fns, settings, budget)
            report.row(
                "size_sweep",
                op=name,
                n=n,
                tarnex=times["tarnex"],
                numpy=times["numpy"],
                torch_grad=times.get("torch_grad"),
                vs_numpy=ratio(times["tarnex"], times["numpy"]),
                vs_torch_grad=ratio(times["tarnex"], times.get("torch_grad")),
            )
    for name in ("a + b", "a * b"):
        for row in report.sections["size_sweep"]:
            if row["op"] == name and row["n"] in ELEMENTWISE_TARGET_SIZES:
                label = f"{name} at {row['n']}x{row['n']}, recording on"
                report.target(f"{label}: time / NumPy", row["vs_numpy"], 1.5)
                report.target(f"{label}: time / PyTorch requires_grad", row["vs_torch_grad"] if torch else None, 1.0)


def plot_size_sweep(rows: list[dict], path: str) -> None:
    """One log-log panel per operation: time per call against n."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    styles = {"tarnex": ("tarnex (recording)", "o-"), "numpy": ("NumPy", "s--"),
              "torch_grad": ("PyTorch (requires_grad)", "^:")}
    figure, axes = plt.subplots(2, 2, figsize=(10, 8), sharex=True)
    for axis, name in zip(axes.flat, SWEEP_OPS):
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


def print_size_sweep(rows: list[dict]) -> None:
    for name in SWEEP_OPS:
        print_table(
            f"8. Size sweep, {name}: time per call, tarnex recording (lower is better)",
            ["n", "tarnex", "NumPy", "PyTorch grad", "tarnex / NumPy", "tarnex / PyTorch grad"],
            [[str(r["n"]), fmt_time(r["tarnex"]), fmt_time(r["numpy"]), fmt_time(r["torch_grad"]),
              fmt(r["vs_numpy"]), fmt(r["vs_torch_grad"])] for r in rows if r["op"] == name],
        )
# --- 9. array conversion ---------------------------------------------------


def conversion_layouts() -> dict:
    """1000 x 1000 arrays that are not one C-ordered float64 block."""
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


def bench_array_conversion(settings: Settings, report: Report) -> None:
    for layout, array in conversion_layouts().items():
        times = side_by_side(
            {"tarnex": lambda: Tensor(array), "numpy": lambda: np.array(array, dtype=np.float64)},
            settings,
            settings.large_call_budget,
        )
        report.row("array_conversion", layout=layout, tarnex=times["tarnex"], numpy=times["numpy"],
                   ratio=ratio(times["tarnex"], times["numpy"]))
    worst = max(r["ratio"] for r in report.sections["array_conversion"])
    report.target("Tensor from any 1000x1000 real array: time / np.array(a, dtype=float64), worst layout", worst, 2.0)


# --- 10. resident memory after threads' bursts (own process each) ---------

BURST_SCRIPT = r"""
import os, sys, threading
import numpy as np
from tarnex import Tensor

make = Tensor if sys.argv[1] == "tarnex" else np.array

def resident_mib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

def make_and_drop(seed):
    x = np.random.default_rng(seed).standard_normal((362, 362))  # 1 MiB
    held = []
    for _ in range(200):
        held.append(make(x) + make(x))
        del held[:-4]

before = resident_mib()
for _ in range(2):  # the first round's freed arrays raise glibc's mmap threshold for the second
    threads = [threading.Thread(target=make_and_drop, args=(k,)) for k in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
print(resident_mib() - before)
"""


def retained_after_burst(library: str) -> float:
    out = subprocess.run([sys.executable, "-c", BURST_SCRIPT, library], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def bench_threaded_burst(settings: Settings, report: Report) -> None:
    retained = {"tarnex": [], "numpy": []}
    for _ in range(settings.burst_runs):  # the two take turns
        for library in retained:
            retained[library].append(retained_after_burst(library))
    for library, figures in retained.items():
        report.row("threaded_burst", library=library, median=statistics.median(figures),
                   low=min(figures), high=max(figures))
    excess = statistics.median(retained["tarnex"]) - statistics.median(retained["numpy"])
    report.target("8 threads dropping 1 MiB results: resident MiB kept beyond NumPy's (idle cache bound)", excess, 64.0)


# --- 11. training loops -----------------------------------------------------
#
# Whole training steps, the reason to pick a gradient library: tarnex builds
# fresh leaves from NumPy parameters each step (its gradients only add up) and
# updates the parameters with NumPy; PyTorch keeps requires_grad leaves and
# updates them in place; NumPy computes the same gradients by hand.

LOW_RANK_SHAPE, LOW_RANK_RANK = (1797, 64), 10
SGD_SAMPLES, SGD_FEATURES, SGD_HIDDEN, SGD_OUTPUTS, SGD_BATCH = 1797, 64, 64, 10, 64
TWO_LAYER_STEP_SIZE = 256
LEARNING_RATE = 1e-4


def torch_sgd_update(*parameters) -> None:
    """PyTorch's side of a step: w -= rate * w.grad, then the gradient cleared for the next one."""
    with torch.no_grad():
        for p in parameters:
            p -= LEARNING_RATE * p.grad
            p.grad = None


def low_rank_loops(rng) -> dict:
    x = rng.standard_normal(LOW_RANK_SHAPE)
    u0 = rng.standard_normal((LOW_RANK_SHAPE[0], LOW_RANK_RANK)) * 0.1
    v0 = rng.standard_normal((LOW_RANK_RANK, LOW_RANK_SHAPE[1])) * 0.1
    tx = Tensor(x)
    ours = {"u": u0.copy(), "v": v0.copy()}

    def tarnex_step():
        u, v = Tensor(ours["u"]), Tensor(ours["v"])
        r = u.matmul(v) - tx
        (r * r).sum().backward()
        ours["u"] = ours["u"] - LEARNING_RATE * u.grad
        ours["v"] = ours["v"] - LEARNING_RATE * v.grad

    by_hand = {"u": u0.copy(), "v": v0.copy()}

    def numpy_step():
        u, v = by_hand["u"], by_hand["v"]
        r = u @ v - x
        float((r * r).sum())
        g = 2.0 * r
        by_hand["u"] = u - LEARNING_RATE * (g @ v.T)
        by_hand["v"] = v - LEARNING_RATE * (u.T @ g)

    loops = {"tarnex": tarnex_step, "numpy": numpy_step}
    if torch:
        gx = torch.tensor(x)
        gu, gv = torch.tensor(u0, requires_grad=True), torch.tensor(v0, requires_grad=True)

        def torch_step():
            r = gu @ gv - gx
            (r * r).sum().backward()
            torch_sgd_update(gu, gv)

        loops["torch"] = torch_step
    return loops


def sgd_epoch_loops(rng) -> dict:
    """One epoch of minibatch SGD; each batch is a slice x[i:i + b] of one data tensor."""
    x = rng.standard_normal((SGD_SAMPLES, SGD_FEATURES)) / SGD_FEATURES**0.5
    y = rng.standard_normal((SGD_SAMPLES, SGD_OUTPUTS))
    w1 = rng.standard_normal((SGD_FEATURES, SGD_HIDDEN)) / SGD_FEATURES**0.5
    w2 = rng.standard_normal((SGD_HIDDEN, SGD_OUTPUTS)) / SGD_HIDDEN**0.5
    starts = range(0, SGD_SAMPLES, SGD_BATCH)
    tx, ty = Tensor(x), Tensor(y)
    ours = {"w1": w1.copy(), "w2": w2.copy()}

    def tarnex_epoch():
        for i in starts:
            a, b = Tensor(ours["w1"]), Tensor(ours["w2"])
            hidden = tx[i:i + SGD_BATCH].matmul(a)
            r = (hidden * hidden).matmul(b) - ty[i:i + SGD_BATCH]
            (r * r).sum().backward()
            ours["w1"] = ours["w1"] - LEARNING_RATE * a.grad
            ours["w2"] = ours["w2"] - LEARNING_RATE * b.grad

    by_hand = {"w1": w1.copy(), "w2": w2.copy()}

    def numpy_epoch():
        for i in starts:
            a, b = by_hand["w1"], by_hand["w2"]
            xb = x[i:i + SGD_BATCH]
            hidden = xb @ a
            activated = hidden * hidden
            r = activated @ b - y[i:i + SGD_BATCH]
            float((r * r).sum())
            g = 2.0 * r
            g_hidden = (g @ b.T) * 2.0 * hidden
            by_hand["w1"] = a - LEARNING_RATE * (xb.T @ g_hidden)
            by_hand["w2"] = b - LEARNING_RATE * (activated.T @ g)

    loops = {"tarnex": tarnex_epoch, "numpy": numpy_epoch}
    if torch:
        gx, gy = torch.tensor(x), torch.tensor(y)
        ga, gb = torch.tensor(w1, requires_grad=True), torch.tensor(w2, requires_grad=True)

        def torch_epoch():
            for i in starts:
                hidden = gx[i:i + SGD_BATCH] @ ga
                r = (hidden * hidden) @ gb - gy[i:i + SGD_BATCH]
                (r * r).sum().backward()
                torch_sgd_update(ga, gb)

        loops["torch"] = torch_epoch
    return loops


def two_layer_step_loops(rng) -> dict:
    """The two-layer model of section 4 at 256, as a training step on both weights."""
    n = TWO_LAYER_STEP_SIZE
    x, w1, w2 = (rng.standard_normal((n, n)) / n for _ in range(3))
    tx = Tensor(x)
    ours = {"w1": w1.copy(), "w2": w2.copy()}

    def tarnex_step():
        a, b = Tensor(ours["w1"]), Tensor(ours["w2"])
        hidden = tx.matmul(a)
        (hidden * hidden).matmul(b).sum().backward()
        ours["w1"] = ours["w1"] - LEARNING_RATE * a.grad
        ours["w2"] = ours["w2"] - LEARNING_RATE * b.grad

    by_hand = {"w1": w1.copy(), "w2": w2.copy()}

    def numpy_step():
        a, b = by_hand["w1"], by_hand["w2"]
        hidden = x @ a
        activated = hidden * hidden
        out = activated @ b
        float(out.sum())
        # The same products as the chain rule takes for any loss, not the
        # shortcut that sum's gradient of ones would allow.
        g = np.ones_like(out)
        g_hidden = (g @ b.T) * 2.0 * hidden
        by_hand["w1"] = a - LEARNING_RATE * (x.T @ g_hidden)
        by_hand["w2"] = b - LEARNING_RATE * (activated.T @ g)

    loops = {"tarnex": tarnex_step, "numpy": numpy_step}
    if torch:
        gx = torch.tensor(x)
        ga, gb = torch.tensor(w1, requires_grad=True), torch.tensor(w2, requires_grad=True)

        def torch_step():
            hidden = gx @ ga
            ((hidden * hidden) @ gb).sum().backward()
            torch_sgd_update(ga, gb)

        loops["torch"] = torch_step
    return loops


TRAINING_LOOPS = {
    f"low-rank {LOW_RANK_SHAPE[0]}x{LOW_RANK_SHAPE[1]}, rank {LOW_RANK_RANK}: one step": low_rank_loops,
    f"minibatch SGD, batches x[i:i + {SGD_BATCH}] of {SGD_SAMPLES}x{SGD_FEATURES}, "
    f"hidden {SGD_HIDDEN}: one epoch": sgd_epoch_loops,
    f"two-layer model at {TWO_LAYER_STEP_SIZE}: one step": two_layer_step_loops,
}


def rounds_of_loops(loops: dict, rounds: int, budget: float) -> dict:
    """Per-round seconds per call and CPU seconds per wall second of each
    contender, taking turns within every round."""
    counts = {name: calls_per_repeat(fn, lambda: None, budget) for name, fn in loops.items()}
    wall = {name: [] for name in loops}
    cpu = {name: [] for name in loops}
    for _ in range(rounds):
        for name, fn in loops.items():
            settle()
            cpu_start, start = time.process_time(), time.perf_counter()
            for _ in range(counts[name]):
                fn()
            elapsed = time.perf_counter() - start
            wall[name].append(elapsed / counts[name])
            cpu[name].append((time.process_time() - cpu_start) / elapsed)
    return {"wall": wall, "cpu": cpu}


def settle() -> None:
    """Lets the previous contender's idle threads go to sleep (NumPy's
    OpenBLAS threads spin for up to about 0.1 s after a product), so that each
    contender starts on free cores."""
    time.sleep(0.15)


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


def bench_training_loops_under_load(settings: Settings, report: Report, busy: int) -> None:
    """The training loops again beside `busy` processes that each keep a core busy."""
    rng = np.random.default_rng(9)
    others = busy_processes(busy)
    try:
        for name, make in TRAINING_LOOPS.items():
            measured = rounds_of_loops(make(rng), settings.repeats, settings.large_call_budget)
            wall = measured["wall"]
            ours, theirs = statistics.median(wall["tarnex"]), statistics.median(wall["torch"]) if torch else None
            per_round = [a / b for a, b in zip(wall["tarnex"], wall["torch"])] if torch else [None]
            report.row("training_under_load", loop=name, busy=busy, tarnex=ours, torch=theirs,
                       vs_torch=ratio(ours, theirs),
                       vs_torch_range=(min(per_round), max(per_round)) if torch else None)
            report.target(f"{name}, beside {busy} busy processes: time / PyTorch requires_grad",
                          ratio(ours, theirs), 1.0)
    finally:
        for process in others:
            process.kill()
            process.wait()


def bench_training_loops(settings: Settings, report: Report) -> None:
    rng = np.random.default_rng(9)
    for name, make in TRAINING_LOOPS.items():
        measured = rounds_of_loops(make(rng), settings.repeats, settings.large_call_budget)
        wall, cpu = measured["wall"], measured["cpu"]
        row = {"loop": name}
        for who in wall:
            row[who] = statistics.median(wall[who])
            row[f"{who}_cpu_per_wall"] = statistics.median(cpu[who])
        # Per-round ratios: each round's contenders ran back to back.
        for other in ("torch", "numpy"):
            if other in wall:
                per_round = [ours / theirs for ours, theirs in zip(wall["tarnex"], wall[other])]
                row[f"vs_{other}"] = ratio(row["tarnex"], row[other])
                row[f"vs_{other}_range"] = (min(per_round), max(per_round))
        report.row("training", **row)
        report.target(f"{name}: time / PyTorch requires_grad", row.get("vs_torch"), 0.8)
        report.target(f"{name}: time / NumPy by hand", row["vs_numpy"], 1.2)
    u = rng.standard_normal((LOW_RANK_SHAPE[0], LOW_RANK_RANK))
    v = rng.standard_normal((LOW_RANK_RANK, LOW_RANK_SHAPE[1]))
    tu, tv = Tensor(u), Tensor(v)
    idle = {"tarnex": cpu_after_product(lambda: tu.matmul(tv), settings.repeats),
            "numpy": cpu_after_product(lambda: u @ v, settings.repeats)}
    if torch:
        gu, gv = torch.tensor(u), torch.tensor(v)
        idle["torch"] = cpu_after_product(lambda: gu @ gv, settings.repeats)
    report.row("idle_cpu", **idle)
    report.target(f"CPU time in the 50 ms after a {LOW_RANK_SHAPE[0]}x{LOW_RANK_RANK}x{LOW_RANK_SHAPE[1]} product (ms)",
                  idle["tarnex"] * 1e3, 1.0)


def print_training(rows: list[dict], idle: dict) -> None:
    def with_range(row, key):
        if row.get(key) is None:
            return "-"
        low, high = row[f"{key}_range"]
        return f"{row[key]:.2f} ({low:.2f}-{high:.2f})"

    print_table(
        "10. Training loops: time ratios, median (range over rounds); CPU seconds per wall second",
        ["loop", "tarnex / PyTorch", "tarnex / NumPy by hand", "tarnex", "CPU/wall tarnex", "PyTorch", "NumPy"],
        [[r["loop"], with_range(r, "vs_torch"), with_range(r, "vs_numpy"), fmt_time(r["tarnex"]),
          fmt(r["tarnex_cpu_per_wall"]), fmt(r.get("torch_cpu_per_wall")), fmt(r["numpy_cpu_per_wall"])]
         for r in rows],
    )
    shape = f"{LOW_RANK_SHAPE[0]}x{LOW_RANK_RANK}x{LOW_RANK_SHAPE[1]}"
    print(f"\nCPU time while the calling thread sleeps 50 ms after a {shape} product: "
          + ", ".join(f"{who} {seconds * 1e3:.2f} ms" for who, seconds in idle.items()))


# --- output ---------------------------------------------------------------


def print_report(report: Report, machine: dict) -> None:
    peak = fmt(machine["peak_gflops"], 1)
    print(
        f"Machine: {machine['model']}, {machine['cores']} cores at {fmt(machine['mhz'], 0)} MHz; "
        f"Python {machine['python']}, NumPy {machine['numpy']}, PyTorch {machine['torch'] or 'not installed'}"
    )
    print(
        f"Peak estimate: {machine['cores']} cores x {machine['doubles_per_vector']} doubles per vector x "
        f"{machine['flops_per_lane']} (fused multiply-add) x {fmt(machine['mhz'], 0)} MHz = {peak} GFLOP/s "
        "(one FMA port per core assumed; /proc/cpuinfo flags and clock)"
    )
    s = report.sections
    if "small_ops" in s:
        print_table(
            "1. One op on 4x4 tensors: time ratios (lower is better)",
            ["op", "recorded / NumPy", "recorded / torch grad", "unrecorded / NumPy", "unrecorded / torch no grad",
             "tarnex recorded"],
            [[r["op"], fmt(r["recorded_vs_numpy"]), fmt(r["recorded_vs_torch_grad"]), fmt(r["unrecorded_vs_numpy"]),
              fmt(r["unrecorded_vs_torch_no_grad"]), fmt_time(r["tarnex_recorded"])] for r in s["small_ops"]],
        )
    if "large_elementwise" in s:
        print_table(
            "2. 1000x1000 elementwise: time ratio",
            ["op", "tarnex / NumPy", "tarnex"],
            [[r["op"], fmt(r["vs_numpy"]), fmt_time(r["tarnex"])] for r in s["large_elementwise"]],
        )
    if "matmul" in s:
        print_table(
            "3. matmul: GFLOP/s (higher is better)",
            ["n", "tarnex / NumPy", "tarnex / peak", "NumPy / peak", "tarnex GFLOP/s"],
            [[str(r["n"]), fmt(r["vs_numpy"]), fmt(r["tarnex_of_peak"]), fmt(r["numpy_of_peak"]),
              fmt(r["tarnex_gflops"], 1)] for r in s["matmul"]],
        )
    if "two_layer" in s:
        print_table(
            "4. Two-layer model, forward + backward: time ratio",
            ["n", "tarnex / PyTorch", "tarnex"],
            [[str(r["n"]), fmt(r["vs_torch"]), fmt_time(r["tarnex"])] for r in s["two_layer"]],
        )
    if "chain" in s:
        print_table(
            f"5. Chain of {CHAIN_LENGTH:,} recorded elementwise ops, then backward (own process each)",
            ["measure", "tarnex / PyTorch", "tarnex"],
            [[r["measure"], fmt(r["vs_torch"]),
              fmt(r["tarnex"], 1) + " MiB" if r["measure"] == "peak_mib" else fmt_time(r["tarnex"])]
             for r in s["chain"]],
        )
    if "evaluator" in s:
        print_table(
            "6. Evaluator.evaluate: time ratios",
            ["operands", "evaluate / Python dispatch", "evaluate / bare operator", "evaluate"],
            [[r["operands"], fmt(r["vs_python_dispatch"]), fmt(r["vs_bare_operator"]), fmt_time(r["evaluate"])]
             for r in s["evaluator"]],
        )
    if "numpy_interchange" in s:
        print_table(
            "7. NumPy interchange, 1000x1000 float64: time ratios",
            ["measure", "ratio", "tarnex"],
            [[r["measure"], fmt(r["ratio"]), fmt_time(r["tarnex"])] for r in s["numpy_interchange"]],
        )
    if "size_sweep" in s:
        print_size_sweep(s["size_sweep"])
    if "array_conversion" in s:
        print_table(
            "9. Tensor(a) for 1000x1000 arrays of other layouts and types: time ratio",
            ["layout", "tarnex / np.array(a, dtype=float64)", "tarnex", "NumPy"],
            [[r["layout"], fmt(r["ratio"]), fmt_time(r["tarnex"]), fmt_time(r["numpy"])]
             for r in s["array_conversion"]],
        )
    if "training" in s:
        print_training(s["training"], s["idle_cpu"][0])
    if "training_under_load" in s:
        print_table(
            "11. Training loops beside two busy processes: time ratio, median (range over rounds)",
            ["loop", "tarnex / PyTorch", "tarnex"],
            [[r["loop"], fmt(r["vs_torch"]) + (" ({:.2f}-{:.2f})".format(*r["vs_torch_range"]) if r["vs_torch_range"] else ""),
              fmt_time(r["tarnex"])] for r in s["training_under_load"]],
        )
    if "threaded_burst" in s:
        print_table(
            "10. Resident memory kept after 8 threads each made and dropped 1 MiB results (own process each)",
            ["library", "median", "range"],
            [[r["library"], fmt(r["median"], 1) + " MiB", f"{fmt(r['low'], 1)}-{fmt(r['high'], 1)} MiB"]
             for r in s["threaded_burst"]],
        )
    print_table(
        "Targets",
        ["target", "figure", "limit", "verdict"],
        [[t["target"], fmt(t["figure"]), fmt(t["limit"]), t["verdict"]] for t in report.targets],
    )


SECTIONS = {
    "small_ops": lambda settings, report, machine: bench_small_ops(settings, report),
    "large_elementwise": lambda settings, report, machine: bench_large_elementwise(settings, report),
    "matmul": lambda settings, report, machine: bench_matmul(settings, report, machine["peak_gflops"]),
    "two_layer": lambda settings, report, machine: bench_two_layer(settings, report),
    "chain": lambda settings, report, machine: bench_chain(settings, report),
    "evaluator": lambda settings, report, machine: bench_evaluator(settings, report),
    "numpy_interchange": lambda settings, report, machine: bench_numpy_interchange(settings, report),
    "size_sweep": lambda settings, report, machine: bench_size_sweep(settings, report),
    "array_conversion": lambda settings, report, machine: bench_array_conversion(settings, report),
    "threaded_burst": lambda settings, report, machine: bench_threaded_burst(settings, report),
    "training": lambda settings, report, machine: bench_training_loops(settings, report),
    "training_under_load": lambda settings, report, machine: bench_training_loops_under_load(settings, report, 2),
}


def thread_count() -> int:
    """The threads tarnex uses: the CPUs the process may run on, capped by
    OMP_NUM_THREADS; PyTorch is given the same number."""
    cpus = len(os.sched_getaffinity(0))
    limit = os.environ.get("OMP_NUM_THREADS", "")
    return min(cpus, int(limit)) if limit.isdigit() and int(limit) >= 1 else cpus


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repeats; finishes in a few minutes")
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE as JSON")
    parser.add_argument("--plot", metavar="PNG", help="draw the size sweep into PNG (needs matplotlib)")
    parser.add_argument("--only", nargs="+", choices=SECTIONS, metavar="SECTION",
                        help=f"run only these sections: {', '.join(SECTIONS)}")
    args = parser.parse_args()
    settings = Settings(args.quick)
    if torch is None:
        print("note: PyTorch is not importable here; its columns are skipped (bash bench/setup.sh installs it)")
    else:
        torch.set_num_threads(thread_count())
    machine = cpu_description()
    report = Report()
    for name, bench in SECTIONS.items():
        if not args.only or name in args.only:
            bench(settings, report, machine)
    print_report(report, machine)
    if args.plot and "size_sweep" in report.sections:
        plot_size_sweep(report.sections["size_sweep"], args.plot)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"machine": machine, "tarnex": tarnex.__file__, "quick": args.quick,
                       "sections": report.sections, "targets": report.targets}, f, indent=2)


if __name__ == "__main__":
    main()
