"""Benchmark of tarnex against NumPy and PyTorch, printed as ratios.

Every figure is measured side by side in one run and reported as a ratio,
because absolute times on a shared machine are noise; per-call instructions,
counted by callgrind, do not depend on the load at all. Each section prints
its tables as soon as it is measured, and lines of progress on stderr while
it runs.

    python bench/run.py [--quick] [--section NAME ...] [--json FILE] [--plot PNG]
    python bench/run.py --docs [--quick]    # every section; then the docs' figures are this run's
    python bench/run.py --targets-table     # the table of targets in docs/performance.md
"""

from __future__ import annotations

import argparse
import importlib
import json
import os
import sys

import refresh_docs
import sections
import targets
from harness import VERDICTS_HEADER, Report, Section, Settings, print_table, progress, verdict_rows

PLOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "size_sweep.png")


def thread_count() -> int:
    """The threads tarnex uses: the CPUs the process may run on, capped by
    OMP_NUM_THREADS; PyTorch is given the same number."""
    cpus = len(os.sched_getaffinity(0))
    limit = os.environ.get("OMP_NUM_THREADS", "")
    return min(cpus, int(limit)) if limit.isdigit() and int(limit) >= 1 else cpus


def section_name(text: str) -> str:
    """A section by its name or its number."""
    if text.isdigit() and 1 <= int(text) <= len(sections.ORDER):
        return sections.ORDER[int(text) - 1]
    if text in sections.ORDER:
        return text
    raise argparse.ArgumentTypeError(f"no section {text!r}; the sections: "
                                     + ", ".join(f"{sections.number(n)} {n}" for n in sections.ORDER))


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer repeats; finishes in a few minutes")
    parser.add_argument("--section", action="append", type=section_name, metavar="NAME",
                        help="run only this section, by name or number (repeatable): "
                        + ", ".join(f"{sections.number(n)} {n}" for n in sections.ORDER))
    parser.add_argument("--json", metavar="FILE", help="also write every figure to FILE as JSON")
    parser.add_argument("--plot", metavar="PNG", help="draw the size sweep into PNG (needs matplotlib)")
    parser.add_argument("--docs", action="store_true",
                        help="run every section, keep the figures in bench/results.json and "
                        "the plot in bench/size_sweep.png, and rewrite the docs' figures from them")
    parser.add_argument("--targets-table", action="store_true",
                        help="print the table of targets in docs/performance.md and exit; measures nothing")
    args = parser.parse_args()
    if args.docs:
        if args.section:
            parser.error("--docs reports every section: leave out --section")
        args.json, args.plot = str(refresh_docs.RESULTS), PLOT
    return args


def run_sections(names: list[str], settings, report, machine) -> None:
    for name in names:
        number = sections.number(name)
        progress(f"{number}. {name}")
        section = Section(name, number, settings, report, machine)
        importlib.import_module(f"sections.{name}").run(section)
        section.print_verdicts()


def main() -> None:
    args = parse_arguments()
    if args.targets_table:
        print(targets.markdown_table())
        return
    # Measuring needs the contenders; the targets table above needs none of them.
    import tarnex
    from jax_or_none import jax
    from machine import describe, headline, load_text
    from torch_or_none import torch

    if torch is None:
        print("note: PyTorch is not importable here; its columns are skipped (bash bench/setup.sh installs it)")
    else:
        torch.set_num_threads(thread_count())
    machine = describe(torch, jax)
    print(headline(machine), flush=True)
    settings, report = Settings(args.quick), Report()
    names = [n for n in sections.ORDER if not args.section or n in args.section]
    run_sections(names, settings, report, machine)
    machine["load_at_end"] = os.getloadavg()
    print(f"\nLoad average at the end: {load_text(machine['load_at_end'])}")
    print_table("Targets", VERDICTS_HEADER, verdict_rows(report.targets))
    if args.json:  # first, so that a missing matplotlib loses no figures
        with open(args.json, "w") as f:
            json.dump({"machine": machine, "tarnex": tarnex.__file__, "quick": args.quick,
                       "sections": report.sections, "tables": report.tables, "notes": report.notes,
                       "targets": report.targets}, f, indent=2)
    if args.plot and "size_sweep" in report.sections:
        from sections.size_sweep import plot

        plot(report.sections["size_sweep"], args.plot)
    if args.docs:
        for path in refresh_docs.rewrite(refresh_docs.load(refresh_docs.RESULTS)):
            print(f"rewrote {path}")


if __name__ == "__main__":
    sys.exit(main())
