"""Memory and references: repeated work stays flat, evaluator values and buffer
views hold exactly the references they should, for exactly as long as they should.

Releases are checked with the cycle collector switched off, so that a value
freed only by a collection (a reference miscounted somewhere) does not pass.
"""

import gc
import os
import sys
import textwrap
import weakref

import numpy as np
import pytest

from tarnex import Evaluator, Tensor

CYCLES = 100_000
# Generous: the loop allocates nothing that should survive it.
RSS_GROWTH_BOUND_MIB = 16
# AddressSanitizer keeps freed blocks in quarantine, so there resident memory
# measures the sanitizer; its leak checker covers the same ground instead.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


# What tarnex keeps of released large blocks for reuse, at most (docs/threads-and-memory.md).
BLOCK_CACHE_CEILING_MIB = 64


class Box:
    """A value that can be watched for release."""


@pytest.fixture
def no_cycle_collection():
    gc.collect()
    gc.disable()
    yield
    gc.enable()


def resident_mib():
    with open("/proc/self/statm") as statm:
        resident_pages = int(statm.read().split()[1])
    return resident_pages * os.sysconf("SC_PAGE_SIZE") / 2**20


def one_cycle(evaluator, values):
    a = Tensor(values)
    b = Tensor(np.asarray(values))
    c = evaluator.evaluate("*", a, b) + a.matmul(b) * 0.5 - b / a
    total = (c[0] + c[1:, ::-1][0]).sum()
    total.backward()
    memoryview(a).release()
    return a.grad, repr(c), c[0, 1], evaluator.evaluate("+", 2, 3)


@pytest.mark.skipif(UNDER_ASAN, reason="resident memory under AddressSanitizer measures its quarantine")
def test_create_compute_backward_drop_cycles_stay_flat_in_resident_memory():
    evaluator = Evaluator()
    values = [[1.0, 2.0], [3.0, 4.0]]
    for _ in range(2_000):  # warm-up: allocator pools, NumPy's first use
        one_cycle(evaluator, values)
    before = resident_mib()
    for _ in range(CYCLES):
        one_cycle(evaluator, values)
    after = resident_mib()
    print(f"resident memory: {before:.1f} MiB before, {after:.1f} MiB after {CYCLES} cycles")
    assert after - before < RSS_GROWTH_BOUND_MIB


# Each block is larger than glibc's largest mmap threshold (32 MiB), so glibc
# hands it back to the kernel as soon as it is freed: whatever stays resident
# after the burst is what tarnex kept.
BURST_OF_LARGE_RESULTS = textwrap.dedent(
    """
    import numpy as np
    from tarnex import Tensor

    def resident_mib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * {page} / 2**20

    a = Tensor(np.full((1500, 3000), 1.5))
    b = Tensor(np.full((1500, 3000), 2.0))
    before = resident_mib()
    burst = [a + b for _ in range(4)] + [a * b for _ in range(4)]
    del burst
    print(before, resident_mib())
    """
)


@pytest.mark.skipif(UNDER_ASAN, reason="resident memory under AddressSanitizer measures its quarantine")
def test_dropping_a_burst_of_large_results_keeps_resident_memory_under_the_cache_ceiling(child_python):
    script = BURST_OF_LARGE_RESULTS.format(page=os.sysconf("SC_PAGE_SIZE"))
    run = child_python.run("-c", script, timeout=120)
    before, after = map(float, run.stdout.split())
    print(f"resident memory: {before:.1f} MiB before the burst of 550 MiB, {after:.1f} MiB after it")
    assert after - before <= BLOCK_CACHE_CEILING_MIB


# Eight threads each make and drop results of about a megabyte, keeping the
# newest few. Once a freed block of that size has raised glibc's mmap
# threshold, such blocks come from the allocator's heaps, where a freed one
# stays resident; NumPy run through the same pattern shows what the allocator
# keeps on its own.
THREADED_BURST = textwrap.dedent(
    """
    import threading
    import numpy as np
    from tarnex import Tensor

    make = {make}

    def resident_mib():
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * {page} / 2**20

    shared_arrays = [np.full((side, side), 0.5) for side in {sides}]

    def make_and_drop(seed):
        arrays = [np.full((side, side), seed) for side in {sides}] if {own_arrays} else shared_arrays
        held = []
        for i in range(100):
            x = make(arrays[i % len(arrays)])
            held.append({result})
            del held[:-4]

    before = resident_mib()
    for _ in range(2):
        threads = [threading.Thread(target=make_and_drop, args=(k,)) for k in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    print(before, resident_mib())
    """
)


@pytest.mark.skipif(UNDER_ASAN, reason="resident memory under AddressSanitizer measures its quarantine")
@pytest.mark.parametrize(
    "sides, own_arrays, result",
    [
        # 1 MiB blocks, half of them converted from each thread's own arrays.
        ((362,), True, "x + make(arrays[0])"),
        # 256 KiB to 4 MiB (huge-page advice), a different size each time. The
        # arrays are made before the threads: freed in heaps that tarnex's
        # blocks have grown, arrays of 5 MiB a thread would stay resident
        # there, which only blocks outside the allocator's heaps avoid.
        ((181, 362, 724), False, "x * x - x"),
    ],
    ids=["conversions", "mixed-sizes"],
)
def test_threads_dropping_results_keep_at_most_numpys_memory_plus_the_cache_ceiling(
    child_python, sides, own_arrays, result
):
    retained = {}
    for library, make in [("numpy", "np.array"), ("tarnex", "Tensor")]:
        script = THREADED_BURST.format(
            make=make, sides=sides, own_arrays=own_arrays, result=result, page=os.sysconf("SC_PAGE_SIZE")
        )
        run = child_python.run("-c", script, timeout=180)
        before, after = map(float, run.stdout.split())
        retained[library] = after - before
    print(f"retained after eight threads' bursts: tarnex {retained['tarnex']:.1f} MiB, NumPy {retained['numpy']:.1f} MiB")
    assert retained["tarnex"] <= retained["numpy"] + BLOCK_CACHE_CEILING_MIB


@pytest.mark.parametrize(
    "ours, numpy_form",
    [
        (lambda a, b: a + b, lambda x, y: x + y),
        (lambda a, b: a - b, lambda x, y: x - y),
        (lambda a, b: a * b, lambda x, y: x * y),
        (lambda a, b: a / b, lambda x, y: x / y),
        (lambda a, b: a * 0.5, lambda x, y: x * 0.5),
        (lambda a, b: a.matmul(b), lambda x, y: x @ y),
        (lambda a, b: a[1:, ::2], lambda x, y: x[1:, ::2]),
    ],
    ids=["add", "sub", "mul", "div", "scalar", "matmul", "slice"],
)
def test_results_on_reused_blocks_are_exact_and_start_with_zero_gradients(rng, ours, numpy_form):
    x, y = rng.standard_normal((2, 256, 256))
    expected = np.array(ours(Tensor(x), Tensor(y)))
    # The product may round differently from NumPy's, by up to its terms' size times the rounding unit.
    terms = np.abs(numpy_form(np.abs(x), np.abs(y))).max()
    np.testing.assert_allclose(expected, numpy_form(x, y), rtol=1e-12, atol=1e-13 * terms)
    for _ in range(3):  # later rounds take the blocks earlier ones released, their gradients dirty
        a, b = Tensor(x), Tensor(y)
        result = ours(a, b)
        np.testing.assert_array_equal(np.asarray(result), expected)
        np.testing.assert_array_equal(result.grad, np.zeros_like(expected))
        np.testing.assert_array_equal(a.grad, np.zeros_like(x))
        result.sum().backward()
        del a, b, result


@pytest.mark.parametrize(
    "value",
    [Box(), Tensor([[1.0, 2.0]]), np.ones((2, 2)), "".join(["te", "xt"]), 12345678901, [1, 2]],
    ids=["object", "tensor", "array", "str", "int", "list"],
)
def test_a_stored_value_holds_exactly_one_reference(value):
    evaluator = Evaluator()
    before = sys.getrefcount(value)
    evaluator.assign_variable("x", value)
    assert sys.getrefcount(value) == before + 1
    for _ in range(1_000):
        assert evaluator.get_variable("x") is value
        evaluator.assign_variable("x", value)
    assert sys.getrefcount(value) == before + 1
    evaluator.assign_variable("x", None)
    assert sys.getrefcount(value) == before


@pytest.mark.parametrize(
    "drop",
    [
        lambda evaluator: evaluator.assign_variable("x", 0),
        lambda evaluator: evaluator.exit_scope(),
    ],
    ids=["overwritten", "scope-exited"],
)
def test_values_are_released_at_once_without_the_cycle_collector(no_cycle_collection, drop):
    evaluator = Evaluator()
    evaluator.enter_scope()
    value = Box()
    watcher = weakref.ref(value)
    evaluator.assign_variable("x", value)
    del value
    gc.collect()  # a binding the collector cannot see would let it free the value here
    assert watcher() is not None
    drop(evaluator)
    assert watcher() is None


def test_evaluator_destruction_releases_every_scope_at_once(no_cycle_collection):
    evaluator = Evaluator()
    watchers = []
    for depth in range(3):
        value = Box()
        watchers.append(weakref.ref(value))
        evaluator.assign_variable(f"x{depth}", value)
        evaluator.enter_scope()
    del value, evaluator
    assert [watcher() for watcher in watchers] == [None, None, None]


@pytest.mark.parametrize(
    "symbol, a, b",
    [
        ("+", Tensor([[1.0]]), Tensor([[2.0]])),
        ("*", 2.5, Tensor([[2.0]])),
        ("+", np.ones((2, 2)), 1),
        ("-", 1, np.ones((2, 2))),
        ("+", "ab", "cd"),
        ("/", 7, 2),
        ("%", Box(), Box()),
    ],
)
def test_evaluate_leaves_the_reference_counts_of_its_operands_unchanged(symbol, a, b):
    evaluator = Evaluator()
    evaluator.set_grad_enabled(False)  # recorded results would keep tensor operands alive on purpose
    counts = sys.getrefcount(a), sys.getrefcount(b)
    for _ in range(1_000):
        try:
            evaluator.evaluate(symbol, a, b)
        except RuntimeError:
            pass
    assert (sys.getrefcount(a), sys.getrefcount(b)) == counts


@pytest.mark.parametrize("make_view", [memoryview, np.asarray], ids=["memoryview", "asarray"])
def test_a_buffer_view_keeps_its_tensor_alive(no_cycle_collection, make_view):
    tensor = Tensor([[1.0, 2.0], [3.0, 4.0]]) * 2.0
    watcher = weakref.ref(tensor)
    view = make_view(tensor)
    del tensor
    assert watcher() is not None
    for _ in range(100):  # churn the allocator: freed storage would be reused
        Tensor([[9.0, 9.0], [9.0, 9.0]]) * 1.0
    np.testing.assert_array_equal(np.asarray(view), [[2.0, 4.0], [6.0, 8.0]])
    del view
    assert watcher() is None


def test_reading_grad_and_repr_hold_no_reference_to_the_tensor():
    tensor = Tensor([[1.0, 2.0]])
    before = sys.getrefcount(tensor)
    for _ in range(1_000):
        tensor.grad, repr(tensor), tensor[0], tensor[0, 1]
    assert sys.getrefcount(tensor) == before
