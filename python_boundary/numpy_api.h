#pragma once

#include <pybind11/numpy.h>

// Whether `object` is a NumPy array (an ndarray or a subclass of one), told by
// identity with NumPy's own array type. Neither loads NumPy: a program that
// never uses it must not pay for that, and nothing can be loaded while the
// interpreter shuts down. Before NumPy's extension module is loaded no array
// can exist, and a type that merely bears its name is no array. Neither runs
// Python code.
bool is_ndarray(PyObject* object);
bool is_exact_ndarray(PyObject* object);

// The binding library's table of NumPy's C API. Loading it the first time
// imports NumPy and gives the interpreter lock away, so that happens behind
// the unwind barrier (python_boundary/lock_releasing_call.h); while the
// interpreter shuts down it raises PythonFinalizationError instead, since
// nothing can be imported any more. Call it before any use of NumPy's API.
const pybind11::detail::npy_api& numpy_api();
