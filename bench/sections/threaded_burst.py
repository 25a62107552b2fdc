"""Resident memory kept after threads made and dropped 1 MiB results, tarnex
against NumPy, each run in a process of its own."""

from __future__ import annotations

import statistics
import subprocess
import sys
from pathlib import Path

from harness import Section, fmt

CHILD = Path(__file__).resolve().parents[1] / "children" / "burst.py"


def retained_after_burst(library: str) -> float:
    out = subprocess.run([sys.executable, str(CHILD), library], check=True, capture_output=True, text=True,
                         timeout=600)
    return float(out.stdout.split()[-1])


def run(section: Section) -> None:
    retained = {"tarnex": [], "numpy": []}
    runs = section.settings.burst_runs
    for k in range(runs):  # the two take turns
        section.progress(f"run {k + 1} of {runs}")
        for library in retained:
            retained[library].append(retained_after_burst(library))
    for library, figures in retained.items():
        section.row(library=library, median=statistics.median(figures), low=min(figures), high=max(figures))
    tables(section)
    section.target("threaded_burst.excess",
                   statistics.median(retained["tarnex"]) - statistics.median(retained["numpy"]))


def tables(section: Section) -> None:
    section.table(
        "Resident memory kept after 8 threads each made and dropped 1 MiB results (own process each)",
        ["library", "median", "range"],
        [[r["library"], fmt(r["median"], 1) + " MiB", f"{fmt(r['low'], 1)}-{fmt(r['high'], 1)} MiB"]
         for r in section.rows()],
    )
