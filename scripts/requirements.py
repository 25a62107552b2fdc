"""requirements.py GROUP: prints, one a line, the requirements of GROUP as
pyproject.toml, the one place their versions are written, gives them.

build: what building tarnex without build isolation and running it needs (the
build system's requirements, the CMake and Ninja versions that
scikit-build-core asks for, the run-time dependencies);
test: the test and release tooling (the `test` extra)."""

import sys
import tomllib
from pathlib import Path

pyproject = tomllib.loads((Path(__file__).resolve().parents[1] / "pyproject.toml").read_text())
scikit_build = pyproject["tool"]["scikit-build"]
groups = {
    "build": [
        *pyproject["build-system"]["requires"],
        "cmake" + scikit_build["cmake"]["version"],
        "ninja" + scikit_build["ninja"]["version"],
        *pyproject["project"]["dependencies"],
    ],
    "test": pyproject["project"]["optional-dependencies"]["test"],
}
if len(sys.argv) != 2 or sys.argv[1] not in groups:
    sys.exit(f"usage: requirements.py {{{','.join(groups)}}}")
sys.stdout.write("".join(f"{requirement}\n" for requirement in groups[sys.argv[1]]))
