#pragma once

#include <cstdint>

// Loops over many elements, and the parts of large products, are shared
// between the calling thread and a few helper threads of tarnex's own: one
// pool for all of tarnex's parallel work, so that no two pools fight over the
// cores. The helpers are not OpenMP's: a runtime whose idle threads keep
// spinning on the cores without yielding stalls the threads that run next
// (a BLAS's, or a loop's) for whole scheduler slices, and a program that
// alternates products and elementwise results ran ten times slower. A helper
// that waits yields its core to any thread that wants it, and goes to sleep
// soon.
//
// The caller never waits for a helper that has not started: it takes work as
// the helpers do and does all of it itself if none come, so a loop completes
// on a busy machine, in a child created by fork (where the helpers do not
// exist and are never started), and when no thread can be started.

// Elementwise loops hand out their work in pieces of this many elements
// (64 KiB of doubles); every range a loop body receives starts at a multiple
// of it.
constexpr std::int64_t parallel_piece_elements = std::int64_t{1} << 13;

// From this many elements up (two pieces) a loop is shared; below it, handing
// out the work costs more than it saves.
constexpr std::int64_t parallel_elementwise_threshold = 2 * parallel_piece_elements;

using RangeTask = void (*)(void* context, std::int64_t begin, std::int64_t end) noexcept;

// Runs task(context, begin, end) over consecutive ranges that together cover
// [0, count), each exactly once, and returns when all have run. The ranges are
// whole pieces of piece_size indices (the last may be shorter), or [0, count)
// at once when no helper takes part. Each thread starts on its own fixed share
// of the pieces, so from call to call a block is worked by the same cores and
// found in their caches. At most most_threads threads take part (the caller
// included): a job too small to keep every core busy for long is better done
// by a few, each of which a busy machine may hold back. The helpers a job
// leaves out are neither woken nor waited for.
constexpr int any_number_of_threads = 1 << 30;
void share_ranges(std::int64_t count, std::int64_t piece_size, RangeTask task, void* context,
                  int most_threads = any_number_of_threads);

// The most threads a job can have, the caller included: 1 where there are
// no helpers.
int job_threads_at_most();

// Inside a task: which of the job's threads runs it, from 0 (the caller, or
// the only thread) to one less than the threads taking part, so that a job
// can give each of its threads a buffer of its own.
int job_thread_index();

template <typename Body>
void share_ranges(std::int64_t count, std::int64_t piece_size, Body& body, int most_threads = any_number_of_threads) {
    share_ranges(
        count, piece_size,
        [](void* context, std::int64_t begin, std::int64_t end) noexcept { (*static_cast<Body*>(context))(begin, end); },
        &body, most_threads);
}

// body(begin, end) may run on a helper thread: it must not throw, nor start a
// shared loop of its own.
template <typename Body>
void for_each_range(std::int64_t count, Body body) {
    if (count < parallel_elementwise_threshold) {
        body(std::int64_t{0}, count);
        return;
    }
    share_ranges(count, parallel_piece_elements, body);
}

// Runs body(begin, end) over the indices of `count` independent parts of a
// larger job (each part a good deal of work), shared like a loop's pieces.
template <typename Body>
void for_each_part(std::int64_t count, Body body) {
    if (count < 2) {
        body(std::int64_t{0}, count);
        return;
    }
    share_ranges(count, 1, body);
}
