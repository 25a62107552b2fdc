#pragma once

#include <pybind11/numpy.h>

#include "core/tensor.h"

// The tensor's values as a writable buffer (the buffer protocol, so
// numpy.asarray(t) shares them), and its gradient as a new NumPy array.
pybind11::buffer_info tensor_buffer(Tensor& tensor);
pybind11::array_t<double> tensor_grad(const Tensor& tensor);
