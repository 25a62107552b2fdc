"""The table of targets in docs/performance.md is the one the benchmark judges by:
both come from bench/targets.py. Nothing is measured here."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def documented_targets_table() -> str:
    lines = (ROOT / "docs" / "performance.md").read_text().splitlines()
    after_heading = lines[lines.index("## Targets") + 1:]
    first = next(i for i, line in enumerate(after_heading) if line.startswith("|"))
    table = []
    for line in after_heading[first:]:
        if not line.startswith("|"):
            break
        table.append(line)
    return "\n".join(table)


def test_documented_targets_table_is_what_the_benchmark_prints(child_python):
    printed = child_python.run(ROOT / "bench" / "run.py", "--targets-table", timeout=120).stdout
    assert documented_targets_table() == printed.rstrip("\n")
