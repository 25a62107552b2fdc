import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import tarnex

# Temporary folders (fresh environments, built wheels) go
# under the checkout's build/, not the system's temporary folder; pytest keeps
# only those of failed tests (tmp_path_retention_policy in pyproject.toml).
TEMPORARY_ROOT = Path(__file__).resolve().parents[2] / "build" / "tmp"
if "PYTEST_DEBUG_TEMPROOT" not in os.environ:
    TEMPORARY_ROOT.mkdir(parents=True, exist_ok=True)
    os.environ["PYTEST_DEBUG_TEMPROOT"] = str(TEMPORARY_ROOT)


@pytest.fixture(autouse=True)
def recording_restored():
    """The recording switch is process-wide; a test that turns it off must not leak that."""
    yield
    tarnex.Evaluator().set_grad_enabled(True)


@pytest.fixture
def grid():
    """3 x 4 tensor holding 0, 1, ..., 11 row by row."""
    return tarnex.Tensor([[4.0 * r + c for c in range(4)] for r in range(3)])


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


# How much of each stream a failed child's report shows: its last words are the ones that explain.
CHILD_OUTPUT_TAIL = 3000


def child_report(what: str, stdout: str | bytes | None, stderr: str | bytes | None) -> str:
    def tail(stream):
        # A timeout hands over the raw bytes read so far.
        text = stream.decode("utf-8", "surrogateescape") if isinstance(stream, bytes) else stream or ""
        return text[-CHILD_OUTPUT_TAIL:]

    return f"{what}\nstdout:\n{tail(stdout)}\nstderr:\n{tail(stderr)}"


class ChildPython:
    """Starts this interpreter afresh, for work that could crash or hang the test run."""

    def __init__(self):
        self.started: list[subprocess.Popen] = []

    def run(self, *arguments, timeout: float, check: bool = True, stdin: str | None = None,
            merge_stderr: bool = False, label: str = "child interpreter",
            **options) -> subprocess.CompletedProcess[str]:
        """Runs `python ARGUMENTS...` to its end and returns what it wrote. With check, the test
        fails unless it exits with 0; a child still running at the timeout fails it in any case.
        Either failure names the child by its label and shows the tail of both streams. Options
        (env, cwd, preexec_fn) go to subprocess.run."""
        # Read as UTF-8 with stray bytes kept as lone surrogates, so that such a byte shows in a
        # failure report instead of hiding it, and input can carry bytes that are not UTF-8.
        streams = dict(encoding="utf-8", errors="surrogateescape", input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE)
        try:
            child = subprocess.run([sys.executable, *map(str, arguments)], timeout=timeout, **streams, **options)
        except subprocess.TimeoutExpired as expired:
            pytest.fail(child_report(f"{label}: still running after {timeout} s", expired.stdout,
                                     expired.stderr))
        if check:
            assert child.returncode == 0, child_report(f"{label}: ended with {child.returncode}",
                                                       child.stdout, child.stderr)
        return child

    def start(self, *arguments, **options) -> subprocess.Popen:
        """Starts `python ARGUMENTS...` for a test that talks to it while it runs; one still
        running when the test ends is killed then."""
        process = subprocess.Popen([sys.executable, *map(str, arguments)], **options)
        self.started.append(process)
        return process

    def kill_leftovers(self):
        for process in self.started:
            with process:  # closes its pipes and reaps it
                process.kill()


@pytest.fixture
def child_python():
    children = ChildPython()
    yield children
    children.kill_leftovers()


HEARTBEAT_SECONDS = 8
TERMINAL = pytest.StashKey[int]()


def pytest_configure(config):
    # The terminal as it is now, between tests; during a test the output
    # capture has pointed descriptor 1 elsewhere.
    config.stash[TERMINAL] = os.dup(1)


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item):
    """A line every 8 s while one test runs, fixtures included, so that a long
    test (a build, many child processes) never looks hung."""
    done = threading.Event()

    def beat():
        started = time.monotonic()
        first = True
        while not done.wait(HEARTBEAT_SECONDS):
            # The first line ends the one that names the test and waits for its result.
            line = f"{'\n' if first else ''}  ... {item.nodeid} still running ({time.monotonic() - started:.0f} s)\n"
            os.write(item.config.stash[TERMINAL], line.encode())
            first = False

    thread = threading.Thread(target=beat, daemon=True)
    thread.start()
    try:
        return (yield)
    finally:
        done.set()
        thread.join()
