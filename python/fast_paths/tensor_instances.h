#pragma once

#include <memory>

#include <pybind11/pybind11.h>

#include "core/tensor.h"

// Python objects of class Tensor read, made and freed without the binding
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

// Installs `tensor` in a new, uninitialised instance of exactly class
// Tensor, as the constructor does, but without a registry entry.
void install_tensor(PyObject* self, std::shared_ptr<Tensor>&& tensor);
