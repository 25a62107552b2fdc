#pragma once

#include <memory>
#include <variant>

#include <pybind11/pybind11.h>

#include "core/tensor.h"

// What a subscript selects: one element, or a new tensor.
using Selection = std::variant<double, std::shared_ptr<Tensor>>;

// t[i, j], t[i, s], t[s, j], t[s, s2], t[i,], t[s,]
Selection tuple_selection(const Tensor& tensor, const pybind11::tuple& key);
// t[i] (a row, negative counts from the end) and t[s] (a block of rows)
Selection single_selection(const Tensor& tensor, const pybind11::object& key);

// The same as the members' results: a float, or a Tensor object.
pybind11::object get_item_tuple(const Tensor& tensor, const pybind11::tuple& key);
pybind11::object get_item_single(const Tensor& tensor, const pybind11::object& key);
