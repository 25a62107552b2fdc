#pragma once

#include <cstdint>

// Loops over many elements are shared between the calling thread and a few
// helper threads of tarnex's own. The helpers are not OpenMP's: a runtime
// whose idle threads keep spinning on the cores without yielding stalls the
// BLAS's threads (NumPy's and tarnex's own) that run next for whole scheduler
// slices, and a program that alternates products and elementwise results runs
// ten times slower. A helper that waits yields its core to any thread that
// wants it, and goes to sleep soon.
//
// The caller never waits for a helper that has not started: it takes work as
// the helpers do and does all of it itself if none come, so a loop completes
// on a busy machine, in a child created by fork (where the helpers do not
// exist and are never started), and when no thread can be started.

// From this many elements up (two of the pieces the work is handed out in) a
// loop is shared; below it, handing out the work costs more than it saves.
constexpr std::int64_t parallel_elementwise_threshold = std::int64_t{1} << 14;

using RangeTask = void (*)(void* context, std::int64_t begin, std::int64_t end) noexcept;

// Runs task(context, begin, end) over consecutive ranges that together cover
// [0, count), each exactly once, and returns when all have run. Each thread
// starts on its own fixed share of the ranges, so from call to call a block
// is worked by the same cores and found in their caches.
void share_ranges(std::int64_t count, RangeTask task, void* context);

// body(begin, end) may run on a helper thread: it must not throw, nor start a
// shared loop of its own.
template <typename Body>
void for_each_range(std::int64_t count, Body body) {
    if (count < parallel_elementwise_threshold) {
        body(std::int64_t{0}, count);
        return;
    }
    share_ranges(
        count, [](void* context, std::int64_t begin, std::int64_t end) noexcept { (*static_cast<Body*>(context))(begin, end); },
        &body);
}
