#include "python/numpy_interop.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/machinery/matrix_storage.h"

namespace py = pybind11;

std::shared_ptr<Tensor> tensor_from_rows(NestedRows&& rows) { return std::move(rows.tensor); }

std::shared_ptr<Tensor> tensor_from_array(const Float64Array& array) {
    if (array.ndim() != 2) {
        throw std::runtime_error("NumPy array must be 2-dimensional to create a Tensor.");
    }
    // forcecast and c_style guarantee one C-ordered float64 block.
    return std::make_shared<Tensor>(copied_matrix(array.data(), array.shape(0), array.shape(1)));
}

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
    const Tensor::Matrix& grad = tensor.grad;
    numpy_api();
    // A new array that owns its storage, filled here: NumPy's own copy may give
    // the interpreter lock away, which a daemon thread at exit must not do.
    py::array_t<double> copy({grad.rows(), grad.cols()});
    if (grad.size() > 0) {
        std::memcpy(copy.mutable_data(), grad.data(), static_cast<std::size_t>(grad.size()) * sizeof(double));
    }
    return copy;
}
