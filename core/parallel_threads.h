#pragma once

// Threads for the OpenMP parallel regions tarnex runs (the slice gather; the
// matrix product runs on the BLAS's own pool, which handles fork itself).
// Call before a region that may run in parallel: it settles this thread's
// OpenMP thread count and returns it, 1 or more.
//
// Two situations must not reach the runtime's thread pool:
// - a child created by fork: the pool's threads were not copied, and a region
//   that waits for them never ends. The child runs every region on the
//   thread that forked;
// - a pool that cannot grow (address-space or process limits): GNU OpenMP
//   then ends the whole process, and offers no way to catch that. Before the
//   pool may need more threads than it has proven, that many threads are
//   started and joined as a probe; the count is capped at what succeeded.
int settle_parallel_threads();
