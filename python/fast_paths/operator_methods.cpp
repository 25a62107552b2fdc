#include "python/fast_paths/operator_methods.h"

#include <stdexcept>
#include <string>

#include "python/fast_paths/tensor_instances.h"
#include "python/fast_paths/translated_call.h"
#include "python/fast_paths/unbound_methods.h"
#include "python_boundary/binary_operators.h"
#include "python_boundary/lock_releasing_call.h"

namespace py = pybind11;

namespace {

// Where every call the fast paths below do not take goes: the library's dispatcher.
PyObject* library_call(PyObject* method, PyObject* const* args, size_t nargsf, PyObject* names) {
    PyObject* function = unbound_method_function(method);
    return call_releasing_lock([function, args, nargsf, names] { return PyObject_Vectorcall(function, args, nargsf, names); });
}

bool two_positional(size_t nargsf, PyObject* names) { return names == nullptr && PyVectorcall_NARGS(nargsf) == 2; }

bool exact_tensors(PyObject* const* args) {
    return is_initialised_exact_tensor(args[0]) && is_initialised_exact_tensor(args[1]);
}

// A plain float or int factor (subclasses may convert differently). An int
// too large for a double is left to the library, which refuses it.
bool read_factor(PyObject* object, double& factor) {
    if (PyFloat_CheckExact(object)) {
        factor = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (!PyLong_CheckExact(object)) {
        return false;
    }
    factor = PyLong_AsDouble(object);
    if (factor == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();  // an OverflowError: no Python code runs to release it
        return false;
    }
    return true;
}

template <BinaryOperator op>
PyObject* elementwise(PyObject* method, PyObject* const* args, size_t nargsf, PyObject* names) {
    if (two_positional(nargsf, names) && exact_tensors(args)) {
        constexpr auto operation = operator_row(op).on_tensors;
        return new_result([args] { return (held_tensor(args[0]).*operation)(held_tensor(args[1])); });
    }
    return library_call(method, args, nargsf, names);
}

// t * x and x * t record the same scalar product, as the library's overloads do.
PyObject* scaled(PyObject* method, PyObject* const* args, size_t nargsf, PyObject* names) {
    double factor = 0.0;
    if (two_positional(nargsf, names) && is_initialised_exact_tensor(args[0]) && read_factor(args[1], factor)) {
        return new_result([args, factor] { return held_tensor(args[0]) * factor; });
    }
    return library_call(method, args, nargsf, names);
}

// The overloads in their order: tensor * tensor, then tensor * factor.
PyObject* multiply(PyObject* method, PyObject* const* args, size_t nargsf, PyObject* names) {
    if (two_positional(nargsf, names) && exact_tensors(args)) {
        return new_result([args] { return held_tensor(args[0]) * held_tensor(args[1]); });
    }
    return scaled(method, args, nargsf, names);
}

void replace(py::handle tensor_class, const char* name, vectorcallfunc entry) {
    const py::object member = tensor_class.attr("__dict__")[name];
    if (!PyInstanceMethod_Check(member.ptr())) {
        throw std::logic_error(std::string("Tensor.") + name + " is not a method of the binding library");
    }
    const py::object method =
        py::reinterpret_steal<py::object>(new_unbound_method(PyInstanceMethod_GET_FUNCTION(member.ptr()), entry));
    if (!method || PyObject_SetAttrString(tensor_class.ptr(), name, method.ptr()) < 0) {
        throw py::error_already_set();
    }
}

}  // namespace

void install_operator_methods(py::handle tensor_class) {
    replace(tensor_class, operator_row(BinaryOperator::add).method, &elementwise<BinaryOperator::add>);
    replace(tensor_class, operator_row(BinaryOperator::sub).method, &elementwise<BinaryOperator::sub>);
    replace(tensor_class, operator_row(BinaryOperator::div).method, &elementwise<BinaryOperator::div>);
    replace(tensor_class, operator_row(BinaryOperator::mul).method, &multiply);
    replace(tensor_class, operator_row(BinaryOperator::mul).reflected_method, &scaled);
}
