"""Instructions counted by callgrind: immune to the machine's load, unlike time.

The child program hands each stretch of work to `collected`, which calls it
through ctypes. callgrind collects only inside libffi's `ffi_call`, which
nothing else in the child calls while it measures, and writes one dump as
each such call returns, so every dump holds exactly one stretch of work.
"""

from __future__ import annotations

import ctypes
import shutil
import subprocess
import tempfile
from pathlib import Path

ENTRY = "ffi_call"
_callback = ctypes.PYFUNCTYPE(None)


def available() -> bool:
    return shutil.which("valgrind") is not None


def collected(work) -> None:
    """Runs work() inside the function that callgrind collects (child side)."""
    _callback(work)()


def instruction_counts(argv: list[str], expected: int, timeout: float) -> list[int]:
    """Runs argv under callgrind and returns the instructions of each of the
    last `expected` collected stretches, in order. Earlier ones, if any, come
    from imports that happen to call through ctypes. The child's stderr is
    passed through, so its lines of progress show."""
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--quiet", "--collect-atstart=no",
             f"--toggle-collect={ENTRY}", f"--dump-after={ENTRY}", "--dump-instr=no",
             f"--callgrind-out-file={folder}/out.%p", *argv],
            check=True, stdout=subprocess.DEVNULL, timeout=timeout,
        )
        dumps = sorted(Path(folder).glob("out.*.*"), key=lambda p: int(p.name.rsplit(".", 1)[1]))
        counts = [total for trigger, total in map(_trigger_and_total, dumps) if trigger == f"--dump-after={ENTRY}"]
    if len(counts) < expected:
        raise RuntimeError(f"callgrind wrote {len(counts)} dumps where {expected} were expected")
    return counts[-expected:]


def _trigger_and_total(dump: Path) -> tuple[str, int]:
    trigger, total = "", None
    for line in dump.read_text().splitlines():
        if line.startswith("desc: Trigger:"):
            trigger = line.split(":", 2)[2].strip()
        elif line.startswith("totals:"):
            total = int(line.split()[1])
    if total is None:
        raise RuntimeError(f"no totals in {dump}")
    return trigger, total
