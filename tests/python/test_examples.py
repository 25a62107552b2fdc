"""The examples run as a user runs them: as scripts in a fresh interpreter. One test drives the
calculator's run loop itself, to give it output streams that fail."""

import io
import os
import pty
import re
import runpy
import select
import subprocess
import time
from collections.abc import Callable
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(child_python, name: str, *args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
    return child_python.run(EXAMPLES / name, *args, stdin=stdin, timeout=120, check=False)


# Starts the calculator with room for only 64 MiB more than it holds once NumPy and OpenBLAS have set up,
# so that a line that needs more fails at once instead of straining the machine.
WITH_LITTLE_MEMORY = """
import resource
import runpy
import sys

import numpy as np
import tarnex

square = tarnex.Tensor(np.ones((300, 300)))
square.matmul(square)
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize"))
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), resource.RLIM_INFINITY))
sys.argv = sys.argv[1:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


def run_calculator_pipe(child_python, script: str, little_memory: bool = False) -> tuple[int, list[str]]:
    """Runs a script piped in and returns the exit status and the lines written, errors in their place.

    Lone surrogates in the script stand for the bytes that are not UTF-8 (U+DCFF is the byte 0xff).
    """
    launcher = ["-c", WITH_LITTLE_MEMORY] if little_memory else []
    result = child_python.run(
        "-u", *launcher, EXAMPLES / "calculator.py",  # unbuffered: errors interleave in order
        stdin=script,
        merge_stderr=True,
        # One thread, so that the memory held at the start is alike on every machine.
        env={**os.environ, "OMP_NUM_THREADS": "1"} if little_memory else None,
        timeout=120,
        check=False,
    )
    return result.returncode, result.stdout.splitlines()


TENSOR_LITERAL_HELP = "a tensor is written as a list of rows of numbers, such as [[1, 2], [3, 4]]"
SMALL_REGRESSION = ["--samples", "120", "--features", "3", "--hidden", "2"]


def test_linear_regression_reaches_the_least_squares_weights(child_python):
    result = run_example(child_python, "linear_regression.py", *SMALL_REGRESSION, "--epochs", "150")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "data: 120 samples, 3 features and a bias column, seed 7"
    for model in ("linear", "two-layer"):
        progress = [line for line in lines if line.startswith(f"{model} ") and " epoch " in line]
        assert progress[0].split()[2] == "1/150" and progress[-1].split()[2] == "150/150"
        first_loss, last_loss = (float(line.split()[-1]) for line in (progress[0], progress[-1]))
        assert last_loss < first_loss
    assert any(line.startswith("final loss: linear ") for line in lines)
    assert lines[-1] == "both models agree with numpy.linalg.lstsq"


def test_linear_regression_prints_the_readme_output_on_every_machine(child_python):
    readme = (EXAMPLES.parent / "README.md").read_text()
    shown = readme.split("Its last lines:\n\n```text\n", 1)[1].split("```", 1)[0].splitlines()
    result = run_example(child_python, "linear_regression.py")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-len(shown):] == shown


def test_piped_calculator_prints_the_readme_output(child_python):
    readme = (EXAMPLES.parent / "README.md").read_text()
    command, after = readme.split("```bash\nprintf '", 1)[1].split("```", 1)
    shown = after.split("```text\n", 1)[1].split("```", 1)[0]
    script = command.split("'", 1)[0].encode().decode("unicode_escape")
    result = run_example(child_python, "calculator.py", stdin=script)
    assert (result.returncode, result.stdout) == (0, shown), result.stderr


def test_calculator_session_in_the_docs_prints_what_it_shows(child_python):
    page = (EXAMPLES.parent / "docs" / "calculator.md").read_text()
    session = page.split("```text\n", 1)[1].split("```", 1)[0].splitlines()
    typed = [line[2:] for line in session if line.startswith("> ")]
    shown = [line for line in session if not line.startswith("> ")]
    result = run_example(child_python, "calculator.py", stdin="\n".join(typed) + "\n")
    # Piped, the errors go to stderr; at the prompt they come in turn with the output.
    assert result.stdout.splitlines() == [line for line in shown if not line.startswith("line ")]
    assert result.stderr.splitlines() == [line for line in shown if line.startswith("line ")]
    assert result.returncode == 1


def test_linear_regression_fails_when_gradient_descent_stops_short(child_python):
    result = run_example(child_python, "linear_regression.py", *SMALL_REGRESSION, "--epochs", "3")
    assert result.returncode == 1
    assert "error: linear, two-layer did not reach the least-squares weights" in result.stderr


CALCULATOR_SCRIPT = """\
# numbers
x = 3
y = x * 2.5 - 1
print y
print 7 / 2
print -x

m = [[1, 2], [3, 4]]
print 2 * m
print m @ [[1], [y]]
begin
  x = [[10, 20]]
  print x + [[1, 2]]
  inner = 1
  begin
    print x
  end
end
print x
s = "tar" + "nex"
print s
"""

CALCULATOR_OUTPUT = """\
6.5
3.5
-3
Tensor(
2 4
6 8
)
Tensor(
14
29
)
Tensor(
11 22
)
Tensor(
10 20
)
3
tarnex
"""


def test_calculator_runs_a_script_from_a_file(child_python, tmp_path):
    script = tmp_path / "script.calc"
    script.write_text(CALCULATOR_SCRIPT)
    result = run_example(child_python, "calculator.py", str(script))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == CALCULATOR_OUTPUT


WRONG_STATEMENT = (
    "expected 'name = expression', 'print expression', 'begin', 'end', "
    "'backward expression', 'grad expression' or 'record on'/'record off'"
)
UNSUPPORTED = "(supported: + - * / @ and unary -)"
TOO_DEEP = "expression nested too deeply for Python's parser"
X_AND_W = ["x = [[1, 2], [3, 4]]", "w = [[0.5], [2]]"]


def out_of_range(value: int) -> str:
    return f"integer {value} is outside the 32-bit range -2147483648 to 2147483647; write {value}.0 for a float"


def beyond_float(written: str) -> str:
    return f"integer {written} is outside the 32-bit range -2147483648 to 2147483647, and beyond the range of a float"


# Past 4,300 decimal digits, Python will not write an integer in decimal; only a literal in another base gets there.
LONG_HEX, LONG_OCTAL, LONG_BINARY = "0x" + "f" * 4000, "0o" + "7" * 5000, "0b" + "1" * 15000


# Each case: the lines of a script, then the lines it writes, where "line N: ..." is an error
# (and makes the exit status 1). A faulty line is followed by one that works: the run carries on.
CALCULATOR_CASES = [
    # numbers: 32-bit integers that wrap, doubles, strings
    (
        ["print 7 / 2", "print 1.5 * 2", "print 2147483647 + 1", "print -2147483648", 'print "tar" + "nex"'],
        ["3.5", "3.0", "-2147483648", "-2147483648", "tarnex"],
    ),
    (
        ["print 2147483648", "print -2147483649 * 1.0", "print [[3000000000]]", "print 1"],
        [f"line 1: {out_of_range(2147483648)}", f"line 2: {out_of_range(-2147483649)}",
         f"line 3: {out_of_range(3000000000)}", "1"],
    ),
    (
        [f"print {LONG_HEX}", f"print -{LONG_OCTAL} * 2", f"print [[{LONG_BINARY}]]", f"x = 0x{'f' * 3000}", "print 1"],
        [f"line 1: {beyond_float(LONG_HEX)}", f"line 2: {beyond_float('-' + LONG_OCTAL)}",
         f"line 3: {beyond_float(LONG_BINARY)}", f"line 4: {out_of_range(16**3000 - 1)}", "1"],
    ),
    (['print "\\ud800"', "print 1"], ['line 1: string "\\ud800" holds a lone surrogate, which UTF-8 cannot hold', "1"]),
    # differentiation: for y = x @ w, dy/dx has w's column as every row and dy/dw sums x's columns
    (
        [*X_AND_W, "y = x @ w", "backward y", "grad x", "grad w"],
        ["Tensor(", "0.5   2", "0.5   2", ")", "Tensor(", "4", "6", ")"],
    ),
    (["a = [[3.0]]", "y = a * a", "backward y", "backward y", "grad(a)"], ["Tensor(", "12", ")"]),
    (["a = [[3.0]]", "b = -a / a", "backward b", "grad a"], ["Tensor(", "0", ")"]),
    (
        ["a = [[3.0]]", "record off", "y = a * a", "backward y", "grad a"]
        + ["record on", "y = a * a", "backward y", "grad a"],
        ["Tensor(", "0", ")", "Tensor(", "6", ")"],
    ),
    (
        ["a = [[2.0]]", "begin", "a = [[5.0]]", "end", "y = 3 * a", "backward y", "print(a)"],
        ["Tensor(", "2,", "grad=", "3", ")"],
    ),
    (
        ["backward 3", "grad w", "backward y", "grad", "print 1"],
        ["line 1: 'backward' needs a tensor; 3 is int", "line 2: Undefined variable: w",
         "line 3: Undefined variable: y", "line 4: missing expression", "1"],
    ),
    (
        ["record maybe", "record", "begin 2", "end", "print 1"],
        ["line 1: expected 'record on' or 'record off'", "line 2: expected 'record on' or 'record off'",
         "line 3: 'begin' takes nothing after it", "line 4: 'end' without a matching 'begin'", "1"],
    ),
    (["begin  # a scope", "x = 1  # one", "print x  # the value", "end  # of it", "record off  # faster"], ["1"]),
    # statement words are not names; print(x) is print (x)
    (
        ["x = 3", "print(x)", "print = 3", "grad = 1", "printx = 4", "print printx"],
        ["3", "line 3: 'print' is a statement, not a name that can be assigned",
         "line 4: 'grad' is a statement, not a name that can be assigned", "4"],
    ),
    # depth: computed without recursion, as deep as Python's parser goes
    (["print " + "+".join(["1"] * 1000)], ["1000"]),
    ([*X_AND_W, "print " + "-" * 3000 + "x" + "+x" * 3000], ["Tensor(", " 3001  6002", " 9003 12004", ")"]),
    (["print " + "-" * 100_000 + "1", "print 1"], [f"line 1: {TOO_DEEP}", "1"]),
    (["print " + "+".join(["1"] * 100_000), "print 1"], [f"line 1: {TOO_DEEP}", "1"]),
    # scopes left open at the end of the input
    (["begin", "begin", "end", "x = 1"], ["line 1: 'begin' is never closed by 'end'"]),
    # input that is not UTF-8 ("\udcff" is the byte 0xff)
    (["x = 1", "print \udcff", "print x"], ["line 2: not valid UTF-8: byte 0xff at character 7", "1"]),
    (["x = 1\x00", "print 2"], ["line 1: syntax error: source code string cannot contain null bytes", "2"]),
    # faulty expressions
    (
        ["x = 3", "print x % 2", "print x ** 2", "print not x", "print ~x", "print inner"],
        [f"line {n}: unsupported operator '{op}' {UNSUPPORTED}" for n, op in enumerate(["%", "**", "not", "~"], 2)]
        + ["line 6: Undefined variable: inner"],
    ),
    (
        ["x = 3", "m = [[1, 2]]", "print x + m", "print m @ x", "print m * [[1, 2, 3]]", "print m @ m"],
        ["line 3: Unsupported types for operator +: 'int' and 'Tensor'", "line 4: matmul is only defined for Tensors.",
         "line 5: Tensor shapes are incompatible for elementwise operation.",
         "line 6: Tensor shapes are incompatible for matrix multiplication."],
    ),
    (
        ["m = [[1, 2]]", "r = [[1, 2], [3]]", "r = [1, 2]", "r = [[m]]", 'r = [["1"]]', "r = [[True]]"]
        + ["print [[1, 2 * 3]]"],
        ["line 2: All rows in tensor data must have the same number of columns.", f"line 3: {TENSOR_LITERAL_HELP}",
         f"line 4: {TENSOR_LITERAL_HELP}; not a number: m", f'line 5: {TENSOR_LITERAL_HELP}; not a number: "1"',
         "line 6: unsupported value: True", "Tensor(", "1 6", ")"],
    ),
    (
        ["print len(m)", "print 1j", "print None", "print (x", "print", "x + 1", "x = y = 1", "end"],
        ["line 1: unsupported expression: len(m)", "line 2: unsupported value: 1j", "line 3: unsupported value: None",
         "line 4: syntax error: '(' was never closed", "line 5: missing expression", f"line 6: {WRONG_STATEMENT}",
         f"line 7: {WRONG_STATEMENT}", "line 8: 'end' without a matching 'begin'"],
    ),
]


@pytest.mark.parametrize(("lines", "expected"), CALCULATOR_CASES)
def test_calculator_writes_each_value_and_each_error_on_its_line(child_python, lines, expected):
    status, written = run_calculator_pipe(child_python, "\n".join(lines) + "\n")
    assert written == expected
    assert status == (1 if any(line.startswith("line ") for line in expected) else 0)


OUT_OF_MEMORY = re.compile(r"line (\d+): out of memory")
MIB = 1 << 20
# Each case: the lines of a script, the numbers of the lines that may run out of memory (at least one
# does), and what the others print.
MEMORY_CASES = {
    "a string doubled 40 times": (['x = "ab"'] + ["x = x + x"] * 40 + ["print 1"], range(2, 42), ["1"]),
    "an outer product of 30,000 elements": (
        ["c = [[" + ", ".join(["1"] * 30_000) + "]]", "r = [" + ", ".join(["[1]"] * 30_000) + "]", "p = r @ c"]
        + ["print 1"],
        [3],
        ["1"],
    ),
    # Long enough to fail while being read, or parsed, or not at all; the line after each is read whole.
    "lines too long to run": (
        [f'x = "{"a" * (size * MIB)}"\nprint {size}' for size in (16, 24, 48)],
        [1, 3, 5],
        ["16", "24", "48"],
    ),
}


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the address sanitizer's reservations exceed any address-space limit")
@pytest.mark.parametrize(("lines", "may_fail", "printed"), MEMORY_CASES.values(), ids=MEMORY_CASES.keys())
def test_calculator_reports_a_line_out_of_memory_and_carries_on(child_python, lines, may_fail, printed):
    status, written = run_calculator_pipe(child_python, "\n".join(lines) + "\n", little_memory=True)
    failed = [int(match[1]) for match in map(OUT_OF_MEMORY.fullmatch, written) if match]
    assert [line for line in written if not OUT_OF_MEMORY.fullmatch(line)] == printed
    assert failed and set(failed) <= set(may_fail)
    assert status == 1


class NoRoomForLongText(io.StringIO):
    """Output that runs out of memory on any text longer than the short lines of the test."""

    def write(self, text: str) -> int:
        if len(text) > 1000:
            raise MemoryError
        return super().write(text)


def test_calculator_reports_a_value_or_message_it_has_no_memory_to_write():
    run = runpy.run_path(str(EXAMPLES / "calculator.py"))["run"]
    output, errors = NoRoomForLongText(), NoRoomForLongText()
    lines = [f'x = "{"a" * 2000}"', "print x", f"print {'z' * 2000}", "print 1"]
    assert run(lines, output, errors) == 2
    assert output.getvalue() == "1\n"
    assert errors.getvalue() == "line 2: out of memory\nline 3: out of memory\n"


def test_calculator_stops_quietly_when_its_reader_goes_away(child_python, tmp_path):
    script, errors = tmp_path / "script.calc", tmp_path / "errors"
    script.write_text("print 1\n" * 100_000)  # more than a pipe holds, so the calculator meets the closed end
    with errors.open("w") as error_file:
        process = child_python.start(EXAMPLES / "calculator.py", script, stdout=subprocess.PIPE, stderr=error_file)
        assert process.stdout is not None
        assert process.stdout.readline() == b"1\n"  # as "| head -n 1" reads it
        process.stdout.close()
        status = process.wait(timeout=120)
    assert (status, errors.read_text()) == (1, "")


def test_calculator_reports_a_script_it_cannot_read(child_python, tmp_path):
    (tmp_path / "bad.calc").write_bytes(b"x = 2\nprint x \xe9\nprint x\n")
    cases = [
        (tmp_path / "missing.calc", 2, "", "error: cannot read {}: No such file or directory\n"),
        (tmp_path, 2, "", "error: cannot read {}: Is a directory\n"),
        (tmp_path / "bad.calc", 1, "2\n", "line 2: not valid UTF-8: byte 0xe9 at character 9\n"),
    ]
    for path, status, output, errors in cases:
        result = run_example(child_python, "calculator.py", str(path))
        assert (result.returncode, result.stdout, result.stderr) == (status, output, errors.format(path))


def read_until(terminal: int, seen: bytearray, done: Callable[[bytes], bool], deadline: float) -> None:
    """Reads what the terminal shows into seen until done(seen) holds, the other end closes, or time runs out."""
    while not done(bytes(seen)):
        remaining = deadline - time.monotonic()
        assert remaining > 0, f"timed out; the terminal showed {bytes(seen)!r}"
        if select.select([terminal], [], [], remaining)[0]:
            try:
                seen += os.read(terminal, 4096)
            except OSError:  # the other end closed
                return


TERMINAL_CONTROL = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]|\r")


def test_calculator_is_interactive_on_a_terminal(child_python):
    typed = ["x = [[1, 2]]", "y = x * x", "backward y", "print z", "grad x", "\x1b[A", "begin"]  # \x1b[A: up arrow
    leader, follower = pty.openpty()
    process = child_python.start(EXAMPLES / "calculator.py", stdin=follower, stdout=follower, stderr=follower)
    os.close(follower)
    deadline = time.monotonic() + 60
    seen = bytearray()
    try:
        for count, line in enumerate(typed, start=1):
            read_until(leader, seen, lambda shown: shown.count(b"> ") == count, deadline)
            os.write(leader, line.encode() + b"\r")
        read_until(leader, seen, lambda shown: shown.count(b"> ") == len(typed) + 1, deadline)
        os.write(leader, b"\x04")  # Ctrl-D ends the input
        read_until(leader, seen, lambda shown: False, deadline)
        status = process.wait(timeout=30)
    finally:
        os.close(leader)
    transcript = TERMINAL_CONTROL.sub("", seen.decode())
    assert transcript.splitlines() == [
        "> x = [[1, 2]]",
        "> y = x * x",
        "> backward y",
        "> print z",
        "line 4: Undefined variable: z",
        "> grad x",
        "Tensor(",
        "2 4",
        ")",
        "> grad x",  # recalled from the history
        "Tensor(",
        "2 4",
        ")",
        "> begin",
        "> ",
        "line 7: 'begin' is never closed by 'end'",
    ]
    assert status == 1
