"""PyTorch if this environment has it (bench/setup.sh installs it), else None:
without it the benchmark runs and leaves its columns empty."""

try:
    import torch
except ImportError:
    torch = None
