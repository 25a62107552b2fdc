#pragma once

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

// Python 3.13 ends a thread that asks for the interpreter lock back while the
// interpreter is being finalized (a daemon thread at exit) with pthread_exit.
// Its forced unwind would run the C++ destructors on the thread's stack,
// which release Python references without the lock while the main thread
// tears the interpreter down; a noexcept frame on the way ends the whole
// process, and a module built with another C++ runtime than the system's
// cannot even unwind through its frames. So no such unwind may reach tarnex's
// frames. Every call that can give the lock away (Python code run by a
// conversion or a release, NumPy's casts and operators) goes through
// call_releasing_lock, and when the interpreter starts to exit (its atexit
// callbacks run before finalization) tarnex lets the threads inside such
// calls finish them and has each wait there for the process to end, as
// Python 3.14 does with such threads; a thread that calls in later waits at
// once. A thread still inside after the grace period (a conversion that runs
// for seconds) is caught, where the system's runtime allows, by the handler
// below, which waits in the same way instead of unwinding.
namespace lock_releasing_calls {

inline std::atomic<bool> exiting{false};
// The thread that finalizes the interpreter goes on calling in, to the end.
inline thread_local bool finalizing_thread = false;
// Threads inside a call that can give the lock away, and this thread's depth of them.
inline std::atomic<int> threads_inside{0};
inline thread_local int depth = 0;

[[noreturn]] inline void wait_for_process_exit() {
    for (;;) {
        pause();
    }
}

// Called with the lock held: lets it go for good, then waits.
[[noreturn]] inline void hand_back_lock_and_wait() {
    PyEval_SaveThread();
    if (depth > 0) {
        depth = 0;
        threads_inside.fetch_sub(1);
    }
    wait_for_process_exit();
}

inline bool must_wait() { return exiting.load() && !finalizing_thread; }

inline void enter() {
    if (must_wait()) {
        hand_back_lock_and_wait();
    }
    if (depth++ == 0) {
        threads_inside.fetch_add(1);
    }
}

inline void leave() {
    if (must_wait()) {
        hand_back_lock_and_wait();
    }
    if (--depth == 0) {
        threads_inside.fetch_sub(1);
    }
}

// The atexit callback: waits, without the lock, until every other thread has
// left its call (and so waits for the exit), for at most two seconds.
inline void park_threads_before_finalization() {
    finalizing_thread = true;
    exiting.store(true);
    const int own = depth > 0 ? 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    PyThreadState* state = PyEval_SaveThread();
    while (threads_inside.load() > own && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    PyEval_RestoreThread(state);
}

// A child made by fork holds only the thread that forked.
inline void install() {
    pthread_atfork(nullptr, nullptr, [] { threads_inside.store(depth > 0 ? 1 : 0); });
    pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function(&park_threads_before_finalization));
}

}  // namespace lock_releasing_calls

// The call must be a plain call into the C API, with no destructor between it and this guard.
template <typename Call>
decltype(auto) call_releasing_lock(Call&& call) {
    lock_releasing_calls::enter();
    try {
        if constexpr (std::is_void_v<decltype(call())>) {
            std::forward<Call>(call)();
            lock_releasing_calls::leave();
        } else {
            auto result = std::forward<Call>(call)();
            lock_releasing_calls::leave();
            return result;
        }
    } catch (...) {
        // The C API throws no C++ exception: what arrives here is the thread's forced unwind.
        lock_releasing_calls::wait_for_process_exit();
    }
}

// Drops a reference whose release may run Python code (a __del__).
inline void release_reference(pybind11::object& object) {
    PyObject* released = object.release().ptr();
    call_releasing_lock([released] { Py_XDECREF(released); });
}
