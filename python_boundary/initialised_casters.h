#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "core/tensor.h"
#include "python_boundary/messages.h"

// pybind11 hands a method an instance made by `T.__new__(T)` without __init__
// by allocating raw, unconstructed memory for it, and the method then runs on
// garbage. These casters refuse such instances with a Python ValueError; a
// class bound in a layer above declares its own beside the class
// (eval/evaluator.h).
// The build includes this header first in every binding file
// (python_boundary/casters.h), so that all of them use the same caster.
namespace pybind11::detail {

template <typename T>
class initialised_instance_caster : public type_caster_base<T> {
public:
    bool load(handle src, bool convert) {
        return this->template load_impl<initialised_instance_caster<T>>(src, convert);
    }

    // Called by load_impl once src is known to be an instance of T.
    void load_value(value_and_holder&& v_h) {
        if (!v_h.holder_constructed()) {
            throw value_error(message::not_initialised(type_id<T>()));
        }
        type_caster_base<T>::load_value(std::move(v_h));
    }
};

template <>
class type_caster<Tensor> : public initialised_instance_caster<Tensor> {};

}  // namespace pybind11::detail
