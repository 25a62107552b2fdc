"""The hand-written type stubs must describe the module that is actually built."""

import ast
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import tarnex

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "python" / "tarnex-stubs" / "__init__.pyi"
EXAMPLES = [ROOT / "examples" / "linear_regression.py", ROOT / "examples" / "calculator.py"]

# Present on every class the binding library creates; not part of tarnex's interface.
BINDING_LIBRARY_MEMBERS = {"__doc__", "__module__", "_pybind11_conduit_v1_"}
# Declared in the stub but provided by Python's sequence protocol over __getitem__, not by the class.
SEQUENCE_PROTOCOL_MEMBERS = {"Tensor": {"__iter__"}, "Evaluator": set()}


def stub_classes() -> dict[str, ast.ClassDef]:
    module = ast.parse(STUB.read_text())
    return {node.name: node for node in module.body if isinstance(node, ast.ClassDef)}


def stub_members(cls: ast.ClassDef) -> set[str]:
    return {node.name for node in cls.body if isinstance(node, ast.FunctionDef)}


def test_stub_declares_the_module_classes():
    public = {name for name in vars(tarnex) if not name.startswith("_")}
    assert set(stub_classes()) == public


@pytest.mark.parametrize("cls", [tarnex.Tensor, tarnex.Evaluator], ids=lambda cls: cls.__name__)
def test_stub_declares_exactly_the_runtime_members(cls):
    runtime = set(vars(cls)) - BINDING_LIBRARY_MEMBERS
    declared = stub_members(stub_classes()[cls.__name__]) - SEQUENCE_PROTOCOL_MEMBERS[cls.__name__]
    assert runtime - declared == set(), "members missing from the stub"
    assert declared - runtime == set(), "stub members the module does not have"


def stub_functions() -> list[tuple[str, ast.FunctionDef]]:
    return [
        (f"{name}.{node.name} (line {node.lineno})", node)
        for name, cls in stub_classes().items()
        for node in cls.body
        if isinstance(node, ast.FunctionDef)
    ]


def test_stub_module_classes_and_members_all_have_docstrings():
    module = ast.parse(STUB.read_text())
    undocumented = [] if ast.get_docstring(module) else ["the module"]
    undocumented += [name for name, cls in stub_classes().items() if not ast.get_docstring(cls)]
    # Every overload too: an editor shows the docstring of the overload it matched.
    undocumented += [where for where, node in stub_functions() if not ast.get_docstring(node)]
    assert undocumented == []


def test_stub_parameters_are_named_and_positional_only():
    # The module accepts no keyword arguments, so a parameter an editor offers by
    # name would be a call that fails; arg0-style names say nothing on hover.
    faults = []
    for where, node in stub_functions():
        params = node.args
        self_param, *after_self = params.posonlyargs + params.args
        keyword_capable = [p for p in params.args if p is not self_param]
        if keyword_capable or params.kwonlyargs or params.vararg or params.kwarg:
            faults.append(f"{where}: a parameter can be given by keyword")
        unnamed = [p.arg for p in after_self if re.fullmatch(r"arg\d+", p.arg)]
        faults += [f"{where}: unnamed parameter {name}" for name in unnamed]
    assert faults == []


# Members that are no functions of the binding library, so carry no generated signature.
NO_GENERATED_SIGNATURE = {"__buffer__", "__release_buffer__", "__iter__", "grad"}


def runtime_arities(member: object, name: str) -> set[int]:
    """Parameter counts after self in the signatures the binding library generated."""
    signatures = re.findall(rf"^(?:\d+\. )?{name}\((.*)\) -> ", member.__doc__ or "", re.MULTILINE)
    return {len(re.findall(r"\barg\d+: ", params)) for params in signatures}


@pytest.mark.parametrize("cls", [tarnex.Tensor, tarnex.Evaluator], ids=lambda cls: cls.__name__)
def test_stub_overloads_take_as_many_arguments_as_the_runtime_ones(cls):
    stub_arities: dict[str, set[int]] = {}
    for node in stub_classes()[cls.__name__].body:
        if isinstance(node, ast.FunctionDef) and node.name not in NO_GENERATED_SIGNATURE:
            count = len(node.args.posonlyargs) + len(node.args.args) - 1
            stub_arities.setdefault(node.name, set()).add(count)
    runtime = {name: runtime_arities(getattr(cls, name, None), name) for name in stub_arities}
    assert stub_arities == runtime


def test_iteration_the_stub_declares_yields_the_rows_as_tensors():
    rows = list(tarnex.Tensor([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]))
    assert all(type(row) is tarnex.Tensor for row in rows)
    assert [np.asarray(row).tolist() for row in rows] == [[[1.0, 2.0]], [[3.0, 4.0]], [[5.0, 6.0]]]


def test_installed_stub_is_the_source_stub():
    installed = Path(tarnex.__file__).parent / "tarnex-stubs" / "__init__.pyi"
    assert installed.read_text() == STUB.read_text(), "stale installed stub: run scripts/setup.sh"


def run_mypy(*paths: Path) -> subprocess.CompletedProcess[str]:
    # The examples import tarnex, so this also shows the installed stubs are found.
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", *map(str, paths)],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=300,
    )


def test_mypy_accepts_the_stub_and_the_examples():
    result = run_mypy(STUB, *EXAMPLES)
    assert result.returncode == 0, result.stdout + result.stderr


ACCEPTED = [
    "assert_type(t[0, 1], float)",
    "assert_type(t[0], tarnex.Tensor)",
    "assert_type(t[-2:], tarnex.Tensor)",
    "assert_type(t[:, 1], tarnex.Tensor)",
    "assert_type(t[1, :], tarnex.Tensor)",
    "assert_type(t[(1,)], tarnex.Tensor)",
    "assert_type(2 * t - t / t, tarnex.Tensor)",
    "assert_type(t.matmul(t).sum(), tarnex.Tensor)",
    "assert_type(t.grad, npt.NDArray[np.float64])",
    "assert_type(np.asarray(t), npt.NDArray[Any])",
    "assert_type(tarnex.Tensor([[1, 2.5]]), tarnex.Tensor)",
    "assert_type(tarnex.Evaluator().evaluate('+', 1, 2), object)",
    "assert_type([row for row in t], list[tarnex.Tensor])",
    "assert_type(next(iter(t)), tarnex.Tensor)",
]
# Each of these fails at run time, so the stub must make mypy reject it.
REJECTED = [
    "t + 1.0",
    "t / 2.0",
    "t.matmul(np.eye(2))",
    "t[0] = t",
    "t.grad = np.zeros((2, 2))",
    "tarnex.Evaluator().evaluate('+', 1)",
    "tarnex.Evaluator().get_variable(name='x')",
    "t.matmul(other=t)",
    "tarnex.Tensor(rows=[[1.0]])",
]


def test_stub_types_what_works_and_rejects_what_fails(tmp_path):
    header = [
        "from typing import Any, assert_type",
        "import numpy as np",
        "import numpy.typing as npt",
        "import tarnex",
        "t = tarnex.Tensor(np.zeros((2, 2)))",
    ]
    lines = header + ACCEPTED + REJECTED
    probe = tmp_path / "probe.py"
    probe.write_text("\n".join(lines) + "\n")
    result = run_mypy(probe)
    flagged = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    first_rejected = len(header) + len(ACCEPTED) + 1
    assert flagged == set(range(first_rejected, first_rejected + len(REJECTED))), result.stdout
