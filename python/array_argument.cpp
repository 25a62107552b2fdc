/*
 * Builds a tensor from a two-dimensional float64 array, passing its data pointer and both extents
 * to copied_matrix; any other number of dimensions throws.
 */
#include "python/array_argument.h"

#include <stdexcept>

#include "core/machinery/matrix_storage.h"
#include "python_boundary/messages.h"

namespace py = pybind11;

std::shared_ptr<Tensor> tensor_from_array(const Float64Array& array) {
    if (array.ndim() != 2) {
        throw std::runtime_error(message::array_not_2d);
    }
    // forcecast and c_style guarantee one C-ordered float64 block.
    return std::make_shared<Tensor>(copied_matrix(array.data(), array.shape(0), array.shape(1)));
}
