"""tarnex installs into a fresh virtual environment and works there: the wheel that
`pip wheel .` builds, and `pip install .` straight from the source tree."""

import json
import re
import subprocess
import sys
import venv
from pathlib import Path

import pytest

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
    # Large enough to go to the BLAS; the maps show which library file serves it.
    "product": tarnex.Tensor([[1.0] * 300] * 300).matmul(tarnex.Tensor([[2.0] * 300] * 300))[0, 0],
    "blas": sorted({line.split()[-1] for line in open("/proc/self/maps") if "openblas" in line}),
    "license": meta["License-Expression"],
    "requires_python": meta["Requires-Python"],
    "requires": metadata.requires("tarnex"),
}))
"""


def run(*command: str | Path, cwd: Path, timeout: float = 300) -> str:
    result = subprocess.run([str(part) for part in command], cwd=cwd, capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def check_installed(environment: Path, cwd: Path) -> dict:
    python = environment / "bin" / "python"
    report = json.loads(run(python, "-I", "-c", INSPECT_INSTALLED, cwd=cwd))
    assert Path(report["module"]).is_relative_to(environment)
    assert report["stub"]
    assert report["sum"] == 10.0
    assert report["product"] == 600.0
    # The BLAS comes from its package in the same environment, found without any setting.
    (blas,) = report["blas"]
    assert Path(blas).is_relative_to(environment / "lib")
    assert Path(blas).parent.parent.name == "scipy_openblas32"
    return report


def test_wheel_installs_and_imports_in_a_fresh_environment(tmp_path):
    # Without build isolation the build reuses this environment's tools and build tree.
    build = [sys.executable, "-m", "pip", "wheel", ".", "--no-build-isolation", "--no-deps", "-q", "-w", tmp_path]
    run(*build, cwd=ROOT)
    (wheel,) = tmp_path.glob("tarnex-*.whl")

    environment = tmp_path / "fresh"
    venv.create(environment, with_pip=False)
    # NumPy is left out (import does not load it); the BLAS is needed to import.
    run(sys.executable, "-m", "pip", "--python", environment / "bin" / "python", "install", "--no-deps", "-q",
        wheel, "scipy-openblas32", cwd=tmp_path)

    report = check_installed(environment, tmp_path)
    assert report["license"] == "MIT"
    assert report["requires_python"] == "<3.14,>=3.13"
    run_time = {re.split("[<>=!~; ]", r)[0] for r in report["requires"] if "extra ==" not in r}
    assert run_time == {"numpy", "scipy-openblas32"}


@pytest.mark.slow
def test_pip_install_from_source_in_a_fresh_environment(tmp_path):
    """What a user without root and without a system BLAS runs: the build
    requirements, the BLAS included, come from the package index into pip's
    isolated build environment, and the run-time ones into the fresh one."""
    environment = tmp_path / "fresh"
    venv.create(environment, with_pip=True)
    # A build folder of its own: the source tree's belongs to the development build.
    install = ["install", "-q", "--config-settings", f"build-dir={tmp_path / 'build'}", ROOT]
    run(environment / "bin" / "python", "-m", "pip", *install, cwd=tmp_path, timeout=1200)
    check_installed(environment, tmp_path)
