#include "core/parallel_threads.h"

#include <omp.h>
#include <pthread.h>

#include <vector>

namespace {

// Per thread, as the runtime's thread pool and thread count are.
thread_local int proven_threads = 1;
thread_local bool pool_lost_in_fork = false;

void after_fork_in_child() {
    pool_lost_in_fork = true;
    omp_set_num_threads(1);
}

const int fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

void* idle(void*) { return nullptr; }

// Starts up to count threads at once (default attributes, as the runtime's
// own) and joins them; returns how many could be started.
int startable_threads(int count) {
    std::vector<pthread_t> started;
    started.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, idle, nullptr) != 0) {
            break;
        }
        started.push_back(thread);
    }
    for (pthread_t thread : started) {
        pthread_join(thread, nullptr);
    }
    return static_cast<int>(started.size());
}

}  // namespace

int settle_parallel_threads() {
    static_cast<void>(fork_handler_registered);
    if (pool_lost_in_fork) {
        return 1;
    }
    const int wanted = omp_get_max_threads();
    if (wanted > proven_threads) {
        // The caller's thread is the region's first thread; the pool adds the others.
        proven_threads = 1 + startable_threads(wanted - 1);
        if (proven_threads < wanted) {
            omp_set_num_threads(proven_threads);
        }
    }
    return wanted < proven_threads ? wanted : proven_threads;
}
