import numpy as np
import pytest

import tarnex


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
