#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <pybind11/numpy.h>

#include "core/tensor.h"
#include "python/data_argument.h"
#include "python_boundary/lock_releasing_call.h"
#include "python_boundary/numpy_api.h"

// The argument of the array constructor, and its conversion.
using Float64Array = pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

namespace pybind11::detail {

// The binding library's array conversion, except that an interrupt or
// MemoryError raised while NumPy converts the argument (in __array__,
// __len__, ...) leaves the call as itself instead of passing for a mismatch,
// and that an argument whose conversion the nested-list constructor already
// ran and refused is not converted a second time. Without conversions only an
// array can match, so nothing else loads NumPy; the converted array is
// released like every reference tarnex holds (python_boundary/lock_releasing_call.h).
template <>
struct pyobject_caster<Float64Array> {
    pyobject_caster() = default;
    pyobject_caster(const pyobject_caster&) = delete;
    pyobject_caster& operator=(const pyobject_caster&) = delete;
    ~pyobject_caster() {
        if (value) {
            release_reference(value->release().ptr());
        }
    }

    bool load(handle src, bool convert) {
        if (!convert && !is_ndarray(src.ptr())) {
            return false;
        }
        const npy_api& api = numpy_api();
        if (!convert && !Float64Array::check_(src)) {
            return false;
        }
        if (std::exchange(argument_refused_by_rows(), nullptr) == src.ptr()) {
            return false;
        }
        constexpr int requirements = npy_api::NPY_ARRAY_ENSUREARRAY_ | array::c_style | array::forcecast;
        PyObject* source = src.ptr();
        PyObject* float64 = dtype::of<double>().release().ptr();
        PyObject* converted = call_releasing_lock([&api, source, float64] {
            return api.PyArray_FromAny_(source, float64, 0, 0, requirements, nullptr);
        });
        if (converted == nullptr) {
            clear_conversion_error();
            return false;
        }
        value = reinterpret_steal<Float64Array>(converted);
        return true;
    }

    static handle cast(const handle& src, return_value_policy /* policy */, handle /* parent */) {
        return src.inc_ref();
    }

    static constexpr auto name = handle_type_name<Float64Array>::name;
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;
    operator Float64Array*() { return &*value; }
    operator Float64Array&() { return *value; }
    operator Float64Array&&() && { return std::move(*value); }

private:
    // Empty until loaded: a default array_t would already load NumPy.
    std::optional<Float64Array> value;
};

}  // namespace pybind11::detail

// Tensor(array): the second constructor, for what the first one refused.
std::shared_ptr<Tensor> tensor_from_array(const Float64Array& array);
