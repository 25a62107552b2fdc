// This file is built without the include that every binding file gets (its
// target also holds the barrier, built without exceptions), yet it instantiates
// the binding library's number conversions: it must see the same ones, or the
// linker may keep the library's own for every file.
#include "python_base/casters.h"
#include "python_base/numpy_api.h"

#include <cstring>

#include "python_base/lock_releasing_call.h"

namespace py = pybind11;

namespace {

constexpr const char* ndarray_type_name = "numpy.ndarray";

bool named_ndarray(PyTypeObject* type) { return std::strcmp(type->tp_name, ndarray_type_name) == 0; }

// Read under the interpreter lock only.
bool numpy_api_loaded = false;

[[noreturn]] void refuse_during_shutdown() {
    PyErr_SetString(PyExc_PythonFinalizationError,
                    "NumPy cannot be loaded while the interpreter shuts down; this call needs it.");
    throw py::error_already_set();
}

void load_numpy_api() {
    if (Py_IsFinalizing() != 0) {
        refuse_during_shutdown();
    }
    // NumPy is imported first by a plain call, so that the binding library's
    // own load, which gives the lock away once more, finds it in place.
    const bool loaded = call_releasing_lock([] {
        PyObject* numpy = PyImport_ImportModule("numpy");
        if (numpy == nullptr) {
            return false;
        }
        Py_DECREF(numpy);
        // Only what can leave the binding library's load is caught: a catch-all would stop a forced unwind.
        try {
            py::detail::npy_api::get();
            return true;
        } catch (py::error_already_set& error) {
            error.restore();
        } catch (const std::exception& error) {
            PyErr_SetString(PyExc_ImportError, error.what());
        }
        return false;
    });
    if (!loaded) {
        throw py::error_already_set();
    }
    numpy_api_loaded = true;
}

}  // namespace

bool is_exact_ndarray(PyObject* object) { return named_ndarray(Py_TYPE(object)); }

bool is_ndarray(PyObject* object) {
    PyObject* mro = Py_TYPE(object)->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return named_ndarray(Py_TYPE(object));
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (named_ndarray(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)))) {
            return true;
        }
    }
    return false;
}

const py::detail::npy_api& numpy_api() {
    if (!numpy_api_loaded) {
        load_numpy_api();
    }
    return py::detail::npy_api::get();
}
