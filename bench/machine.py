"""The machine a run measured: CPU model, cores, clock, an estimate of its
peak, the load, and the versions of the contenders, as the report names them."""

from __future__ import annotations

import os
import platform

import numpy as np


def _cpuinfo() -> tuple[dict, int]:
    """The first processor's fields from /proc/cpuinfo, and how many processors it lists."""
    first, processors = {}, 0
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key == "processor":
                    processors += 1
                elif processors == 1:
                    first[key] = value.strip()
    except OSError:
        pass
    return first, processors


def _widest_vectors(flags: set[str]) -> str:
    for flag, name in (("avx512f", "AVX-512"), ("avx2", "AVX2"), ("avx", "AVX")):
        if flag in flags:
            return name
    return "SSE2"


def _numpy_blas() -> str:
    """The BLAS NumPy was built with (its products are the contender), by name and version."""
    blas = np.show_config(mode="dicts").get("Build Dependencies", {}).get("blas", {})
    return " ".join(str(blas[k]) for k in ("name", "version") if k in blas) or "unknown"


def describe(torch, jax) -> dict:
    info, listed = _cpuinfo()
    flags = set(info.get("flags", "").split())
    mhz = float(info["cpu MHz"]) if "cpu MHz" in info else None
    cores = len(os.sched_getaffinity(0))
    # Doubles per vector register, from the widest extension the CPU reports.
    width = 8 if "avx512f" in flags else 4 if "avx" in flags else 2
    fma = 2 if "fma" in flags or "avx512f" in flags else 1
    # Vector multiply-add pipes per core: not reported by the CPU; two on
    # every x86-64 design with FMA since Haswell and Zen.
    pipes = 2 if fma == 2 else 1
    peak = cores * width * fma * pipes * mhz / 1e3 if mhz else None
    return {
        "model": info.get("model name") or platform.processor() or "unknown",
        "cores": cores,
        "cpus_listed": listed or os.cpu_count(),
        "virtual": "hypervisor" in flags,
        "vectors": _widest_vectors(flags),
        "mhz": mhz,
        "doubles_per_vector": width,
        "flops_per_lane": fma,
        "peak_gflops": peak,
        "peak_text": (f"{peak:.0f} GFLOP/s = {cores} cores × {width} doubles a vector × {fma} flops a lane "
                      f"(multiply-add) × {pipes} vector pipes × {mhz:.0f} MHz (the clock /proc/cpuinfo reports; "
                      "the pipes assumed from the CPU's instruction set)") if peak else "unknown (no clock reported)",
        "load_at_start": os.getloadavg(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "numpy_blas": _numpy_blas(),
        "torch": torch.__version__ if torch else None,
        "jax": jax.__version__ if jax else None,
    }


def headline(machine: dict) -> str:
    mhz = f"{machine['mhz']:.0f} MHz" if machine["mhz"] else "an unknown clock"
    kind = "a virtual machine" if machine["virtual"] else "bare metal"
    return "\n".join([
        f"Machine: {machine['model']}, {machine['cores']} of {machine['cpus_listed']} CPUs usable by this run, "
        f"at {mhz}, {kind}; load average {load_text(machine['load_at_start'])}",
        f"Python {machine['python']}, NumPy {machine['numpy']} ({machine['numpy_blas']}), "
        f"PyTorch {machine['torch'] or 'not installed'}, JAX {machine['jax'] or 'not installed'}",
        f"Peak assumed: {machine['peak_text']}",
    ])


def load_text(load: tuple[float, float, float]) -> str:
    return " / ".join(f"{x:.2f}" for x in load) + " (1 / 5 / 15 min)"
