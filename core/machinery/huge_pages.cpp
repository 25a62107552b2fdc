#include "core/machinery/huge_pages.h"

#include <sys/mman.h>

#include <cstddef>

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
// NumPy's threshold for the same advice.
constexpr std::size_t advised_block_bytes = std::size_t{4} << 20;

}  // namespace

void advise_huge_pages(double* first, std::int64_t count) {
    const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(double);
    if (bytes < advised_block_bytes) {
        return;
    }
    // Only whole huge pages inside the block: the advice must not reach memory the block does not own.
    const auto begin = reinterpret_cast<std::uintptr_t>(first);
    const std::uintptr_t aligned = (begin + huge_page_bytes - 1) & ~(huge_page_bytes - 1);
    const std::uintptr_t end = (begin + bytes) & ~(huge_page_bytes - 1);
    if (end > aligned) {
        // A kernel without huge pages refuses the advice and nothing changes.
        madvise(reinterpret_cast<void*>(aligned), end - aligned, MADV_HUGEPAGE);
    }
}
