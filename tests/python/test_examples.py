"""The examples run as a user runs them: as scripts in a fresh interpreter."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name: str, *args: str, stdin: str = "") -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args], input=stdin, capture_output=True, text=True, timeout=120
    )


TENSOR_LITERAL_HELP = "a tensor is written as a list of rows of numbers, such as [[1, 2], [3, 4]]"
SMALL_REGRESSION = ["--samples", "120", "--features", "3", "--hidden", "2"]


def test_linear_regression_reaches_the_least_squares_weights():
    result = run_example("linear_regression.py", *SMALL_REGRESSION, "--epochs", "150")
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


def test_linear_regression_fails_when_gradient_descent_stops_short():
    result = run_example("linear_regression.py", *SMALL_REGRESSION, "--epochs", "3")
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


def test_calculator_runs_a_script_from_a_file(tmp_path):
    script = tmp_path / "script.calc"
    script.write_text(CALCULATOR_SCRIPT)
    result = run_example("calculator.py", str(script))
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == CALCULATOR_OUTPUT


@pytest.mark.parametrize(
    ("line", "message"),
    [
        ("print inner", "Undefined variable: inner"),
        ("print x % 2", "unsupported operator '%' (supported: + - * / @ and unary -)"),
        ("print x ** 2", "unsupported operator '**' (supported: + - * / @ and unary -)"),
        ("print not x", "unsupported operator 'not' (supported: + - * / @ and unary -)"),
        ("print x + m", "Unsupported types for operator +: 'int' and 'Tensor'"),
        ("print m @ x", "matmul is only defined for Tensors."),
        ("print m * [[1, 2, 3]]", "Tensor shapes are incompatible for elementwise operation."),
        ("r = [[1, 2], [3]]", "All rows in tensor data must have the same number of columns."),
        ("r = [1, 2]", TENSOR_LITERAL_HELP),
        ("r = [[m]]", f"{TENSOR_LITERAL_HELP}; 'm' is not a number"),
        ("print len(m)", "unsupported expression 'len(m)'"),
        ("print (x", "syntax error: '(' was never closed"),
        ("print", "missing expression"),
        ("x + 1", "expected 'name = expression', 'print expression', 'begin' or 'end'"),
        ("end", "'end' without a matching 'begin'"),
    ],
)
def test_calculator_reports_a_faulty_line_and_carries_on(line, message):
    script = f"x = 3\nm = [[1, 2]]\n{line}\nprint x\n"
    result = run_example("calculator.py", stdin=script)
    assert result.returncode == 1
    assert result.stderr == f"line 3: {message}\n"
    assert result.stdout.splitlines()[-1] == "3"
