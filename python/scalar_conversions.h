#pragma once

#include <pybind11/pybind11.h>

#include "core/tensor.h"

// float(t) and int(t): the value of a 1 x 1 tensor, as t[0, 0] and
// int(t[0, 0]) give it. Without them Python would parse the tensor's buffer
// as the bytes of a decimal string.
double tensor_float(const Tensor& tensor);
pybind11::int_ tensor_int(const Tensor& tensor);
