/*
 * Turns a Python subscript into either one double or a new shared tensor. The items of a tuple key
 * are read against the extents of their axes, with an omitted column item standing for the whole
 * axis; any other key picks rows alone. The get_item functions run the matching selection and wrap
 * its result as a Python object, while errors leave as C++ exceptions for pybind11 to translate.
 */
#include "python/indexing.h"

#include "core/index_checks.h"
#include "python_boundary/messages.h"

#include <utility>

namespace py = pybind11;

namespace {

// One item of a key: either a slice adjusted to its axis, or a plain integer.
struct AxisKey {
    bool is_slice;
    Slice slice;
    std::int64_t index;
};

Slice adjusted_slice(py::handle item, std::int64_t extent) {
    Py_ssize_t start = 0;
    Py_ssize_t stop = 0;
    Py_ssize_t step = 0;
    if (PySlice_Unpack(item.ptr(), &start, &stop, &step) < 0) {
        throw py::error_already_set();
    }
    // Clips the bounds to the axis and resolves negative ones: [-2:] on 5 rows becomes 3, 5, 1.
    // For [::-1] it gives 4, -1, -1, where the stop of -1 means before the first item.
    PySlice_AdjustIndices(static_cast<Py_ssize_t>(extent), &start, &stop, step);
    return Slice{start, stop, step};
}

AxisKey read_axis_key(py::handle item, std::int64_t extent) {
    if (PySlice_Check(item.ptr())) {
        return AxisKey{true, adjusted_slice(item, extent), 0};
    }
    return AxisKey{false, Slice{0, 0, 1}, py::cast<std::int64_t>(item)};
}

// An integer item selects exactly its own index, which must exist.
Slice axis_selection(const AxisKey& key, std::int64_t extent) {
    return key.is_slice ? key.slice : single_index(key.index, extent);
}

std::shared_ptr<Tensor> shared(Tensor&& selected) { return std::make_shared<Tensor>(std::move(selected)); }

py::object as_object(Selection&& selection) {
    if (const double* element = std::get_if<double>(&selection)) {
        return py::float_(*element);
    }
    return py::cast(std::get<std::shared_ptr<Tensor>>(std::move(selection)));
}

}  // namespace

Selection tuple_selection(const Tensor& tensor, const py::tuple& key) {
    const Py_ssize_t size = PyTuple_Size(key.ptr());
    if (size > 2) {
        throw py::index_error(message::too_many_subscripts);
    }
    // The checked accessor matters for an empty tuple: it returns null with IndexError set.
    PyObject* first = PyTuple_GetItem(key.ptr(), 0);
    if (first == nullptr) {
        throw py::error_already_set();
    }
    const std::int64_t rows = tensor.data.rows();
    const std::int64_t cols = tensor.data.cols();
    const AxisKey row_key = read_axis_key(first, rows);
    const AxisKey col_key = size == 2 ? read_axis_key(PyTuple_GET_ITEM(key.ptr(), 1), cols)
                                      : AxisKey{true, Slice{0, cols, 1}, 0};
    if (!row_key.is_slice && !col_key.is_slice) {
        return tensor.get_element(element_index(row_key.index), element_index(col_key.index));
    }
    // At most one integer is left here; as a one-index slice it keeps its axis, so t[1, :] on a 3
    // x 4 tensor is 1 x 4.
    const Slice row_selection = axis_selection(row_key, rows);
    const Slice col_selection = axis_selection(col_key, cols);
    return shared(tensor.slice(row_selection, col_selection));
}

Selection single_selection(const Tensor& tensor, const py::object& key) {
    const std::int64_t rows = tensor.data.rows();
    if (PySlice_Check(key.ptr())) {
        const Slice col_selection{0, tensor.data.cols(), 1};
        return shared(tensor.slice(adjusted_slice(key, rows), col_selection));
    }
    std::int64_t row = py::cast<std::int32_t>(key);
    if (row < 0) {
        row += rows;
    }
    return shared(tensor.get_row(static_cast<std::int32_t>(row)));
}

py::object get_item_tuple(const Tensor& tensor, const py::tuple& key) { return as_object(tuple_selection(tensor, key)); }

py::object get_item_single(const Tensor& tensor, const py::object& key) { return as_object(single_selection(tensor, key)); }
