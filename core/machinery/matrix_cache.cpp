#include "core/machinery/matrix_cache.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// From 16 KiB up. Smaller blocks are cheap for the allocator to reuse; but a
// loop that drops a few blocks of tens of kilobytes frees more than glibc's
// trim threshold (128 KiB) at the top of the heap, which glibc then hands back
// to the kernel and faults in again on the next iteration.
constexpr Eigen::Index smallest_cached_size = (Eigen::Index{16} << 10) / sizeof(double);
constexpr std::size_t cached_bytes_ceiling = std::size_t{64} << 20;
constexpr Eigen::Index largest_cached_size = cached_bytes_ceiling / sizeof(double);
// Bounds the search for a block of the wanted size.
constexpr std::size_t most_cached_blocks = 256;

std::size_t block_bytes(const RowMajorMatrix& m) { return static_cast<std::size_t>(m.size()) * sizeof(double); }

bool worth_caching(Eigen::Index size) { return size >= smallest_cached_size && size <= largest_cached_size; }

// Hands the block's pages back to the kernel before the block is freed. Once
// freeing a mapped block has raised glibc's mmap threshold, blocks of this size
// come from the allocator's heaps, where a freed block stays resident while
// any block above it lives: eight threads dropping results of a megabyte kept
// hundreds of megabytes. Only whole pages inside the block go, so the
// allocator's bookkeeping at either end is untouched; the block reads as zeros
// until it is written again, and whoever allocates it writes it first.
void return_pages_to_kernel(RowMajorMatrix& block) {
    static const std::uintptr_t page_bytes = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = reinterpret_cast<std::uintptr_t>(block.data());
    const std::uintptr_t first_page = (begin + page_bytes - 1) & ~(page_bytes - 1);
    const std::uintptr_t end_page = (begin + block_bytes(block)) & ~(page_bytes - 1);
    if (end_page > first_page) {
        // Advice only: should the kernel refuse it, the block is freed as before.
        madvise(reinterpret_cast<void*>(first_page), end_page - first_page, MADV_DONTNEED);
    }
}

class MatrixCache {
public:
    MatrixCache() {
        // Reserved once, so that caching from a destructor never allocates.
        blocks_.reserve(most_cached_blocks);
        // A fork while another thread holds the lock would leave it locked
        // forever in the child; holding it across fork rules that out.
        pthread_atfork(lock_before_fork, unlock_after_fork, unlock_after_fork);
    }

    bool take(Eigen::Index size, RowMajorMatrix& into) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Newest first: its pages are the likeliest still in the CPU cache.
        for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
            if (it->size() == size) {
                into.swap(*it);
                blocks_.erase(std::next(it).base());
                held_bytes_ -= block_bytes(into);
                ASAN_UNPOISON_MEMORY_REGION(into.data(), block_bytes(into));
                return true;
            }
        }
        return false;
    }

    void keep(RowMajorMatrix& released) {
        const std::size_t bytes = block_bytes(released);
        std::lock_guard<std::mutex> lock(mutex_);
        while (held_bytes_ + bytes > cached_bytes_ceiling || blocks_.size() == most_cached_blocks) {
            RowMajorMatrix& oldest = blocks_.front();
            held_bytes_ -= block_bytes(oldest);
            ASAN_UNPOISON_MEMORY_REGION(oldest.data(), block_bytes(oldest));
            return_pages_to_kernel(oldest);
            blocks_.erase(blocks_.begin());
        }
        // Poisoned while cached, so the sanitizer job catches a stale pointer into a released matrix.
        ASAN_POISON_MEMORY_REGION(released.data(), bytes);
        blocks_.emplace_back();
        blocks_.back().swap(released);
        held_bytes_ += bytes;
    }

    void release_all() noexcept {
        std::vector<RowMajorMatrix> released;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released.swap(blocks_);
            held_bytes_ = 0;
        }
        for (RowMajorMatrix& block : released) {
            ASAN_UNPOISON_MEMORY_REGION(block.data(), block_bytes(block));
        }
    }

private:
    static void lock_before_fork();
    static void unlock_after_fork();

    std::mutex mutex_;
    std::vector<RowMajorMatrix> blocks_;  // oldest first
    std::size_t held_bytes_ = 0;
};

MatrixCache& cache() {
    // Never destroyed: matrices can still be released during static destruction.
    static MatrixCache* const instance = new MatrixCache;
    return *instance;
}

void MatrixCache::lock_before_fork() { cache().mutex_.lock(); }

void MatrixCache::unlock_after_fork() { cache().mutex_.unlock(); }

// Set up while the library loads, before any thread can reach it: a child
// forked while another thread was still constructing the cache would wait
// forever for that construction to end. Should it fail here, the first use
// tries again.
const bool cache_set_up_at_load = [] {
    try {
        cache();
    } catch (const std::bad_alloc&) {
    }
    return true;
}();

}  // namespace

bool take_cached_matrix(Eigen::Index size, RowMajorMatrix& into) {
    if (!worth_caching(size)) {
        return false;
    }
    return cache().take(size, into);
}

void cache_released_matrix(RowMajorMatrix& released) noexcept {
    if (!worth_caching(released.size())) {
        return;
    }
    try {
        cache().keep(released);
    } catch (const std::bad_alloc&) {
        // The cache could not be set up; the block is freed as it would be without one.
    }
}

void release_cached_matrices() noexcept {
    try {
        cache().release_all();
    } catch (const std::bad_alloc&) {
        // No cache could be set up, so it holds nothing.
    }
}
