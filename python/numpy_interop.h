/*
 * Declares how tensors are built from nested rows or NumPy arrays, share their storage as a buffer
 * and hand out a gradient copy.
 */
#pragma once

#include <memory>

#include <pybind11/numpy.h>

#include "initialised_casters.h"
#include "nested_rows.h"
#include "tensor.h"

using Float64Array = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

std::shared_ptr<Tensor> tensor_from_rows(NestedRows&& rows);
std::shared_ptr<Tensor> tensor_from_array(const Float64Array& array);
pybind11::buffer_info tensor_buffer(Tensor& tensor);
pybind11::array_t<double> tensor_grad(const Tensor& tensor);
