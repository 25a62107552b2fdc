#include "python/buffer_and_grad.h"

#include <cstring>

#include "python_boundary/numpy_api.h"

namespace py = pybind11;

py::buffer_info tensor_buffer(Tensor& tensor) {
    // Eigen hands out no storage for an empty matrix; a view still needs a valid address.
    static double empty_storage = 0.0;
    double* first = tensor.data.size() == 0 ? &empty_storage : tensor.data.data();
    const auto item = static_cast<py::ssize_t>(sizeof(double));
    return py::buffer_info(first, item, py::format_descriptor<double>::format(), 2,
                           {tensor.data.rows(), tensor.data.cols()}, {item * tensor.data.cols(), item},
                           /*readonly=*/false);
}

py::array_t<double> tensor_grad(const Tensor& tensor) {
    numpy_api();
    // A gradient not made yet reads as zeros of the values' shape.
    const Tensor::Matrix* grad = tensor.grad_if_made();
    const Eigen::Index rows = grad != nullptr ? grad->rows() : tensor.data.rows();
    const Eigen::Index cols = grad != nullptr ? grad->cols() : tensor.data.cols();
    // A new array that owns its storage, filled here: NumPy's own copy may give
    // the interpreter lock away, which a daemon thread at exit must not do.
    py::array_t<double> copy({rows, cols});
    const auto bytes = static_cast<std::size_t>(rows * cols) * sizeof(double);
    if (bytes == 0) {
        return copy;
    }
    if (grad != nullptr) {
        std::memcpy(copy.mutable_data(), grad->data(), bytes);
    } else {
        std::memset(copy.mutable_data(), 0, bytes);
    }
    return copy;
}
