#include "matrix_storage.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// NumPy's threshold for the same advice.
constexpr std::size_t advised_block_bytes = std::size_t{4} << 20;

// glibc serves a freed block of up to 32 MiB again from its heap only while the
// heap's free top stays below twice the largest block freed so far; a large
// result frees two blocks (values and gradient) at once, so the heap was
// returned to the kernel after every result and the next one paid a page fault
// per 4 KiB page, more than its arithmetic. These are the settings glibc
// itself reaches after seeing one 32 MiB block, fixed from the first large block.
bool keep_large_blocks_for_reuse() {
    constexpr int largest_heap_block = 32 << 20;
    mallopt(M_MMAP_THRESHOLD, largest_heap_block);
    mallopt(M_TRIM_THRESHOLD, 2 * largest_heap_block);
    return true;
}

void advise_huge_pages(double* first, Eigen::Index count) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    if (bytes < advised_block_bytes) {
        return;
    }
    [[maybe_unused]] static const bool heap_keeps_large_blocks = keep_large_blocks_for_reuse();
    // Only whole huge pages inside the block: the advice must not reach memory the block does not own.
    const auto begin = reinterpret_cast<std::uintptr_t>(first);
    const std::uintptr_t aligned = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t end = (begin + bytes) & ~(huge_page_bytes - 1);
    if (end > aligned) {
        // Advice only: a kernel without huge pages refuses it and nothing changes.
        madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
    }
}

}  // namespace

Tensor::Matrix unwritten_matrix(Eigen::Index rows, Eigen::Index cols) {
    Tensor::Matrix m(rows, cols);
    advise_huge_pages(m.data(), m.size());
    return m;
}

Tensor::Matrix zero_matrix(Eigen::Index rows, Eigen::Index cols) {
    Tensor::Matrix m = unwritten_matrix(rows, cols);
    m.setZero();
    return m;
}
