#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/matrix_cache.h"
#include "core/machinery/matrix_storage.h"

namespace {

// The cache's limits: blocks from glibc's mmap threshold (128 KiB) up to the
// 64 MiB that it holds at most.
constexpr Eigen::Index smallest_kept = (Eigen::Index{128} << 10) / sizeof(double);
constexpr Eigen::Index largest_kept = (Eigen::Index{64} << 20) / sizeof(double);

RowMajorMatrix block_of(Eigen::Index size) {
    RowMajorMatrix block(1, size);
    block.setConstant(7.0);
    return block;
}

// The cache is the process's own: a block as large as the ceiling pushes out
// everything cached before, and taking it back leaves the cache empty.
void empty_the_cache() {
    RowMajorMatrix largest(1, largest_kept);
    cache_released_matrix(largest);
    RowMajorMatrix taken;
    ASSERT_TRUE(take_cached_matrix(largest_kept, taken));
}

// Releases a block and returns where its storage was, or nullptr when the
// cache left it with its owner.
const double* release(Eigen::Index size) {
    RowMajorMatrix block = block_of(size);
    const double* storage = block.data();
    cache_released_matrix(block);
    return block.size() == 0 ? storage : nullptr;
}

// The storage of the cached block of this size that take_cached_matrix hands
// out, or nullptr when it has none.
const double* take(Eigen::Index size) {
    RowMajorMatrix taken;
    if (!take_cached_matrix(size, taken)) {
        EXPECT_EQ(taken.size(), 0);
        return nullptr;
    }
    EXPECT_EQ(taken.size(), size);
    return taken.data();
}

class MatrixCache : public testing::Test {
protected:
    void SetUp() override { empty_the_cache(); }
    void TearDown() override { empty_the_cache(); }
};

TEST_F(MatrixCache, KeepsBlocksFromTheFloorToTheCeilingOnly) {
    for (Eigen::Index size : {Eigen::Index{1}, smallest_kept - 1, largest_kept + 1}) {
        RowMajorMatrix block = block_of(size);
        const double* storage = block.data();
        cache_released_matrix(block);
        EXPECT_EQ(block.data(), storage) << size;  // left with its owner, values intact
        EXPECT_TRUE((block.array() == 7.0).all()) << size;
        EXPECT_EQ(take(size), nullptr) << size;
    }
    for (Eigen::Index size : {smallest_kept, largest_kept}) {
        const double* storage = release(size);
        ASSERT_NE(storage, nullptr) << size;
        EXPECT_EQ(take(size), storage) << size;
        EXPECT_EQ(take(size), nullptr) << size;  // handed out once
    }
}

TEST_F(MatrixCache, HandsOutOnlyABlockOfExactlyTheSizeAsked) {
    const Eigen::Index size = 4 * smallest_kept;
    const double* storage = release(size);
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(take(size - 1), nullptr);
    EXPECT_EQ(take(size + 1), nullptr);
    EXPECT_EQ(take(2 * size), nullptr);
    EXPECT_EQ(take(size), storage);
}

// Four blocks of a quarter of the ceiling and a little more cannot all stay:
// the oldest goes first, and as many as a larger block needs.
TEST_F(MatrixCache, EvictsTheOldestBlocksFirst) {
    const Eigen::Index quarter = largest_kept / 4;
    for (Eigen::Index extra : {0, 1, 2, 3}) {
        ASSERT_NE(release(quarter + extra), nullptr);
    }
    EXPECT_EQ(take(quarter), nullptr);
    for (Eigen::Index extra : {1, 2, 3}) {
        EXPECT_NE(take(quarter + extra), nullptr) << extra;
    }

    for (Eigen::Index extra : {0, 1, 2}) {
        ASSERT_NE(release(quarter + extra), nullptr);
    }
    ASSERT_NE(release(2 * quarter), nullptr);
    EXPECT_EQ(take(quarter), nullptr);
    EXPECT_EQ(take(quarter + 1), nullptr);
    EXPECT_NE(take(quarter + 2), nullptr);
    EXPECT_NE(take(2 * quarter), nullptr);
}

// Threads take and release blocks of one size concurrently; each block must be
// held by one thread at a time.
TEST_F(MatrixCache, EveryTakenBlockIsItsTakersAlone) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([w, &wrong] {
            for (int i = 0; i < 200; ++i) {
                RowMajorMatrix block = unwritten_matrix(256, 256);
                block.setConstant(w);
                std::this_thread::yield();
                if (!(block.array() == w).all()) {
                    ++wrong;
                }
                cache_released_matrix(block);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// A fork while another thread holds the cache's lock must not leave the child
// waiting for it forever; a child that hangs is killed by its alarm. The
// busy threads do nothing but hand the smallest cached blocks back and forth,
// so that the lock is held as large a share of the time as possible.
TEST_F(MatrixCache, ChildrenForkedWhileOtherThreadsUseTheCacheCanStillUseIt) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int w = 0; w < 2; ++w) {
        busy.emplace_back([&stop] {
            RowMajorMatrix block = unwritten_matrix(128, 128);
            while (!stop) {
                cache_released_matrix(block);
                take_cached_matrix(128 * 128, block);
            }
        });
    }
    // The first child that fails ends the loop, so that a regression costs one alarm.
    bool children_succeeded = true;
    for (int i = 0; i < 200 && children_succeeded; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            alarm(10);
            RowMajorMatrix block = unwritten_matrix(128, 128);
            block.setConstant(2.0);
            const bool written = (block.array() == 2.0).all();
            cache_released_matrix(block);
            RowMajorMatrix taken;
            _exit(written && take_cached_matrix(128 * 128, taken) ? 0 : 1);
        }
        int status = 0;
        children_succeeded = child != -1 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
                             WEXITSTATUS(status) == 0;
    }
    stop = true;
    for (std::thread& thread : busy) {
        thread.join();
    }
    EXPECT_TRUE(children_succeeded);
}

}  // namespace
