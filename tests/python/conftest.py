import os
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
