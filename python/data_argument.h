#pragma once

#include <memory>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/tensor.h"

// The argument of the nested-list constructor, converted straight into a new
// tensor: its size is read from the rows' lengths and the tensor (values and
// gradient) allocated before any element is converted, so an impossible size
// raises MemoryError at once and no intermediate copy is made.
// - Lists, tuples and other sequences of rows convert element by element;
//   each element's conversion (__float__, __index__) runs at most once.
// - An exact ndarray of two dimensions in the tensor's own layout is copied
//   as one block; one with other real numeric elements (bool, integer, float
//   up to double width; any byte order, any strides) is cast into the tensor
//   by NumPy's own cast, which performs the same C conversion
//   to double as each element's float conversion does; other exact ndarrays
//   of two dimensions convert element by element.
// - Any other object exporting a two-dimensional buffer of native doubles (a
//   Tensor, a memoryview of one) is copied from its buffer.
// Everything else (ndarray subclasses, arrays of other dimensions, other
// buffers, strings, rows holding non-numbers) is refused without running any
// Python code, and the array constructor gets it.
struct NestedRows {
    std::shared_ptr<Tensor> tensor;
};

// Tensor(data): the first constructor, once the conversion has made the tensor.
inline std::shared_ptr<Tensor> tensor_from_rows(NestedRows&& rows) { return std::move(rows.tensor); }

// How a conversion ended when it did not produce a tensor.
enum class RowsLoad { loaded, mismatch, refused_after_conversion };

RowsLoad load_nested_rows(PyObject* source, bool convert, NestedRows& into);

// What the conversion makes of a non-empty exact ndarray of two dimensions
// holding native, aligned float64 in one C-ordered block (the tensor's own
// layout): a plain copy of that block. nullptr for any other object.
std::shared_ptr<Tensor> tensor_from_double_block(PyObject* source);

// The argument that the nested-list conversion refused after running Python
// code of its (a failing __float__, say). The array constructor, tried next,
// refuses it too rather than run that code again: a conversion that calls
// the constructor inside itself would otherwise cost time exponential in its
// depth. Only the two conversions of one constructor call read or write it.
PyObject*& argument_refused_by_rows();

namespace pybind11::detail {

template <>
class type_caster<NestedRows> {
public:
    // Rendered exactly like the standard conversion of a list of lists of floats.
    static constexpr auto name = make_caster<std::vector<std::vector<double>>>::name;
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

    bool load(handle src, bool convert) {
        argument_refused_by_rows() = nullptr;
        switch (load_nested_rows(src.ptr(), convert, value)) {
            case RowsLoad::loaded: return true;
            case RowsLoad::mismatch: return false;
            case RowsLoad::refused_after_conversion: argument_refused_by_rows() = src.ptr(); return false;
        }
        return false;
    }

    operator NestedRows&() { return value; }
    operator NestedRows&&() && { return std::move(value); }

private:
    NestedRows value;
};

}  // namespace pybind11::detail
