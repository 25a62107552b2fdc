"""Every target of the benchmark, in one place: each section judges its figures
by these limits, and the table of targets in docs/performance.md is printed from them
(`python bench/run.py --targets-table`).

Figures are ratios to the contender named in the text, lower is better unless
the limit says "at least"; per-call instructions are counted by callgrind.
"""

from __future__ import annotations

from dataclasses import dataclass

import aligned_table
import sections


@dataclass(frozen=True)
class Target:
    key: str
    section: str
    text: str
    limit: float
    higher_is_better: bool = False

    def met_by(self, figure: float) -> bool:
        return figure >= self.limit if self.higher_is_better else figure <= self.limit

    def limit_text(self) -> str:
        return f"{'≥' if self.higher_is_better else '≤'} {self.limit:g}"


SMALL = "4 × 4, recording on"
TRAINING_LOOPS = {
    "elementwise_256": "`(a * b + a).sum().backward()` at 256 × 256",
    "elementwise_1024": "`(a * b + a).sum().backward()` at 1024 × 1024",
    "factorisation": "matrix factorisation 256 × 256, rank 8, one step",
    "autoencoder": "linear autoencoder on the digits, 64 → 10 → 64, one step",
    "low_rank": "low-rank 1797 × 64, rank 10, one step",
    "sgd_epoch": "minibatch SGD epoch, batches `x[i:i + 64]`",
    "two_layer_step": "two-layer model at 256, one step",
}

# The loops whose speed on one core is set by every pass over memory: (loop, contender, limit).
ONE_CPU_TRAINING = (
    ("elementwise_256", "torch", 1.0),
    ("elementwise_256", "numpy", 1.3),
    ("elementwise_1024", "torch", 1.0),
    ("elementwise_1024", "numpy", 1.3),
    ("factorisation", "numpy", 1.0),
    ("factorisation", "jax", 1.0),
    ("autoencoder", "numpy", 1.2),
    ("autoencoder", "jax", 1.0),
    ("sgd_epoch", "numpy", 1.1),
)
CONTENDER_NAMES = {"torch": "PyTorch `requires_grad`", "numpy": "NumPy by hand", "jax": "JAX jit"}
# The loops of the training-under-load section, judged on all CPUs.
ALL_CPU_TRAINING = ("low_rank", "sgd_epoch", "two_layer_step")

TARGETS = (
    Target("small_ops.matmul", "small_ops", f"`matmul` at {SMALL}: time / NumPy", 0.5),
    Target("small_ops.worst_numpy", "small_ops", f"ops at {SMALL}: time / NumPy (worst op)", 1.5),
    Target("small_ops.worst_torch", "small_ops",
           f"ops at {SMALL}: time / PyTorch `requires_grad` (worst op)", 0.5),
    Target("per_call.elementwise", "per_call",
           f"`a + b`, `a - b`, `a * b`, `a / b` at {SMALL}: instructions / NumPy's (worst)", 0.6),
    Target("per_call.scalar", "per_call", f"`2.0 * a` at {SMALL}: instructions / NumPy's", 0.6),
    Target("per_call.matmul", "per_call", f"`a.matmul(b)` at {SMALL}: instructions / `A @ B`", 0.4),
    Target("per_call.sum", "per_call", f"`a.sum()` at {SMALL}: instructions / NumPy's", 0.5),
    Target("per_call.from_array", "per_call", "`Tensor(A)` at 4 × 4: instructions / `np.array(A)`", 1.2),
    Target("per_call.indexing", "per_call",
           f"`t[1]`, `t[0:2]` at {SMALL}: instructions / NumPy's views (worst)", 2.5),
    Target("per_call.backward", "per_call",
           f"five ops + `backward()` at {SMALL}: instructions / the same gradients by hand in NumPy", 0.3),
    Target("large_elementwise.worst", "large_elementwise",
           "1000 × 1000 `a + b`, `a * b`: time / NumPy (worst op)", 1.2),
    *(target
      for label, cpus in (("1", "1 CPU"), ("2", "2 CPUs"), ("all", "all CPUs"))
      for target in (
          Target(f"matmul.forward_small.{label}", "matmul", f"`matmul` at 128³ and 256³ on {cpus}: time / NumPy (worst)",
                 0.8),
          Target(f"matmul.forward.{label}", "matmul",
                 f"`matmul`, 128³ to 2048³ and training shapes, on {cpus}: time / NumPy (worst)", 1.0),
          Target(f"matmul.with_backward.{label}", "matmul",
                 f"`matmul` + backward, the same sizes, on {cpus}: time / NumPy's three products (worst)", 1.0),
      )),
    Target("matmul.one_core_peak", "matmul", "`matmul` at 512³ to 2048³ on one core: GFLOP/s / the core's peak (worst)",
           0.7, higher_is_better=True),
    Target("matmul.machine_peak", "matmul", "`matmul` at 2048³ on all CPUs: GFLOP/s / the machine's peak", 0.5,
           higher_is_better=True),
    Target("two_layer.256", "two_layer", "two-layer model at 256, forward + backward: time / PyTorch", 0.8),
    Target("chain.time", "chain", "100,000-op chain + backward: time / PyTorch", 0.5),
    Target("chain.memory", "chain", "100,000-op chain + backward: peak memory / PyTorch", 1.0),
    Target("evaluator.worst", "evaluator",
           "`Evaluator.evaluate` on ints, floats, strings: time / plain-Python dispatch (worst)", 1.0),
    Target("numpy_interchange.from_array", "numpy_interchange",
           "`Tensor(a)` of a 1000 × 1000 float64 array: time / `a.copy()`", 2.0),
    Target("size_sweep.numpy", "size_sweep",
           "recorded `a + b`, `a * b` at 256, 512, 1024: time / NumPy (worst)", 0.7),
    Target("size_sweep.torch", "size_sweep",
           "recorded `a + b`, `a * b` at 256, 512, 1024: time / PyTorch `requires_grad` (worst)", 1.0),
    Target("array_conversion.worst", "array_conversion",
           "`Tensor(a)` of any real 1000 × 1000 array: time / `np.array(a, dtype=float64)` (worst layout)", 2.0),
    Target("threaded_burst.excess", "threaded_burst",
           "8 threads dropping 1 MiB results: resident MiB kept beyond NumPy's", 64.0),
    *(Target(f"training.{key}.torch", "training", f"{TRAINING_LOOPS[key]}: time / PyTorch `requires_grad`", 0.8)
      for key in ALL_CPU_TRAINING),
    *(Target(f"training.{key}.numpy", "training", f"{TRAINING_LOOPS[key]}: time / NumPy by hand", 1.2)
      for key in ALL_CPU_TRAINING),
    *(Target(f"training.one_cpu.{key}.{other}", "training",
             f"{TRAINING_LOOPS[key]} on one CPU: time / {CONTENDER_NAMES[other]}", limit)
      for key, other, limit in ONE_CPU_TRAINING),
    Target("training.idle_cpu", "training", "CPU ms used in the 50 ms after a 1797 × 10 × 64 product", 1.0),
    *(Target(f"training_under_load.{key}", "training_under_load",
             f"{TRAINING_LOOPS[key]}, beside 2 busy processes: time / PyTorch `requires_grad`", 1.0)
      for key in ALL_CPU_TRAINING),
)

BY_KEY = {t.key: t for t in TARGETS}


def markdown_table() -> str:
    """The table of targets in docs/performance.md."""
    rows = [[str(sections.number(t.section)), t.text, t.limit_text()] for t in TARGETS]
    return aligned_table.table(["section", "target", "limit"], rows)
