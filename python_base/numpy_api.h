#pragma once

#include <pybind11/numpy.h>

// Whether `object` is a NumPy array (an ndarray or a subclass of one), told by
// type name: asking NumPy would load it, which a program that never uses
// NumPy must not pay for, and which cannot happen while the interpreter shuts down.
bool is_ndarray(PyObject* object);
bool is_exact_ndarray(PyObject* object);

// The binding library's table of NumPy's C API. Loading it the first time
// imports NumPy and gives the interpreter lock away, so that happens behind
// the unwind barrier (python_base/lock_releasing_call.h); while the
// interpreter shuts down it raises PythonFinalizationError instead, since
// nothing can be imported any more. Call it before any use of NumPy's API.
const pybind11::detail::npy_api& numpy_api();
