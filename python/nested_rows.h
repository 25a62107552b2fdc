#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/tensor.h"
#include "python/number_casters.h"

// The argument of the nested-list constructor. A NumPy array reaches that
// constructor first, and converting it element by element through Python
// float objects costs about a hundred times a plain copy. So:
// - an exact ndarray of two dimensions with real numeric elements (bool,
//   integer, float up to double width; any byte order, any strides) is cast into
//   the tensor's block by NumPy's own cast. Each element's Python float
//   conversion performs the same C conversion to double, so the values are
//   bit for bit those of the element path (a zero extent gives 0 x 0 there too);
// - any other object exporting a two-dimensional buffer of native doubles (a
//   Tensor, a memoryview of one) is copied element by element from its buffer;
//   the element path would fail on it;
// - every other two-dimensional ndarray keeps the element path, but its size
//   is allocated once first, so an impossible size raises MemoryError before
//   any element is converted.
// Everything else takes the standard path.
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

    bool load_block(handle src) {
        // Lists and tuples, the common case, are neither (and must not load NumPy).
        if (PyList_Check(src.ptr()) || PyTuple_Check(src.ptr())) {
            return false;
        }
        if (isinstance<array>(src)) {
            return load_numeric_array(reinterpret_borrow<array>(src));
        }
        return load_double_buffer(src);
    }

    static bool has_real_numeric_elements(const array& source) {
        const dtype type = source.dtype();
        const char kind = type.kind();
        // Wider floats can overflow double, and NumPy's cast then warns where the element path does not.
        return kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && type.itemsize() <= 8);
    }

    // Zero extents give 0 x 0, as an empty outer or first inner list does.
    void allocate_block(Py_ssize_t n_rows, Py_ssize_t n_cols) {
        if (n_rows > 0 && n_cols > 0) {
            value.block = unwritten_matrix(n_rows, n_cols);
        }
        value.is_block = true;
    }

    bool load_numeric_array(const array& source) {
        if (source.ndim() != 2) {
            return false;
        }
        const Py_ssize_t n_rows = source.shape(0);
        const Py_ssize_t n_cols = source.shape(1);
        if (!is_exact_ndarray(source) || !has_real_numeric_elements(source)) {
            // Fails with bad_alloc now rather than after converting elements for minutes.
            unwritten_matrix(n_rows, n_cols);
            return false;
        }
        allocate_block(n_rows, n_cols);
        if (value.block.size() == 0) {
            return true;
        }
        const auto item = static_cast<ssize_t>(sizeof(double));
        // Any base object keeps NumPy from copying, so the view writes straight into
        // the block (an array as base would pass on its read-only flag).
        array_t<double> target({n_rows, n_cols}, {item * n_cols, item}, value.block.data(), none());
        if (npy_api::get().PyArray_CopyInto_(target.ptr(), source.ptr()) < 0) {
            throw error_already_set();
        }
        return true;
    }

    // Releases the buffer however the copy ends (the allocation may throw).
    struct BufferView {
        Py_buffer view{};
        ~BufferView() { PyBuffer_Release(&view); }
    };

    bool load_double_buffer(handle src) {
        if (PyObject_CheckBuffer(src.ptr()) == 0) {
            return false;
        }
        BufferView held;
        if (PyObject_GetBuffer(src.ptr(), &held.view, PyBUF_RECORDS_RO) != 0) {
            clear_conversion_error();
            return false;
        }
        const Py_buffer& view = held.view;
        const bool native_double = view.format != nullptr && (std::strcmp(view.format, "d") == 0 || std::strcmp(view.format, "@d") == 0);
        if (view.ndim != 2 || view.itemsize != sizeof(double) || !native_double) {
            return false;
        }
        allocate_block(view.shape[0], view.shape[1]);
        const auto* first = static_cast<const char*>(view.buf);
        for (Eigen::Index r = 0; r < value.block.rows(); ++r) {
            for (Eigen::Index c = 0; c < value.block.cols(); ++c) {
                // memcpy: an exporter's strides need not keep doubles aligned.
                std::memcpy(&value.block(r, c), first + r * view.strides[0] + c * view.strides[1], sizeof(double));
            }
        }
        return true;
    }

    NestedRows value;
};

}  // namespace pybind11::detail
