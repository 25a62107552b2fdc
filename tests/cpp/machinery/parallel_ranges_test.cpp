#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/machinery/parallel_ranges.h"

namespace {

// Counts how often each index was visited and checks that every range the
// loop handed out lies inside it.
struct Visits {
    explicit Visits(std::int64_t count) : times(static_cast<std::size_t>(count)) {}

    void operator()(std::int64_t begin, std::int64_t end) {
        if (begin < 0 || begin > end || end > static_cast<std::int64_t>(times.size())) {
            ++bad_ranges;
            return;
        }
        for (std::int64_t i = begin; i < end; ++i) {
            times[static_cast<std::size_t>(i)].fetch_add(1, std::memory_order_relaxed);
        }
    }

    bool each_once() const {
        for (const auto& t : times) {
            if (t.load() != 1) {
                return false;
            }
        }
        return bad_ranges.load() == 0;
    }

    std::vector<std::atomic<int>> times;
    std::atomic<int> bad_ranges{0};
};

bool loop_visits_each_index_once(std::int64_t count) {
    Visits visits(count);
    for_each_range(count, [&visits](std::int64_t begin, std::int64_t end) { visits(begin, end); });
    return visits.each_once();
}

// Below the threshold, at it, and counts that split into uneven parts.
const std::int64_t counts[] = {0, 1, parallel_elementwise_threshold - 1, parallel_elementwise_threshold,
                               parallel_elementwise_threshold + 1, 3 * parallel_elementwise_threshold + 4097, 1 << 20};

TEST(ParallelRanges, EveryIndexIsVisitedExactlyOnce) {
    for (std::int64_t count : counts) {
        EXPECT_TRUE(loop_visits_each_index_once(count)) << count;
    }
}

// A shared loop hands out whole pieces: every range starts at a multiple of
// the piece size, which the chunked sum relies on. Parts of a product are
// pieces of one.
TEST(ParallelRanges, RangesStartAtWholePiecesAndPartsAreEachRunOnce) {
    for (std::int64_t count : counts) {
        std::atomic<int> misaligned{0};
        Visits visits(count);
        for_each_range(count, [&](std::int64_t begin, std::int64_t end) {
            if (begin % parallel_piece_elements != 0) {
                ++misaligned;
            }
            visits(begin, end);
        });
        EXPECT_TRUE(visits.each_once()) << count;
        EXPECT_EQ(misaligned.load(), 0) << count;
    }
    for (std::int64_t parts : {0, 1, 2, 7, 16}) {
        Visits visits(parts);
        for_each_part(parts, [&visits](std::int64_t begin, std::int64_t end) { visits(begin, end); });
        EXPECT_TRUE(visits.each_once()) << parts;
    }
}

// Loops from several threads at once, back to back: one has the helpers while
// the others run alone, and helpers arriving late at a finished loop must not
// take work from the next one.
TEST(ParallelRanges, LoopsFromSeveralThreadsEachVisitEveryIndexOnce) {
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 300; ++i) {
                if (!loop_visits_each_index_once(counts[3 + i % 4])) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

// The helpers do not exist in a child created by fork; its loops run on the
// forking thread. The child ends itself after a minute rather than hang.
TEST(ParallelRanges, ChildCreatedByForkCompletesItsLoops) {
    ASSERT_TRUE(loop_visits_each_index_once(1 << 20));  // the helpers are running
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        alarm(60);
        bool ok = true;
        for (int i = 0; i < 50; ++i) {
            ok = ok && loop_visits_each_index_once(counts[3 + i % 4]);
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
