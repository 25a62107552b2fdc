"""What every section shares: repeat counts, contenders taking turns, medians
and ranges, the report with its target verdicts, and printing as we go.

Absolute times on a shared machine are noise, so every figure is measured side
by side with the contenders taking turns within each repeat, and reported as
a ratio of medians with the range of the per-repeat ratios.
"""

from __future__ import annotations

import statistics
import sys
import time

import aligned_table
import targets


class Settings:
    """Repeat counts; --quick trades precision for a run of a few minutes."""

    def __init__(self, quick: bool):
        self.quick = quick
        self.repeats = 5 if quick else 11
        self.small_call_budget = 0.01 if quick else 0.04  # seconds per repeat
        self.large_call_budget = 0.05 if quick else 0.2
        self.chain_runs = 1 if quick else 3
        self.burst_runs = 3 if quick else 5
        self.calls_counted = 500 if quick else 2000  # per contender under callgrind


_started = time.monotonic()


def progress(text: str) -> None:
    """One line on stderr, so that a long section never looks hung while
    stdout keeps only the report."""
    print(f"  [{time.monotonic() - _started:5.0f} s] {text}", file=sys.stderr, flush=True)


def calls_per_repeat(fn, prepare, budget: float) -> int:
    """How many calls of fn fill about budget seconds (after one warm-up call)."""
    prepare()
    fn()
    start = time.perf_counter()
    fn()
    once = time.perf_counter() - start
    return max(1, min(100_000, int(budget / once))) if once > 0 else 100_000


class Timings(dict):
    """Median seconds per call of each contender, and every repeat's figure."""

    def __init__(self, samples: dict[str, list[float]]):
        super().__init__({name: statistics.median(times) for name, times in samples.items()})
        self.samples = samples

    def ratio_range(self, ours: str, theirs: str) -> tuple[float, float] | None:
        """Lowest and highest ratio within one repeat, where both ran back to back."""
        if ours not in self.samples or theirs not in self.samples:
            return None
        per_repeat = [a / b for a, b in zip(self.samples[ours], self.samples[theirs])]
        return min(per_repeat), max(per_repeat)


def side_by_side(fns: dict, settings: Settings, budget: float, settle: float = 0.0) -> Timings:
    """Seconds per call of each function. The functions take turns within
    every repeat, so a burst of load on the machine hits all of them alike and
    the ratios stay meaningful. A value may be a pair (fn, prepare): prepare
    runs, untimed, before each block of calls of fn. `settle` seconds pass
    before each block, so that threads a contender left spinning (a BLAS's
    pool keeps its cores busy for about 0.1 s after a call) are idle when the
    next one starts."""
    pairs = {name: fn if isinstance(fn, tuple) else (fn, lambda: None) for name, fn in fns.items()}
    counts = {name: calls_per_repeat(fn, prepare, budget) for name, (fn, prepare) in pairs.items()}
    samples = {name: [] for name in fns}
    for _ in range(settings.repeats):
        for name, (fn, prepare) in pairs.items():
            calls = counts[name]
            prepare()
            time.sleep(settle)
            start = time.perf_counter()
            for _ in range(calls):
                fn()
            samples[name].append((time.perf_counter() - start) / calls)
    return Timings(samples)


def ratio(ours: float | None, theirs: float | None) -> float | None:
    if ours is None or theirs is None or theirs == 0:
        return None
    return ours / theirs


class Report:
    """Every section's rows, the tables and lines it printed, and the target
    verdicts: the summary and --json, from which the docs are written."""

    def __init__(self):
        self.sections: dict[str, list[dict]] = {}
        self.tables: list[dict] = []
        self.notes: list[dict] = []
        self.targets: list[dict] = []

    def row(self, section: str, **fields) -> None:
        self.sections.setdefault(section, []).append(fields)

    def target(self, key: str, figure: float | None) -> dict:
        """Judges figure against the limit that targets.py gives for key."""
        goal = targets.BY_KEY[key]
        verdict = "not measured" if figure is None else "met" if goal.met_by(figure) else "not met"
        entry = {"key": key, "target": goal.text, "figure": figure, "limit": goal.limit,
                 "limit_text": goal.limit_text(), "verdict": verdict}
        self.targets.append(entry)
        return entry


def fmt(value, digits: int = 2) -> str:
    if value is None:
        return "-"
    if isinstance(value, float):
        return f"{value:.{digits}f}"
    return str(value)


def fmt_range(value: float | None, bounds: tuple[float, float] | None) -> str:
    """A ratio with the range of its per-repeat figures: 0.61 (0.55-0.70)."""
    if value is None:
        return "-"
    return fmt(value) + (f" ({bounds[0]:.2f}-{bounds[1]:.2f})" if bounds else "")


def fmt_time(seconds: float | None) -> str:
    if seconds is None:
        return "-"
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def print_table(title: str, header: list[str], rows: list[list[str]]) -> None:
    print(f"\n### {title}\n\n{aligned_table.table(header, rows)}", flush=True)


VERDICTS_HEADER = ["target", "figure", "limit", "verdict"]


def verdict_rows(entries: list[dict]) -> list[list[str]]:
    """The table of every target's figure and verdict, as the run ends with it."""
    return [[e["target"], fmt(e["figure"]), e["limit_text"], e["verdict"]] for e in entries]


class Section:
    """What a section's measurement is handed: the settings, the report, the
    machine, and its own number for the titles of its tables."""

    def __init__(self, name: str, number: int, settings: Settings, report: Report, machine: dict):
        self.name, self.number = name, number
        self.settings, self.report, self.machine = settings, report, machine
        self.verdicts: list[dict] = []

    def progress(self, text: str) -> None:
        progress(f"{self.number}. {text}")

    def row(self, **fields) -> None:
        self.report.row(self.name, **fields)

    def rows(self) -> list[dict]:
        return self.report.sections.get(self.name, [])

    def target(self, key: str, figure: float | None) -> None:
        self.verdicts.append(self.report.target(key, figure))

    def table(self, title: str, header: list[str], rows: list[list[str]]) -> None:
        """Prints a table and keeps it in the report, so the docs show it as printed."""
        self.report.tables.append({"section": self.name, "number": self.number, "title": title,
                                   "header": header, "rows": rows})
        print_table(f"{self.number}. {title}", header, rows)

    def note(self, text: str) -> None:
        """A line of figures or a caveat below the section's tables, kept in the report too."""
        self.report.notes.append({"section": self.name, "text": text})
        print(f"\n{text}", flush=True)

    def print_verdicts(self) -> None:
        """The section's targets, right below its tables."""
        for v in self.verdicts:
            print(f"- target: {v['target']}: {fmt(v['figure'])} (limit {v['limit_text']}): {v['verdict']}",
                  flush=True)
