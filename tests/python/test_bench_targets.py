"""The table of targets in docs/performance.md is the one the benchmark judges by:
both come from bench/targets.py. Nothing is measured here."""

import subprocess
import sys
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


def test_documented_targets_table_is_what_the_benchmark_prints():
    printed = subprocess.run([sys.executable, str(ROOT / "bench" / "run.py"), "--targets-table"],
                             capture_output=True, text=True, timeout=120, check=True).stdout
    assert documented_targets_table() == printed.rstrip("\n")
