"""The training loops again, beside processes that each keep a core busy, as
other programs on a shared machine would: time against PyTorch."""

from __future__ import annotations

import statistics

import numpy as np

import targets
from harness import Section, fmt_range, fmt_time, ratio
from sections.training import MODELS, busy_processes, contenders, per_round_range, rounds
from torch_or_none import torch

BUSY = 2


def run(section: Section) -> None:
    rng = np.random.default_rng(9)
    others = busy_processes(BUSY)
    try:
        for make in MODELS:
            model = make(rng)
            section.progress(f"{targets.TRAINING_LOOPS[model.key]}, beside {BUSY} busy processes")
            wall = rounds(contenders(model), section.settings.repeats, section.settings.large_call_budget)["wall"]
            ours = statistics.median(wall["tarnex"])
            theirs = statistics.median(wall["torch"]) if torch else None
            section.row(loop=model.key, busy=BUSY, tarnex=ours, torch=theirs, vs_torch=ratio(ours, theirs),
                        vs_torch_range=per_round_range(wall, "tarnex", "torch") if torch else None)
            section.target(f"training_under_load.{model.key}", ratio(ours, theirs))
    finally:
        for process in others:
            process.kill()
            process.wait()
    tables(section)


def tables(section: Section) -> None:
    section.table(
        f"Training loops beside {BUSY} busy processes: time ratio, median (range over rounds)",
        ["loop", "tarnex / PyTorch", "tarnex"],
        [[targets.TRAINING_LOOPS[r["loop"]], fmt_range(r["vs_torch"], r["vs_torch_range"]), fmt_time(r["tarnex"])]
         for r in section.rows()],
    )
