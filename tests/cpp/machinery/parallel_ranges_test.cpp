#include <pmmintrin.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cfenv>
#include <cfloat>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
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

// A job held to a few threads runs on no more of them, and still visits
// every index once.
TEST(ParallelRanges, AJobHeldToFewThreadsRunsOnNoMore) {
    for (const int most : {1, 2, 3}) {
        std::mutex seen_mutex;
        std::set<std::thread::id> threads;
        std::vector<std::atomic<int>> visits(4096);
        auto body = [&](std::int64_t begin, std::int64_t end) {
            {
                std::lock_guard<std::mutex> lock(seen_mutex);
                threads.insert(std::this_thread::get_id());
            }
            for (std::int64_t i = begin; i < end; ++i) {
                visits[static_cast<std::size_t>(i)].fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(2));
            }
        };
        share_ranges(static_cast<std::int64_t>(visits.size()), 16, body, most);
        EXPECT_LE(threads.size(), static_cast<std::size_t>(most));
        for (const auto& count : visits) {
            ASSERT_EQ(count.load(), 1);
        }
    }
}

// A job for fewer threads passes the other helpers by, and they sleep; a
// later job that needs them wakes them. Each piece of the second job waits
// (for a bounded time) until three threads have shown up.
TEST(ParallelRanges, HelpersAJobLeftOutAreWokenByTheNextThatNeedsThem) {
    constexpr int wanted = 3;
    if (job_threads_at_most() < wanted) {
        GTEST_SKIP() << "fewer than " << wanted << " threads";
    }
    std::atomic<int> small_job_pieces{0};
    auto small_body = [&](std::int64_t begin, std::int64_t end) { small_job_pieces += static_cast<int>(end - begin); };
    share_ranges(64, 1, small_body, 2);
    ASSERT_EQ(small_job_pieces.load(), 64);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    std::mutex seen_mutex;
    std::set<std::thread::id> threads;
    const auto give_up_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    auto body = [&](std::int64_t, std::int64_t) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(seen_mutex);
                threads.insert(std::this_thread::get_id());
                if (threads.size() >= wanted) {
                    return;
                }
            }
            if (std::chrono::steady_clock::now() > give_up_at) {
                return;
            }
            std::this_thread::yield();
        }
    };
    share_ranges(64, 1, body, wanted);
    EXPECT_EQ(threads.size(), static_cast<std::size_t>(wanted));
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

// What arithmetic gives in a thread's floating-point mode: a product that
// flush-to-zero removes, a subnormal operand that denormals-are-zero reads as
// zero, and three sums that the four rounding directions round apart. Bits,
// so that a comparison made in one mode cannot hide a difference.
std::vector<std::uint64_t> probe() {
    volatile double smallest_normal = DBL_MIN;
    volatile double half = 0.5;
    volatile double subnormal = DBL_MIN / 4;
    volatile double one = 1.0;
    volatile double nudge = 0x1p-60;
    const double results[] = {smallest_normal * half, subnormal * one, one + nudge, -one - nudge, one - nudge};
    std::vector<std::uint64_t> out(std::size(results));
    std::memcpy(out.data(), results, sizeof results);
    return out;
}

struct FloatMode {
    std::string name;
    int rounding;
    bool flush;
};

void PrintTo(const FloatMode& mode, std::ostream* out) { *out << mode.name; }

// The calling thread's mode is put back when a test ends.
class CallerModeRestored {
public:
    CallerModeRestored() : saved_(_mm_getcsr()) {}
    ~CallerModeRestored() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

class JobsIn : public testing::TestWithParam<FloatMode> {};

// The mode is set after the helpers have started in the default one, as a
// program does that turns on flush-to-zero once its libraries are loaded.
// Loops and the parts of a product alike, on every thread that takes part.
TEST_P(JobsIn, RunInTheCallersModeOnEveryThread) {
    ASSERT_TRUE(loop_visits_each_index_once(1 << 20));
    const CallerModeRestored restored;
    ASSERT_EQ(std::fesetround(GetParam().rounding), 0);
    if (GetParam().flush) {
        _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
        _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    }
    const std::vector<std::uint64_t> expected = probe();

    std::atomic<int> wrong{0};
    std::mutex threads_mutex;
    std::set<std::thread::id> threads;
    auto check = [&](std::int64_t, std::int64_t) {
        if (probe() != expected) {
            ++wrong;
        }
        std::lock_guard<std::mutex> lock(threads_mutex);
        threads.insert(std::this_thread::get_id());
    };
    for (int job = 0; job < 20; ++job) {
        for_each_range(1 << 20, check);
        for_each_part(16, check);
    }
    EXPECT_EQ(wrong.load(), 0);
    if (threads.size() < 2) {
        GTEST_SKIP() << "no helper took part";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, JobsIn,
                         testing::Values(FloatMode{"FlushToZero", FE_TONEAREST, true},
                                         FloatMode{"Upward", FE_UPWARD, false},
                                         FloatMode{"Downward", FE_DOWNWARD, false},
                                         FloatMode{"TowardZero", FE_TOWARDZERO, false},
                                         FloatMode{"FlushToZeroUpward", FE_UPWARD, true}),
                         [](const testing::TestParamInfo<FloatMode>& info) { return info.param.name; });

// An overflow in a piece that a helper ran shows in the caller's exception
// flags, as if the caller had run the piece itself.
TEST(ParallelRanges, ExceptionsRaisedOnHelpersReachTheCaller) {
    ASSERT_TRUE(loop_visits_each_index_once(1 << 20));
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> on_helpers{0};
    bool overflow = false;
    for (int job = 0; job < 50 && on_helpers.load() == 0; ++job) {
        std::feclearexcept(FE_ALL_EXCEPT);
        for_each_range(1 << 20, [&](std::int64_t, std::int64_t) {
            if (std::this_thread::get_id() != caller) {
                volatile double largest = DBL_MAX;
                largest = largest * 2.0;
                ++on_helpers;
            }
        });
        overflow = std::fetestexcept(FE_OVERFLOW) != 0;
    }
    if (on_helpers.load() == 0) {
        GTEST_SKIP() << "no helper took part";
    }
    EXPECT_TRUE(overflow);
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
