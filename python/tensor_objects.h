#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "core/tensor.h"

// Python objects of class Tensor made and freed without the binding
// library's generic machinery: a new result needs no type lookup and no entry
// in the library's registry of instances, which only serves to find the
// object of a C++ pointer that is already wrapped; no tensor result ever is.
// Instances the library makes itself (constructors, the evaluator) stay
// registered and are freed by its own deallocation.

// Called once the class exists; installs the direct deallocation.
void adopt_tensor_type(pybind11::handle tensor_class);

PyTypeObject* tensor_type();

// An instance of exactly class Tensor (no subclass) whose __init__ has run.
inline bool is_initialised_exact_tensor(PyObject* object) {
    return Py_TYPE(object) == tensor_type() &&
           reinterpret_cast<pybind11::detail::instance*>(object)->simple_holder_constructed;
}

// Only for objects that passed is_initialised_exact_tensor.
inline Tensor& held_tensor(PyObject* object) {
    return *static_cast<Tensor*>(reinterpret_cast<pybind11::detail::instance*>(object)->simple_value_holder[0]);
}

// A new reference to a new Tensor object owning `tensor`, or nullptr with
// MemoryError set.
PyObject* new_tensor_object(std::shared_ptr<Tensor>&& tensor);
pybind11::object tensor_object(Tensor&& tensor);

// Installs `tensor` in a new, uninitialised instance of exactly class
// Tensor, as the constructor does, but without a registry entry.
void install_tensor(PyObject* self, std::shared_ptr<Tensor>&& tensor);

// Runs make() and returns its result; a C++ exception becomes the Python
// exception the binding library makes of it, and `failed` is returned, as in
// the library's own dispatcher, which also lets a thread's forced unwind through.
template <typename Result, typename Make>
Result translated(Make&& make, Result failed) {
    try {
        return make();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
        return failed;
    }
}

// A new reference made by make(), or nullptr with the exception set.
template <typename Make>
PyObject* translated_result(Make&& make) {
    return translated<PyObject*>(std::forward<Make>(make), nullptr);
}

// A new tensor result computed by compute(), as translated_result.
template <typename Compute>
PyObject* new_result(Compute&& compute) {
    return translated_result([&compute] { return new_tensor_object(std::make_shared<Tensor>(compute())); });
}
