// This file is built without the include that every binding file gets (its
// target also holds the barrier, built without exceptions), yet it instantiates
// the binding library's number conversions: it must see the same ones, or the
// linker may keep the library's own for every file.
#include "python_boundary/casters.h"
#include "python_boundary/numpy_api.h"

#include <cstring>

#include "python_boundary/lock_releasing_call.h"
#include "python_boundary/messages.h"

namespace py = pybind11;

namespace {

constexpr const char* ndarray_type_name = "numpy.ndarray";

bool named_ndarray(PyTypeObject* type) { return std::strcmp(type->tp_name, ndarray_type_name) == 0; }

bool named_in_mro(PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return named_ndarray(type);
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        if (named_ndarray(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)))) {
            return true;
        }
    }
    return false;
}

// NumPy's own array type once found: a static type, alive as long as the process.
// Read and written under the interpreter lock only.
PyTypeObject* known_array_type = nullptr;

// Where NumPy keeps its C API, and the array type's place in it.
constexpr const char* array_module_key = "numpy._core._multiarray_umath";
constexpr const char* array_module_name = "_multiarray_umath";
constexpr int array_type_slot = 2;  // PyArray_Type, as in NumPy's own __multiarray_api.h

// A borrowed entry of a dict, or nullptr; the caller's pending error, if
// any, stays as it was.
PyObject* borrowed_entry(PyObject* dict, const char* key) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(dict, key, &value) > 0) {
        Py_DECREF(value);  // the dict keeps its own
    }
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return value;
}

// NumPy's array type if NumPy's extension module is loaded, else nullptr
// (no array can exist then). Read from what the import left in sys.modules:
// no import, no Python code. Only NumPy's own extension module counts, not a
// module a program put under its name; sys.modules may be gone at shutdown.
PyTypeObject* loaded_array_type() {
    if (known_array_type != nullptr) {
        return known_array_type;
    }
    PyObject* modules = PySys_GetObject("modules");
    PyObject* module = modules != nullptr && PyDict_Check(modules) ? borrowed_entry(modules, array_module_key) : nullptr;
    if (module == nullptr || !PyModule_Check(module)) {
        return nullptr;
    }
    const PyModuleDef* definition = PyModule_GetDef(module);
    if (definition == nullptr || definition->m_name == nullptr || std::strcmp(definition->m_name, array_module_name) != 0) {
        return nullptr;
    }
    PyObject* api = borrowed_entry(PyModule_GetDict(module), "_ARRAY_API");
    if (api == nullptr || PyCapsule_IsValid(api, nullptr) == 0) {
        return nullptr;
    }
    known_array_type = static_cast<PyTypeObject*>(static_cast<void**>(PyCapsule_GetPointer(api, nullptr))[array_type_slot]);
    return known_array_type;
}

// Read under the interpreter lock only.
bool numpy_api_loaded = false;

[[noreturn]] void refuse_during_shutdown() {
    PyErr_SetString(PyExc_PythonFinalizationError, message::numpy_at_shutdown);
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
    known_array_type = py::detail::npy_api::get().PyArray_Type_;
    numpy_api_loaded = true;
}

}  // namespace

// The name rules most types out at the cost of a comparison; identity decides.
bool is_exact_ndarray(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    return type == known_array_type ||
           (known_array_type == nullptr && named_ndarray(type) && type == loaded_array_type());
}

bool is_ndarray(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (known_array_type == nullptr && !named_in_mro(type)) {
        return false;
    }
    PyTypeObject* array_type = loaded_array_type();
    return array_type != nullptr && PyType_IsSubtype(type, array_type) != 0;
}

const py::detail::npy_api& numpy_api() {
    if (!numpy_api_loaded) {
        load_numpy_api();
    }
    return py::detail::npy_api::get();
}
