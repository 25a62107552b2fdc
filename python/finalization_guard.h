#pragma once

#include <unistd.h>

#include <utility>

#include <pybind11/pybind11.h>

// Python 3.13 ends a thread that asks for the interpreter lock back while the
// interpreter is being finalized (a daemon thread at exit) with pthread_exit.
// Its forced unwind would run the C++ destructors on the thread's stack,
// which release Python references without the lock while the main thread
// tears the interpreter down, and a noexcept frame on the way ends the whole
// process. So every call that can give the lock away (Python code run by a
// conversion or a release, NumPy's casts and operators) goes through
// call_releasing_lock: a thread ended inside it waits there for the process
// to exit instead, as Python 3.14 does with such threads, and nothing on its
// stack is unwound. The call must be a plain call into the C API, with no
// destructor between it and the guard.
[[noreturn]] inline void wait_for_process_exit() {
    for (;;) {
        pause();
    }
}

template <typename Call>
decltype(auto) call_releasing_lock(Call&& call) {
    try {
        return std::forward<Call>(call)();
    } catch (...) {
        // The C API throws no C++ exception: what arrives here is the thread's forced unwind.
        wait_for_process_exit();
    }
}

// Drops a reference whose release may run Python code (a __del__).
inline void release_reference(pybind11::object& object) {
    PyObject* released = object.release().ptr();
    call_releasing_lock([released] { Py_XDECREF(released); });
}
