/*
 * Converts a one-element tensor to a Python number; both conversions share one shape check, so an
 * empty tensor raises TypeError before element (0, 0) is read.
 */
#include "python/scalar_conversions.h"

#include "python_boundary/messages.h"

namespace py = pybind11;

namespace {

double only_element(const Tensor& tensor) {
    if (tensor.data.rows() != 1 || tensor.data.cols() != 1) {
        throw py::type_error(message::not_a_python_number(tensor.data.rows(), tensor.data.cols()));
    }
    return tensor.data(0, 0);
}

}  // namespace

double tensor_float(const Tensor& tensor) { return only_element(tensor); }

// The interpreter's own float-to-int conversion: truncation, and its errors for NaN and infinity.
py::int_ tensor_int(const Tensor& tensor) {
    PyObject* converted = PyLong_FromDouble(only_element(tensor));
    if (converted == nullptr) {
        throw py::error_already_set();
    }
    // PyLong_FromDouble returned a new reference; borrowing here would leak it.
    return py::reinterpret_steal<py::int_>(converted);
}
