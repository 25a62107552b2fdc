#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>

#include <pybind11/pybind11.h>

#include "python_boundary/lock_releasing_call.h"

// Number conversions that run an argument's conversion callback (__float__,
// __index__, __int__) at most once and never mistake an interrupt for a
// mismatch. The binding library's own conversions retry a failed callback
// through a second route, so a callback that converts another argument of the
// same kind inside itself costs exponential time in its depth, and they clear
// every error, so Ctrl-C inside a callback came out as a TypeError.
// The build includes this header first in every binding file
// (python_boundary/casters.h), so that all of them agree.
namespace pybind11::detail {

// KeyboardInterrupt, SystemExit and the like (not an Exception) and
// MemoryError are no verdict on the argument: they leave the call as they are.
// Any other error of a callback makes the argument a mismatch; releasing it
// may run Python code (its traceback holds the callback's locals).
inline void clear_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_MemoryError) || !PyErr_ExceptionMatches(PyExc_Exception)) {
        throw error_already_set();
    }
    release_reference(PyErr_GetRaisedException());
}

template <typename T>
class single_attempt_number_caster {
public:
    bool load(handle src, bool convert) {
        if (!src) {
            return false;
        }
        if constexpr (std::is_floating_point_v<T>) {
            return load_float(src.ptr(), convert);
        } else {
            return load_integer(src.ptr(), convert);
        }
    }

    static handle cast(T src, return_value_policy /* policy */, handle /* parent */) {
        if constexpr (std::is_floating_point_v<T>) {
            return PyFloat_FromDouble(static_cast<double>(src));
        } else {
            return PyLong_FromLongLong(static_cast<long long>(src));
        }
    }

    // Rendered exactly like the binding library's own number conversions.
    PYBIND11_TYPE_CASTER(T, io_name<std::is_integral<T>::value>("typing.SupportsInt | typing.SupportsIndex", "int",
                                                                "typing.SupportsFloat | typing.SupportsIndex",
                                                                "float"));

private:
    // No __index__: the interpreter's int() conversion (__int__) is the one attempt.
    static guarded_object as_int(PyObject* src) {
        if (PyLong_Check(src)) {
            return guarded_object::borrow(src);
        }
        if (PyIndex_Check(src)) {
            return guarded_object::steal(call_releasing_lock([src] { return PyNumber_Index(src); }));
        }
        return guarded_object::steal(call_releasing_lock([src] { return PyNumber_Long(src); }));
    }

    bool load_float(PyObject* src, bool convert) {
        if (!convert && !PyFloat_Check(src) && !PyLong_Check(src)) {
            return false;
        }
        // Floats and ints convert without Python code; anything else may run some.
        const double converted = PyFloat_Check(src) || PyLong_CheckExact(src)
                                     ? PyFloat_AsDouble(src)
                                     : call_releasing_lock([src] { return PyFloat_AsDouble(src); });
        if (converted == -1.0 && PyErr_Occurred() != nullptr) {
            clear_conversion_error();
            return false;
        }
        value = static_cast<T>(converted);
        return true;
    }

    // A float never converts to an integer, even with conversions (no silent truncation).
    bool load_integer(PyObject* src, bool convert) {
        if (PyFloat_Check(src) || !(convert || PyLong_Check(src) || PyIndex_Check(src))) {
            return false;
        }
        if (!PyLong_Check(src) && !PyIndex_Check(src) && !PyNumber_Check(src)) {
            return false;
        }
        const guarded_object number = as_int(src);
        if (!number) {
            clear_conversion_error();
            return false;
        }
        const long long read = PyLong_AsLongLong(number.ptr());
        if (read == -1 && PyErr_Occurred() != nullptr) {
            clear_conversion_error();
            return false;
        }
        if (read < std::numeric_limits<T>::min() || read > std::numeric_limits<T>::max()) {
            return false;
        }
        value = static_cast<T>(read);
        return true;
    }
};

template <>
class type_caster<double> : public single_attempt_number_caster<double> {};

template <>
class type_caster<std::int32_t> : public single_attempt_number_caster<std::int32_t> {};

template <>
class type_caster<std::int64_t> : public single_attempt_number_caster<std::int64_t> {};

}  // namespace pybind11::detail
