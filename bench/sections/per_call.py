"""Per-call cost at 4 x 4, recording on: instructions counted by callgrind
(load-immune) and time ratios, tarnex against NumPy's equivalent."""

from __future__ import annotations

import sys
from pathlib import Path

import callgrind
import targets
from children import per_call
from harness import Section, fmt, fmt_range, ratio, side_by_side

CHILD = Path(per_call.__file__)
TIMED_CALLS = 100  # per timed loop, so that the loop's own call is spread thin


def count(section: Section) -> dict[str, float]:
    """Instructions per call of each statement, the empty loop's iteration subtracted."""
    calls = section.settings.calls_counted
    order = per_call.statements()
    section.progress(f"counting instructions under callgrind, {calls} and {2 * calls} calls of "
                     f"{len(order)} statements (the child imports NumPy and tarnex under valgrind first)")
    counts = callgrind.instruction_counts([sys.executable, str(CHILD), str(calls)], 2 * len(order), timeout=1800)
    per_loop = {s: (counts[2 * i + 1] - counts[2 * i]) / calls for i, s in enumerate(order)}
    iteration = per_loop[per_call.EMPTY]
    return {s: n - iteration for s, n in per_loop.items() if s != per_call.EMPTY}


def time_ratios(section: Section) -> dict[str, tuple[float, tuple[float, float]]]:
    """tarnex's time / NumPy's for each case: median and per-repeat range."""
    names = per_call.operands()
    ratios = {}
    for ours, theirs, _ in per_call.CASES:
        section.progress(f"timing {ours} against {theirs}")
        times = side_by_side({"ours": per_call.make_loop(ours, TIMED_CALLS, names),
                              "theirs": per_call.make_loop(theirs, TIMED_CALLS, names)},
                             section.settings, section.settings.small_call_budget)
        ratios[ours] = (times["ours"] / times["theirs"], times.ratio_range("ours", "theirs"))
    return ratios


def run(section: Section) -> None:
    per_call.check_gradients()
    instructions = count(section) if callgrind.available() else None
    if instructions is None:
        section.note("Per-call instructions: skipped, valgrind is not installed "
                     "(apt-get install valgrind); only the time ratios follow")
    times = time_ratios(section)
    worst: dict[str, float] = {}
    for ours, theirs, key in per_call.CASES:
        ours_count = instructions[ours] if instructions else None
        theirs_count = instructions[theirs] if instructions else None
        by_count = ratio(ours_count, theirs_count)
        if by_count is not None:
            worst[key] = max(worst.get(key, 0.0), by_count)
        time_ratio, time_range = times[ours]
        section.row(call=ours, numpy_call=theirs, tarnex_instructions=ours_count, numpy_instructions=theirs_count,
                    instructions_vs_numpy=by_count, time_vs_numpy=time_ratio, time_vs_numpy_range=time_range,
                    target=key)
    tables(section)
    for key in dict.fromkeys(key for _, _, key in per_call.CASES):
        section.target(key, worst.get(key))


def tables(section: Section) -> None:
    section.table(
        "Per call at 4x4, recording on: instructions (callgrind; the loop's own iteration subtracted) "
        "and time, tarnex / NumPy (lower is better)",
        ["tarnex", "NumPy", "tarnex instr.", "NumPy instr.", "instr. ratio", "target", "time ratio (range)"],
        [[f"`{r['call']}`", f"`{r['numpy_call']}`", fmt(r["tarnex_instructions"], 0),
          fmt(r["numpy_instructions"], 0), fmt(r["instructions_vs_numpy"]),
          targets.BY_KEY[r["target"]].limit_text(), fmt_range(r["time_vs_numpy"], r["time_vs_numpy_range"])]
         for r in section.rows()],
    )
