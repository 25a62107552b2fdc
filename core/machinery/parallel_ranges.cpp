#include "core/machinery/parallel_ranges.h"

#include "core/machinery/float_environment.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// A helper that finds no work keeps looking this long before it sleeps, so
// that loops following each other closely find it awake.
constexpr std::chrono::microseconds awake_after_work{200};

// A helper's stack: its tasks keep little on it. The default (8 MiB a
// thread, RLIMIT_STACK's) would count in full against an address-space limit
// (ulimit -v), for every helper.
constexpr std::size_t helper_stack_bytes = std::size_t{512} << 10;

// One thread's fixed share of a loop's pieces; the others take from it once
// their own share is done.
struct alignas(64) Share {
    std::atomic<std::int64_t> next{0};
    std::int64_t end = 0;
};

// The calling thread's index in the job whose pieces it is running.
thread_local int thread_index_in_job = 0;

// Sets the calling thread's index in a job for as long as it lives.
class JobThreadIndex {
public:
    explicit JobThreadIndex(int index) : outer_(thread_index_in_job) { thread_index_in_job = index; }
    ~JobThreadIndex() { thread_index_in_job = outer_; }
    JobThreadIndex(const JobThreadIndex&) = delete;
    JobThreadIndex& operator=(const JobThreadIndex&) = delete;

private:
    int outer_;
};

// The job word: a generation number, the number of threads taking part in
// the job, and a bit set while it is open. In one word, so that a helper
// knows from one read whether a new job is open and whether it takes part:
// one that does not never touches the job, and the caller never waits for it.
constexpr int share_count_bits = 16;
constexpr std::uint64_t open_bit = 1;

std::uint64_t open_job_word(std::uint64_t previous, int shares) {
    const std::uint64_t generation = (previous >> (share_count_bits + 1)) + 1;
    return (generation << (share_count_bits + 1)) | (static_cast<std::uint64_t>(shares) << 1) | open_bit;
}

int shares_of(std::uint64_t state) {
    return static_cast<int>((state >> 1) & ((std::uint64_t{1} << share_count_bits) - 1));
}

// Helpers join only an open job they have not seen.
bool is_new_job(std::uint64_t state, std::uint64_t seen) { return (state & open_bit) != 0 && state != seen; }

// The CPUs this process may run on, capped by OMP_NUM_THREADS when that is set,
// as OpenMP and the BLAS cap their threads.
int wanted_threads() {
    constexpr int most_threads = (1 << share_count_bits) - 1;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        threads = CPU_COUNT(&allowed);
    }
    if (const char* limit = std::getenv("OMP_NUM_THREADS")) {
        const long value = std::strtol(limit, nullptr, 10);
        if (value >= 1 && value < threads) {
            threads = static_cast<int>(value);
        }
    }
    return std::clamp(threads, 1, most_threads);
}

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Waits for what another thread is about to do: a piece takes microseconds
// (a part of a product up to a millisecond or two).
// Should that thread have lost its core, this one gives its own away.
template <typename Condition>
void wait_briefly(Condition done) {
    for (int spins = 0; !done(); ++spins) {
        if (spins < (1 << 10)) {
            relax();
        } else {
            sched_yield();
        }
    }
}

class HelperPool {
public:
    // Starts up to threads - 1 helpers; as many as the process can start.
    explicit HelperPool(int threads)
        : sleepers_of_index_(static_cast<std::size_t>(threads)), shares_(static_cast<std::size_t>(threads)) {
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) {
            return;
        }
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attributes, helper_stack_bytes);
        for (; helpers_ + 1 < threads; ++helpers_) {
            pthread_t thread;
            if (pthread_create(&thread, &attributes, start_helper, this) != 0) {
                break;
            }
        }
        pthread_attr_destroy(&attributes);
    }

    // Runs the loop with the helpers; false when there are none or another
    // thread's loop has them.
    bool run(std::int64_t count, std::int64_t piece_size, RangeTask task, void* context, int most_threads) {
        std::unique_lock<std::mutex> job(job_mutex_, std::try_to_lock);
        if (!job.owns_lock() || helpers_ == 0) {
            return false;
        }
        task_ = task;
        context_ = context;
        environment_ = FloatEnvironment::current();
        raised_.store(0, std::memory_order_relaxed);
        count_ = count;
        piece_size_ = piece_size;
        pieces_ = (count + piece_size - 1) / piece_size;
        shares_used_ = static_cast<int>(std::min<std::int64_t>({pieces_, helpers_ + 1, most_threads}));
        for (int s = 0; s < shares_used_; ++s) {
            shares_[s].next.store(pieces_ * s / shares_used_, std::memory_order_relaxed);
            shares_[s].end = pieces_ * (s + 1) / shares_used_;
        }
        done_.store(0, std::memory_order_relaxed);
        const std::uint64_t open = open_job_word(state_.load(std::memory_order_relaxed), shares_used_);
        state_.store(open);
        if (sleepers_.load() > 0) {
            wake_sleeping_helpers(shares_used_);
        }
        take_pieces(0);
        // Only pieces a helper has taken can still be running.
        wait_briefly([this] { return done_.load(std::memory_order_acquire) == pieces_; });
        // Closed, and no helper still inside it, before the next job reuses its fields.
        state_.store(open & ~open_bit);
        wait_briefly([this] { return active_.load() == 0; });
        FloatEnvironment::raise_exceptions(raised_.load(std::memory_order_relaxed));
        return true;
    }

    int threads() const { return helpers_ + 1; }

private:
    // Each helper takes the next index; the calling thread's share is 0.
    static void* start_helper(void* pool) {
        auto* self = static_cast<HelperPool*>(pool);
        self->serve(self->next_index_.fetch_add(1) + 1);
    }

    [[noreturn]] void serve(int index) {
        // Signals are for the threads the program started.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::uint64_t seen = 0;
        for (;;) {
            seen = wait_for_job(seen, index);
            active_.fetch_add(1);
            if (state_.load() == seen) {
                environment_.enter();
                take_pieces(index);
                raised_.fetch_or(FloatEnvironment::raised_exceptions(), std::memory_order_relaxed);
            }
            active_.fetch_sub(1);
        }
    }

    // The next job this helper takes part in. Jobs for fewer threads pass it
    // by: one that comes while it is awake keeps it awake as long as work of
    // its own would (the program is busy, and its next job may need every
    // thread); one that comes while it sleeps leaves it asleep.
    std::uint64_t wait_for_job(std::uint64_t seen, int index) {
        const auto joins = [&](std::uint64_t state) {
            if (!is_new_job(state, seen)) {
                return false;
            }
            seen = state;
            return index < shares_of(state);
        };
        auto sleep_at = std::chrono::steady_clock::now() + awake_after_work;
        do {
            const std::uint64_t state = state_.load(std::memory_order_acquire);
            const bool was_new = is_new_job(state, seen);
            if (joins(state)) {
                return state;
            }
            if (was_new) {
                sleep_at = std::chrono::steady_clock::now() + awake_after_work;
            }
            // Any other thread that wants this core gets it at once.
            sched_yield();
        } while (std::chrono::steady_clock::now() < sleep_at);
        Sleeper& sleeper = sleepers_of_index_[static_cast<std::size_t>(index)];
        std::unique_lock<std::mutex> lock(sleep_mutex_);
        sleepers_.fetch_add(1);
        sleeper.asleep = true;
        std::uint64_t state = state_.load();
        while (!joins(state)) {
            sleeper.wake.wait(lock);
            state = state_.load();
        }
        sleeper.asleep = false;
        sleepers_.fetch_sub(1);
        return state;
    }

    // Wakes the sleeping helpers among the job's, and none of the others.
    // Under the lock, so that a helper about to sleep has either seen the job
    // or is waiting.
    void wake_sleeping_helpers(int shares) {
        std::lock_guard<std::mutex> lock(sleep_mutex_);
        for (int index = 1; index < shares; ++index) {
            Sleeper& sleeper = sleepers_of_index_[static_cast<std::size_t>(index)];
            if (sleeper.asleep) {
                sleeper.wake.notify_one();
            }
        }
    }

    void take_pieces(int first_share) {
        const JobThreadIndex index(first_share);
        for (int k = 0; k < shares_used_; ++k) {
            Share& share = shares_[(first_share + k) % shares_used_];
            for (std::int64_t piece = share.next.fetch_add(1, std::memory_order_relaxed); piece < share.end;
                 piece = share.next.fetch_add(1, std::memory_order_relaxed)) {
                const std::int64_t begin = piece * piece_size_;
                task_(context_, begin, std::min(count_, begin + piece_size_));
                done_.fetch_add(1, std::memory_order_release);
            }
        }
    }

    std::mutex job_mutex_;
    std::atomic<std::uint64_t> state_{0};
    std::atomic<int> active_{0};
    std::atomic<std::int64_t> done_{0};
    // A helper waits to be woken on a condition of its own, so that a job
    // wakes only the helpers it needs.
    struct Sleeper {
        std::condition_variable wake;
        bool asleep = false;  // under sleep_mutex_
    };
    std::atomic<int> sleepers_{0};
    std::mutex sleep_mutex_;
    std::vector<Sleeper> sleepers_of_index_;
    // The current job; written only while no helper is inside a job.
    RangeTask task_ = nullptr;
    void* context_ = nullptr;
    // The caller's floating-point mode, which every helper takes on for the
    // job, and the exceptions the helpers' pieces raised, for the caller.
    FloatEnvironment environment_ = FloatEnvironment::current();
    std::atomic<unsigned> raised_{0};
    std::int64_t count_ = 0;
    std::int64_t piece_size_ = 1;
    std::int64_t pieces_ = 0;
    int shares_used_ = 1;
    std::vector<Share> shares_;
    int helpers_ = 0;
    std::atomic<int> next_index_{0};
};

// A child created by fork has none of the helpers, and never starts any: a
// pool being started by another thread at the fork would stay half built.
bool forked_child = false;

void after_fork_in_child() { forked_child = true; }

const int fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

HelperPool* helper_pool() {
    // Never destroyed: the helpers use it until the process ends.
    static HelperPool* const pool = new HelperPool(wanted_threads());
    return pool;
}

}  // namespace

void share_ranges(std::int64_t count, std::int64_t piece_size, RangeTask task, void* context, int most_threads) {
    static_cast<void>(fork_handler_registered);
    bool shared = false;
    if (!forked_child) {
        try {
            shared = most_threads > 1 && helper_pool()->run(count, piece_size, task, context, most_threads);
        } catch (const std::bad_alloc&) {
            // No pool: the loop runs on this thread alone.
        }
    }
    if (!shared) {
        const JobThreadIndex alone(0);
        task(context, 0, count);
    }
}

int job_thread_index() { return thread_index_in_job; }

int job_threads_at_most() {
    if (forked_child) {
        return 1;
    }
    try {
        return helper_pool()->threads();
    } catch (const std::bad_alloc&) {
        return 1;
    }
}
