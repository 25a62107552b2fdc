#pragma once

#include <Eigen/Dense>

#include "core/machinery/row_major_matrix.h"

// A bounded cache of matrix blocks of 16 KiB and more that their owners
// released. Without it, dropping a result hands its pages back to the kernel
// (the allocator trims the top of the heap or unmaps the block) and the next
// result of the same size page-faults on every page again. Blocks stay owned by Eigen
// matrices throughout: they move in and out by swap, so whatever a caller does
// with the matrices it holds, every block is freed by Eigen once.
//
// At most 64 MiB is held while unused: the size of one recorded 2048 x 2048
// result (values and gradient), so a loop over results up to that size runs
// on warm blocks while what sits idle is bounded by one such result; at most
// 256 blocks are held. The oldest blocks go first, their pages handed back to the kernel even where the
// allocator would keep them resident. Safe from any thread and across fork.

// Swaps a cached block of exactly `size` elements into `into` (which is empty)
// and returns true, or returns false when none is cached.
bool take_cached_matrix(Eigen::Index size, RowMajorMatrix& into);

// Keeps `released`'s block if it is large enough to be worth it and small
// enough to fit under the ceiling, leaving `released` empty; otherwise leaves
// it untouched, to be freed by its owner.
void cache_released_matrix(RowMajorMatrix& released) noexcept;

// Frees every cached block: for an allocation that failed, to try once more
// before it gives up.
void release_cached_matrices() noexcept;
