#pragma once

#include <type_traits>
#include <utility>

#include <pybind11/pybind11.h>

#include "python_boundary/unwind_barrier.h"

// Python 3.13 ends a thread that asks for the interpreter lock back while the
// interpreter is being finalized (a daemon thread at exit) with pthread_exit.
// Unwinding tarnex's frames then would run C++ destructors that release
// Python references without the lock, end the process at the first noexcept
// frame, and in a module built with another C++ runtime than the system's
// cannot even get through its frames. So every call that can give the lock
// away (Python code run by a conversion or a release, NumPy's casts and
// operators, loading NumPy) runs behind an unwind barrier: a thread ended
// inside it ends there, as a thread in plain C code would, and tarnex's
// frames above it are simply abandoned. A thread whose call returns goes on
// as usual, so nothing changes for threads that still have work to do at exit.
//
// `call` must be a plain call into the C API, which throws no C++ exception.
// Nothing between it and the barrier is noexcept (a forced unwind would stop
// there and end the process).
template <typename Call>
decltype(auto) call_releasing_lock(Call&& call) {
    using Result = decltype(call());
    if constexpr (std::is_void_v<Result>) {
        auto run = [](void* context) { (*static_cast<std::remove_reference_t<Call>*>(context))(); };
        call_behind_unwind_barrier(run, &call);
    } else {
        struct Frame {
            std::remove_reference_t<Call>* call;
            Result result;
        } frame{&call, Result{}};
        auto run = [](void* context) {
            auto* f = static_cast<Frame*>(context);
            f->result = (*f->call)();
        };
        call_behind_unwind_barrier(run, &frame);
        return frame.result;
    }
}

// Drops a reference. The last one may run Python code (a __del__), so that
// release runs behind the barrier; any other is a plain decrement.
inline void release_reference(PyObject* object) noexcept {
    if (object == nullptr) {
        return;
    }
    if (Py_REFCNT(object) > 1) {
        Py_DECREF(object);
        return;
    }
    call_releasing_lock([object] { Py_DECREF(object); });
}

// A pybind11 object owned by tarnex's own code, whose release goes through
// release_reference: destructors, the unwinding of an exception included.
class guarded_object : public pybind11::object {
public:
    guarded_object() = default;
    explicit guarded_object(pybind11::object&& owned) : pybind11::object(std::move(owned)) {}
    static guarded_object steal(PyObject* owned) {
        return guarded_object(pybind11::reinterpret_steal<pybind11::object>(owned));
    }
    static guarded_object borrow(PyObject* borrowed) {
        return guarded_object(pybind11::reinterpret_borrow<pybind11::object>(borrowed));
    }

    guarded_object(guarded_object&& other) noexcept = default;
    guarded_object(const guarded_object&) = delete;
    // Assignment would release the old value unguarded.
    guarded_object& operator=(guarded_object&&) = delete;
    guarded_object& operator=(const guarded_object&) = delete;

    ~guarded_object() { release_reference(release().ptr()); }
};
