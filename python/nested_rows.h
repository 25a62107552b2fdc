#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "matrix_storage.h"
#include "tensor.h"

// The argument of the nested-list constructor. A NumPy array reaches that
// constructor first, and converting it row by row through Python float
// objects costs about a hundred times a plain copy. An exact, C-contiguous,
// native-endian float64 ndarray of two dimensions is therefore copied as one
// block; the standard conversion of the same array would give the very same
// values (a zero extent gives 0 x 0 there too), and it never refuses such an
// array, so the result is unchanged. Everything else takes the standard path.
struct NestedRows {
    std::vector<std::vector<double>> rows;
    Tensor::Matrix block;
    bool is_block = false;
};

namespace pybind11::detail {

template <>
class type_caster<NestedRows> {
    using standard_caster = make_caster<std::vector<std::vector<double>>>;

public:
    // Rendered exactly like the standard conversion's parameter.
    static constexpr auto name = standard_caster::name;
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

    bool load(handle src, bool convert) {
        if (load_block(src)) {
            return true;
        }
        standard_caster standard;
        if (!standard.load(src, convert)) {
            return false;
        }
        value.rows = cast_op<std::vector<std::vector<double>>&&>(std::move(standard));
        return true;
    }

    operator NestedRows&() { return value; }
    operator NestedRows&&() && { return std::move(value); }

private:
    // The exact type only: a subclass may iterate differently (numpy.matrix does).
    static bool is_exact_ndarray(handle src) { return std::strcmp(Py_TYPE(src.ptr())->tp_name, "numpy.ndarray") == 0; }

    // Releases the array's buffer however the copy ends (the allocation may throw).
    struct BufferView {
        Py_buffer view{};
        ~BufferView() { PyBuffer_Release(&view); }
    };

    bool load_block(handle src) {
        if (!is_exact_ndarray(src)) {
            return false;
        }
        BufferView held;
        if (PyObject_GetBuffer(src.ptr(), &held.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return false;
        }
        const Py_buffer& view = held.view;
        const bool fits = view.ndim == 2 && view.itemsize == sizeof(double) && std::strcmp(view.format, "d") == 0;
        if (fits) {
            const Py_ssize_t n_rows = view.shape[0];
            const Py_ssize_t n_cols = view.shape[1];
            if (n_rows > 0 && n_cols > 0) {
                value.block = unwritten_matrix(n_rows, n_cols);
                value.block = Eigen::Map<const Tensor::Matrix>(static_cast<const double*>(view.buf), n_rows, n_cols);
            }
            value.is_block = true;
        }
        return fits;
    }

    NestedRows value;
};

}  // namespace pybind11::detail
