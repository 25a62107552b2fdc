#include "python/scalar_conversions.h"

#include <string>

namespace py = pybind11;

namespace {

double only_element(const Tensor& tensor) {
    if (tensor.data.rows() != 1 || tensor.data.cols() != 1) {
        throw py::type_error("Only a 1 x 1 Tensor converts to a Python number; this one is " +
                             std::to_string(tensor.data.rows()) + " x " + std::to_string(tensor.data.cols()) + ".");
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
    return py::reinterpret_steal<py::int_>(converted);
}
