"""Interpreter exit while daemon threads are inside tarnex calls that give the
interpreter lock away (NumPy's casts and operators, conversion code, releases
that run __del__). Python 3.13 ends such a thread with pthread_exit when it
asks for the lock back; none of this may crash the exit. Every exit runs in a
child process under a timeout, many times, since the crash depends on timing."""

import os
import subprocess
import sys

import pytest

PRELUDE = """
import sys, threading, time
import numpy as np
from tarnex import Evaluator, Tensor

class Slow:
    def __float__(self):
        time.sleep(0)
        return 1.0
    def __index__(self):
        time.sleep(0)
        return 0

class SlowRelease:
    def __del__(self):
        time.sleep(0)

x = np.random.default_rng(1).random((300, 400))
big = Tensor(np.ones((512, 512)))
slow = Slow()

def forever(step):
    def loop():
        while True:
            step()
    return loop

def start(step, count=4):
    for _ in range(count):
        threading.Thread(target=forever(step), daemon=True).start()
"""

# One loop body per way a call can give the lock away.
BUSY_THREADS = {
    "transposed array cast": "start(lambda: Tensor(x.T))",
    "element __float__": "start(lambda: Tensor([[slow, slow], [slow, slow]]))",
    "array overload cast": "start(lambda: Tensor(np.asmatrix(x.astype(np.float32))))",
    "scalar product __float__": "start(lambda: big * slow)",
    "index __index__": "start(lambda: big[slow])",
    "evaluate with arrays": "start(lambda: Evaluator().evaluate('+', x, x))",
    "evaluator release runs __del__": (
        "ev = Evaluator()\n"
        "def churn():\n"
        "    local = Evaluator()\n"
        "    local.assign_variable('v', SlowRelease())\n"
        "    local.assign_variable('v', SlowRelease())\n"
        "start(churn)"
    ),
    "grad of a large tensor": "start(lambda: big.grad)",
    "sys.exit with large operations": "start(lambda: (big * big + big).sum().backward())",
}

# Fifty exits for each case the crash was first seen in, twenty for the rest;
# before the mend every failing case crashed in nearly all of its exits.
FIRST_SEEN = {"transposed array cast", "element __float__", "sys.exit with large operations"}

# The child imports once and forks a fresh process for every exit, which
# starts the threads and exits through the interpreter's finalization.
EXIT_LOOP = """
import os
statuses = []
for _ in range({exits}):
    pid = os.fork()
    if pid == 0:
{body}
        time.sleep(0.03)
        sys.exit(0)
    statuses.append(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
failed = [status for status in statuses if status != 0]
print(len(failed), failed[:5])
"""


def failed_exits(body, exits):
    indented = "\n".join("        " + line for line in body.splitlines())
    code = PRELUDE + EXIT_LOOP.format(exits=exits, body=indented)
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The interpreter leaks the start-up records of daemon threads still running at exit, and
        # a forked child its parent's threading lock: under the sanitizer job only memory errors
        # are this test's concern.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300, env=env)
    assert result.returncode == 0, result.stderr[-2000:]
    return result.stdout


@pytest.mark.parametrize("case", BUSY_THREADS)
def test_exit_with_threads_busy_in_tarnex_is_clean(case):
    exits = 50 if case in FIRST_SEEN else 20
    assert failed_exits(BUSY_THREADS[case], exits) == "0 []\n"
