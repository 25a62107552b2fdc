"""A chain of 100,000 recorded elementwise ops, then backward: time and peak
memory against PyTorch, each run in a process of its own."""

from __future__ import annotations

import json
import statistics
import subprocess
import sys
from pathlib import Path

from harness import Section, fmt, fmt_time, ratio
from torch_or_none import torch

LENGTH = 100_000
CHILD = Path(__file__).resolve().parents[1] / "children" / "chain.py"
MEASURES = ("build", "backward", "release", "total", "peak_mib")


def run_child(library: str) -> dict:
    out = subprocess.run([sys.executable, str(CHILD), library, str(LENGTH)],
                         check=True, capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def medians(section: Section, library: str) -> dict:
    results = []
    for k in range(section.settings.chain_runs):
        section.progress(f"{library}, run {k + 1} of {section.settings.chain_runs}")
        results.append(run_child(library))
    return {key: statistics.median(r[key] for r in results) for key in MEASURES}


def run(section: Section) -> None:
    ours = medians(section, "tarnex")
    theirs = medians(section, "torch") if torch else {}
    for key in MEASURES:
        section.row(measure=key, tarnex=ours[key], torch=theirs.get(key), vs_torch=ratio(ours[key], theirs.get(key)))
    tables(section)
    section.target("chain.time", ratio(ours["total"], theirs.get("total")))
    section.target("chain.memory", ratio(ours["peak_mib"], theirs.get("peak_mib")))


def tables(section: Section) -> None:
    section.table(
        f"Chain of {LENGTH:,} recorded elementwise ops, then backward (own process each)",
        ["measure", "tarnex / PyTorch", "tarnex"],
        [[r["measure"], fmt(r["vs_torch"]),
          fmt(r["tarnex"], 1) + " MiB" if r["measure"] == "peak_mib" else fmt_time(r["tarnex"])]
         for r in section.rows()],
    )
