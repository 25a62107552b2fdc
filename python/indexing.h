#pragma once

#include <pybind11/pybind11.h>

#include "core/tensor.h"

// t[i, j], t[i, s], t[s, j], t[s, s2], t[i,], t[s,]
pybind11::object get_item_tuple(const Tensor& tensor, const pybind11::tuple& key);
// t[i] (a row, negative counts from the end) and t[s] (a block of rows)
pybind11::object get_item_single(const Tensor& tensor, const pybind11::object& key);
