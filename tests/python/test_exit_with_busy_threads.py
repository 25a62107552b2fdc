"""Interpreter exit while daemon threads are inside tarnex calls that give the
interpreter lock away (NumPy's casts and operators, loading NumPy, conversion
code, releases that run __del__). Python 3.13 ends such a thread with
pthread_exit when it asks for the lock back; none of this may crash the exit,
and no thread may wait on tarnex while the program still needs it (atexit
callbacks that stop and join workers). Every exit runs in a child process
under a timeout, many times, since the crash depends on timing."""

import os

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

# Releases of references that tarnex itself holds, each of which runs a
# __del__ that gives the lock away.
RELEASE_PRELUDE = """
class Dropped:
    def __float__(self):
        return 1.0
    def __del__(self):
        time.sleep(0)

class LeavesItsRow(Dropped):
    def __init__(self, row):
        self.row = row
    def __float__(self):
        self.row.remove(self)
        self.row.append(1.0)
        return 1.0

class Owner(bytearray):
    def __del__(self):
        time.sleep(0)

class ArrayLike:
    # Already float64 and C-ordered, so the converted argument is this very array.
    def __array__(self, dtype=None, copy=None):
        return np.frombuffer(Owner(72), dtype=np.float64).reshape(3, 3)

def leaves_its_row():
    row = [0.0, 2.0]
    row[0] = LeavesItsRow(row)
    try:
        Tensor([row])
    except RuntimeError:
        pass

def refused(make):
    try:
        make()
    except TypeError:
        pass
"""

RELEASES = {
    "rows from a generator": "start(lambda: Tensor(row for row in [[Dropped(), Dropped()], [Dropped(), 1.0]]))",
    "rows from a generator, second not a row": "start(lambda: refused(lambda: Tensor(r for r in [[Dropped()], Dropped()])))",
    "array from __array__ whose owner has __del__": "start(lambda: Tensor(ArrayLike()))",
    "element that leaves its own row": "start(leaves_its_row)",
}

# The child imports once and forks a fresh process for every exit, which
# starts the threads and exits through the interpreter's finalization with
# status 3, which must come back unchanged. Two exits run at a time: most of
# an exit is waiting, and the suite's time is mostly these exits.
EXIT_LOOP = """
import os
statuses, running = [], set()

def reap():
    pid, status = os.wait()
    running.discard(pid)
    statuses.append(os.waitstatus_to_exitcode(status))

for _ in range({exits}):
    if len(running) == 2:
        reap()
    pid = os.fork()
    if pid == 0:
{body}
        time.sleep({linger})
        sys.exit(3)
    running.add(pid)
while running:
    reap()
failed = [status for status in statuses if status != 3]
print(len(failed), failed[:5])
"""


def failed_exits(child_python, body, exits, prelude=PRELUDE, linger=0.03):
    indented = "\n".join("        " + line for line in body.splitlines())
    code = prelude + EXIT_LOOP.format(exits=exits, body=indented, linger=linger)
    env = dict(os.environ)
    if "ASAN_OPTIONS" in env:
        # The interpreter leaks the start-up records of daemon threads still running at exit, and
        # a forked child its parent's threading lock: under the sanitizer job only memory errors
        # are this test's concern.
        env["ASAN_OPTIONS"] += ":detect_leaks=0"
    return child_python.run("-c", code, timeout=300, env=env).stdout


@pytest.mark.parametrize("case", BUSY_THREADS)
def test_exit_with_threads_busy_in_tarnex_is_clean(child_python, case):
    exits = 50 if case in FIRST_SEEN else 20
    assert failed_exits(child_python, BUSY_THREADS[case], exits) == "0 []\n"


@pytest.mark.parametrize("case", RELEASES)
def test_exit_while_tarnex_releases_references_is_clean(child_python, case):
    assert failed_exits(child_python, RELEASES[case], 30, prelude=PRELUDE + RELEASE_PRELUDE) == "0 []\n"


# A program that never imports NumPy: tarnex loads it on first use, which
# gives the lock away; and a conversion far longer than any exit may wait for.
WITHOUT_NUMPY = """
import sys, threading, time
from tarnex import Tensor

t = Tensor([[1.0, 2.0]])

class Slow:
    def __float__(self):
        time.sleep(5)
        return 1.0

def start(step):
    def loop():
        while True:
            step()
    threading.Thread(target=loop, daemon=True).start()
"""

NUMPY_LOADS = {
    "first grad loads NumPy": "start(lambda: t.grad)",
    "first array cast loads NumPy": "start(lambda: Tensor(memoryview(b'abcdefgh').cast('B', (2, 4))))",
    "conversion of five seconds": "start(lambda: Tensor([[Slow()]]))",
}


@pytest.mark.parametrize("case", NUMPY_LOADS)
def test_exit_while_a_thread_loads_numpy_or_converts_slowly_is_clean(child_python, case):
    assert failed_exits(child_python, NUMPY_LOADS[case], 30, prelude=WITHOUT_NUMPY, linger=0.05) == "0 []\n"


# atexit callbacks run last-registered first, so these, registered before
# tarnex is imported, run after anything tarnex could register at import.
# Each must find tarnex still working for the threads it waits on.
LAZY_IMPORT = """
import atexit, os, sys, threading, time
import numpy as np
"""

SHUTDOWN_CALLBACKS = {
    "stop flag, then join the worker": (
        "stop = threading.Event()\n"
        "def work():\n"
        "    from tarnex import Tensor\n"
        "    while not stop.is_set():\n"
        "        Tensor([[np.float32(1), 2.0]])\n"
        "worker = threading.Thread(target=work, daemon=True)\n"
        "atexit.register(lambda: (stop.set(), worker.join()))\n"
        "worker.start()"
    ),
    "take the lock the worker converts under": (
        "lock = threading.Lock()\n"
        "def work():\n"
        "    from tarnex import Tensor\n"
        "    while True:\n"
        "        with lock:\n"
        "            Tensor([[np.float32(1), 2.0]])\n"
        "def take_lock():\n"
        "    with lock:\n"
        "        pass\n"
        "atexit.register(take_lock)\n"
        "threading.Thread(target=work, daemon=True).start()"
    ),
    "start a converting thread and join it": (
        "def convert_in_thread():\n"
        "    from tarnex import Tensor\n"
        "    done = []\n"
        "    thread = threading.Thread(target=lambda: done.append(float(Tensor([[np.float32(2)]]))))\n"
        "    thread.start()\n"
        "    thread.join()\n"
        "    assert done == [2.0], done\n"
        "atexit.register(convert_in_thread)\n"
        "import tarnex"
    ),
    "fork a converting child": (
        "def fork_child():\n"
        "    from tarnex import Tensor\n"
        "    pid = os.fork()\n"
        "    if pid == 0:\n"
        "        os._exit(int(float(Tensor([[np.float32(3)]]))))\n"
        "    assert os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) == 3\n"
        "atexit.register(fork_child)\n"
        "import tarnex"
    ),
}


@pytest.mark.parametrize("case", SHUTDOWN_CALLBACKS)
def test_atexit_callbacks_registered_before_import_still_reach_tarnex(child_python, case):
    assert failed_exits(child_python, SHUTDOWN_CALLBACKS[case], 30, prelude=LAZY_IMPORT, linger=0.02) == "0 []\n"


def test_child_forked_by_a_daemon_thread_during_exit_converts(child_python):
    # The daemon thread forks while the main thread is exiting; the child is a
    # process of its own, not exiting, and must convert and finish.
    code = LAZY_IMPORT + """
read, write = os.pipe()
exiting, forked = threading.Event(), threading.Event()
class ForksDuringExit:
    def __float__(self):
        exiting.wait()
        if os.fork() == 0:
            os.write(write, str(float(Tensor([[np.float32(4)]]))).encode())
            os._exit(0)
        forked.set()
        return 1.0
def wait_for_child():
    exiting.set()
    forked.wait(30)
    os.close(write)
    print(os.read(read, 100).decode())
atexit.register(wait_for_child)
from tarnex import Tensor
threading.Thread(target=lambda: Tensor([[ForksDuringExit()]]), daemon=True).start()
"""
    assert child_python.run("-c", code, timeout=60).stdout == "4.0\n"


def test_tensor_built_in_a_del_during_teardown(child_python):
    # Collected during the interpreter's teardown, when nothing can be imported
    # any more: conversions that need no NumPy still work, the others fail clearly.
    # NumPy has left sys.modules by then, so an array tarnex never met before is
    # read as any other buffer of doubles.
    code = """
import numpy as np
from tarnex import Tensor
t = Tensor([[1.0]])
class Late:
    def __del__(self):
        for make in (lambda: Tensor([[np.float32(2)]]), lambda: Tensor(np.ones((2, 2))), lambda: t.grad):
            try:
                print(repr(make()).split()[0])
            except Exception as error:
                print(type(error).__name__, error)
late = Late()
late.cycle = late
"""
    result = child_python.run("-c", code, timeout=60)
    refused = "PythonFinalizationError NumPy cannot be loaded while the interpreter shuts down; this call needs it."
    assert result.stdout.splitlines() == ["Tensor(", "Tensor(", refused], result.stderr
