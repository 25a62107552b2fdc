"""The wheel that `pip wheel .` builds installs into a fresh virtual environment and works there."""

import json
import subprocess
import sys
import venv
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# Runs inside the fresh environment, from a directory outside the source tree.
INSPECT_INSTALLED = """
import json, pathlib, importlib.metadata as metadata
import tarnex
module = pathlib.Path(tarnex.__file__)
meta = metadata.metadata("tarnex")
print(json.dumps({
    "module": str(module),
    "stub": (module.parent / "tarnex-stubs" / "__init__.pyi").is_file(),
    "sum": tarnex.Tensor([[1, 2], [3, 4]]).sum()[0, 0],
    "license": meta["License-Expression"],
    "requires_python": meta["Requires-Python"],
    "requires": metadata.requires("tarnex"),
}))
"""


def run(*command: str | Path, cwd: Path) -> str:
    result = subprocess.run([str(part) for part in command], cwd=cwd, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_wheel_installs_and_imports_in_a_fresh_environment(tmp_path):
    # Without build isolation the build reuses this environment's tools and build tree.
    build = [sys.executable, "-m", "pip", "wheel", ".", "--no-build-isolation", "--no-deps", "-q", "-w", tmp_path]
    run(*build, cwd=ROOT)
    (wheel,) = tmp_path.glob("tarnex-*.whl")

    environment = tmp_path / "fresh"
    venv.create(environment, with_pip=False)
    python = environment / "bin" / "python"
    # NumPy is left out: the test must not need the package index, and import does not load it.
    run(sys.executable, "-m", "pip", "--python", python, "install", "--no-deps", "-q", wheel, cwd=tmp_path)

    report = json.loads(run(python, "-I", "-c", INSPECT_INSTALLED, cwd=tmp_path))
    assert Path(report["module"]).is_relative_to(environment)
    assert report["stub"]
    assert report["sum"] == 10.0
    assert report["license"] == "MIT"
    assert report["requires_python"] == "<3.14,>=3.13"
    assert any(requirement.startswith("numpy") for requirement in report["requires"])
