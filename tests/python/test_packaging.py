"""tarnex installs as users and maintainers install it, each time into a fresh
virtual environment and used from outside the source tree:

- the wheel of the development build (`pip wheel .` without isolation);
- the README's `pip install .` from the tree into another environment, which
  must leave the development build in build/dev as it was;
- the release, built once by scripts/build_portable_wheel.sh (into
  build/portable, shared with scripts/test_portable.sh): the source
  archive, a wheel that pip builds from that archive in its isolated
  environment (every build dependency from the package index, the system's
  Eigen hidden from CMake) with zig's compiler for glibc 2.28, and that wheel
  repaired to manylinux_2_28. Every check of the release uses those files."""

import json
import os
import re
import subprocess
import sys
import tarfile
import venv
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
DEVELOPMENT_PAGE = (ROOT / "docs" / "development.md").read_text()
README = (ROOT / "README.md").read_text()
BUILD_TIMEOUT = 1800  # seconds: an isolated build on a loaded two-core machine
RUN_TIMEOUT = 300

# Runs inside the fresh environment, from a directory outside the source tree.
USE_INSTALLED = """
import json, pathlib, importlib.metadata as metadata
import numpy as np
import tarnex
values = np.arange(90_000.0).reshape(300, 300) / 90_000
a = tarnex.Tensor(values)
loss = a.matmul(a)[::2, 1:].sum()          # a product over the helper threads, a slice for the parallel gather
loss.backward()
picked = np.zeros((300, 300)); picked[::2, 1:] = 1
expected_grad = picked @ values.T + values.T @ picked
module = pathlib.Path(tarnex.__file__)
meta = metadata.metadata("tarnex")
print(json.dumps({
    "module": str(module),
    "stub": (module.parent / "tarnex-stubs" / "__init__.pyi").is_file(),
    "value_error": abs(float(np.asarray(loss)[0, 0]) - (values @ values)[::2, 1:].sum()),
    "grad_error": float(np.abs(a.grad - expected_grad).max()),
    "license": meta["License-Expression"],
    "requires_python": meta["Requires-Python"],
    "requires": metadata.requires("tarnex"),
}))
"""

# The helper threads and the block cache in use from several
# threads at once, then in a child forked while they exist.
THREADS_AND_FORK = """
import os, threading
import numpy as np
from tarnex import Tensor

a = Tensor(np.arange(90_000.0).reshape(300, 300) / 90_000)
b = Tensor(np.ones((600, 600)))

def work():
    product = a.matmul(a)
    product.sum().backward()
    return float(np.asarray(product)[0, 0]) + np.asarray(b[::1, ::-1]).sum() + np.asarray(b * b + b * 0.5).sum()

expected = work()
results = []
threads = [threading.Thread(target=lambda: results.extend(work() for _ in range(20))) for _ in range(4)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
assert results == [expected] * 80, results
pid = os.fork()
if pid == 0:
    os._exit(0 if work() == expected else 3)
_, status = os.waitpid(pid, 0)
assert os.waitstatus_to_exitcode(status) == 0, status
print("ok")
"""

# PyTorch and others load libstdc++ for every later library (RTLD_GLOBAL). The
# release's module carries libc++ and must still call its own operator new and
# delete: libstdc++'s std::bad_alloc is a type that libc++ code cannot catch.
BESIDE_GLOBAL_LIBSTDCXX = """
import ctypes, ctypes.util, os
ctypes.CDLL(ctypes.util.find_library("stdc++"), mode=os.RTLD_GLOBAL)
import numpy as np
import tarnex
t = tarnex.Tensor(np.ones((300, 300)))
t.matmul(t).sum().backward()
"""


def run(*command: str | Path, cwd: Path, env: dict | None = None, timeout: int = BUILD_TIMEOUT) -> str:
    """The command's standard output, with its errors folded in."""
    result = subprocess.run([str(part) for part in command], cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, timeout=timeout, env=env)
    assert result.returncode == 0, result.stdout[-6000:]
    return result.stdout


def fresh_environment(path: Path) -> Path:
    venv.create(path)
    return path / "bin" / "python"


def install_into_fresh_environment(wheel: Path, path: Path) -> Path:
    python = fresh_environment(path)
    run(sys.executable, "-m", "pip", "--python", python, "install", "-q", wheel, cwd=path)
    return python


def check_installed(python: Path, cwd: Path) -> None:
    environment = python.parents[1]
    report = json.loads(run(python, "-I", "-c", USE_INSTALLED, cwd=cwd, timeout=RUN_TIMEOUT).splitlines()[-1])
    assert Path(report["module"]).is_relative_to(environment)
    assert report["stub"]
    assert report["value_error"] < 1e-6
    assert report["grad_error"] < 1e-9
    assert report["license"] == "MIT"
    assert report["requires_python"] == "<3.14,>=3.13"
    run_time = {re.split("[<>=!~; ]", r)[0] for r in report["requires"] if "extra ==" not in r}
    assert run_time == {"numpy"}


def test_development_wheel_works_in_a_fresh_environment(tmp_path):
    # Without build isolation the build reuses this environment's tools and build tree.
    run(sys.executable, "-m", "pip", "wheel", ".", "--no-build-isolation", "--no-deps", "-q", "-w", tmp_path,
        "--config-settings", "build-dir=build/dev", cwd=ROOT)
    (wheel,) = tmp_path.glob("tarnex-*.whl")
    check_installed(install_into_fresh_environment(wheel, tmp_path / "fresh"), tmp_path)


def snapshot(folder: Path) -> dict[str, tuple[int, int]]:
    return {str(path.relative_to(folder)): (path.stat().st_mtime_ns, path.stat().st_size)
            for path in folder.rglob("*") if path.is_file()}


@pytest.mark.slow
def test_pip_install_into_another_environment_leaves_the_development_build_alone(tmp_path):
    # The README's command, from the tree: an isolated build for another Python. Once it
    # configured build/dev for that Python, with a pybind11 that pip then deleted.
    development_build = ROOT / "build" / "dev"
    before = snapshot(development_build)
    assert "CMakeCache.txt" in before
    python = fresh_environment(tmp_path / "other")
    run(sys.executable, "-m", "pip", "--python", python, "install", "-q", ".", cwd=ROOT)
    assert snapshot(development_build) == before
    check_installed(python, tmp_path)


@pytest.fixture(scope="module")
def release(pytestconfig):
    """build/portable, which scripts/build_portable_wheel.sh fills: the source
    archive, the log of pip's build of the wheel, and repaired/ with the
    release wheel. The script builds only when the folder does not yet hold the
    release of these sources, so that .ci/run and scripts/test_portable.sh
    share one build with these tests."""
    out = ROOT / "build" / "portable"
    # The build takes minutes: its progress lines go straight to the terminal.
    capture = pytestconfig.pluginmanager.getplugin("capturemanager")
    with capture.global_and_fixture_disabled():
        print()
        subprocess.run(["bash", ROOT / "scripts" / "build_portable_wheel.sh", out], check=True, timeout=BUILD_TIMEOUT)
    return out


@pytest.fixture(scope="module")
def release_wheel(release):
    (wheel,) = (release / "repaired").glob("tarnex-*.whl")
    return wheel


@pytest.fixture(scope="module")
def audit_report(release_wheel):
    """auditwheel's report on the release wheel (`show --json`)."""
    return json.loads(run(sys.executable, "-m", "auditwheel", "show", "--json", release_wheel, cwd=ROOT))


@pytest.fixture(scope="module")
def release_installed(release_wheel, tmp_path_factory):
    """The fresh environment the release wheel is installed into, and a folder outside the tree."""
    outside = tmp_path_factory.mktemp("outside")
    return install_into_fresh_environment(release_wheel, outside / "fresh"), outside


@pytest.mark.slow
def test_source_archive_holds_the_sources_and_no_environment(release):
    (sdist,) = release.glob("tarnex-*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for needed in ["pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE", "core/tensor.h",
                   "eval/evaluator.h", "python/module.cpp", "python/tarnex-stubs/__init__.pyi"]:
        assert needed in names
    for unwanted in [".venv", ".venv-bench", "build", "dist", ".git"]:
        assert not any(name == unwanted or name.startswith(unwanted + "/") for name in names), unwanted


@pytest.mark.slow
def test_pip_builds_the_archive_with_eigen_from_the_package_index_and_zig(release):
    log = (release / "wheel.log").read_text()
    # pip built in its isolated environment; CMakeLists.txt reports where it found Eigen.
    (eigen_line,) = [line for line in log.splitlines() if "-- Eigen " in line and " from " in line]
    assert "cmeel.prefix" in eigen_line
    assert "pip-build-env-" in eigen_line
    assert "The CXX compiler identification is Clang" in log


@pytest.mark.slow
def test_release_wheel_is_manylinux_2_28_without_a_newer_symbol_or_libstdcxx(release_wheel, audit_report):
    assert release_wheel.name.endswith("-cp313-cp313-manylinux_2_28_x86_64.whl")
    with zipfile.ZipFile(release_wheel) as wheel:
        # Nothing bundled: the C++ runtime is inside the module.
        assert not [name for name in wheel.namelist() if name.startswith("tarnex.libs/")]
    report = audit_report
    glibc = re.fullmatch(r"manylinux_2_(\d+)_x86_64", report["sym_tag"])
    assert glibc and int(glibc[1]) <= 28, report["sym_tag"]
    assert not report["external_libs"]
    versioned = report["versioned_symbols"]
    assert not [library for library in versioned if library.startswith("libstdc++")], versioned
    # The system's unwinder, the one glibc ends threads with (GCC_3.0 symbols only).
    assert set(versioned.pop("libgcc_s.so.1")) == {"GCC_3.0"}, versioned
    for versions in versioned.values():
        for version in versions:
            number = re.fullmatch(r"GLIBC_2\.(\d+)(?:\.\d+)?", version)
            assert number and int(number[1]) <= 28, version


@pytest.mark.slow
def test_the_docs_state_the_release_as_it_is_built(release_wheel, audit_report):
    # Every wheel file the README and the development page name, the size and auditwheel's verdict they give.
    assert set(re.findall(r"tarnex-[\w.-]+\.whl", README + DEVELOPMENT_PAGE)) == {release_wheel.name}
    stated_kib = int(re.search(r"The wheel is about (\d+) KiB", DEVELOPMENT_PAGE)[1])
    assert abs(release_wheel.stat().st_size / 1024 - stated_kib) <= 0.02 * stated_kib, release_wheel.stat().st_size
    stated_tag = re.search(r'constrains the\s+platform tag to "([^"]+)"', DEVELOPMENT_PAGE)[1]
    assert audit_report["sym_tag"] == stated_tag


@pytest.mark.slow
def test_release_wheel_works_in_a_fresh_environment(release_installed):
    python, outside = release_installed
    check_installed(python, outside)


@pytest.mark.slow
def test_release_module_under_threads_and_fork(release_installed):
    python, outside = release_installed
    # Python warns of any fork in a process with threads; here that is the point.
    output = run(python, "-I", "-W", "ignore::DeprecationWarning", "-c", THREADS_AND_FORK, cwd=outside,
                 timeout=RUN_TIMEOUT)
    assert output.split() == ["ok"], output


@pytest.mark.slow
def test_release_module_keeps_its_own_cxx_runtime_beside_a_global_libstdcxx(release_installed, tmp_path):
    python, _ = release_installed
    env = {**os.environ, "LD_DEBUG": "bindings", "LD_DEBUG_OUTPUT": str(tmp_path / "bindings")}
    run(python, "-I", "-c", BESIDE_GLOBAL_LIBSTDCXX, cwd=tmp_path, env=env, timeout=RUN_TIMEOUT)
    # The loader's record of every symbol binding: none from the module into libstdc++.
    bindings = [line.split(" to ") for path in tmp_path.glob("bindings.*") for line in path.read_text().splitlines()
                if " to " in line]
    from_module = [target for source, target in bindings if "tarnex.cpython" in source]
    assert from_module
    assert not [target for target in from_module if "libstdc++" in target]
