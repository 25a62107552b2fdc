"""Prints, one a line, what building tarnex without build isolation needs:
the build system's requirements, the CMake and Ninja versions that
scikit-build-core asks for, and the run-time dependencies. pyproject.toml is
the one place these versions are written; the set-up scripts read them here."""

import sys
import tomllib
from pathlib import Path

pyproject = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
scikit_build = pyproject["tool"]["scikit-build"]
requirements = [
    *pyproject["build-system"]["requires"],
    "cmake" + scikit_build["cmake"]["version"],
    "ninja" + scikit_build["ninja"]["version"],
    *pyproject["project"]["dependencies"],
]
sys.stdout.write("".join(f"{requirement}\n" for requirement in requirements))
