"""The benchmark's sections, one module each, in the order they run and are
numbered. Only names here, so that the targets table needs none of them loaded."""

ORDER = (
    "small_ops",
    "per_call",
    "large_elementwise",
    "matmul",
    "two_layer",
    "chain",
    "evaluator",
    "numpy_interchange",
    "size_sweep",
    "array_conversion",
    "threaded_burst",
    "training",
    "training_under_load",
)


def number(name: str) -> int:
    return ORDER.index(name) + 1
