// Module entry and class registration. Registration follows the member order
// Python sees: overloads of one name are tried in this order. A member marked
// "fast:" keeps its registration (name, signature, overloads, the calls it
// does not take), but the named entry in python/fast_paths/ answers first.
#include <memory>
#include <utility>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "core/tensor.h"
#include "eval/evaluator.h"
#include "python/array_argument.h"
#include "python/buffer_and_grad.h"
#include "python/data_argument.h"
#include "python/evaluator_gc.h"
#include "python/fast_paths/direct_calls.h"
#include "python/fast_paths/operator_methods.h"
#include "python/fast_paths/tensor_instances.h"
#include "python/indexing.h"
#include "python/scalar_conversions.h"
#include "python/text_form.h"

namespace py = pybind11;

namespace {

// Results are returned already owned by a shared_ptr: pybind11 then keeps that
// handle as the holder, one allocation for tensor and count, where a returned
// Tensor value would be moved into a second heap tensor with its own count.
using SharedTensor = std::shared_ptr<Tensor>;

template <Tensor (Tensor::*operation)(const Tensor&) const>
SharedTensor shared_binary(const Tensor& a, const Tensor& b) {
    return std::make_shared<Tensor>((a.*operation)(b));
}

template <Tensor (Tensor::*operation)() const>
SharedTensor shared_unary(const Tensor& t) {
    return std::make_shared<Tensor>((t.*operation)());
}

// Converting the argument may run Python code that initialises this very
// instance (a __float__ that calls __init__ again). The instance then keeps the
// tensor it already holds, as on any second __init__, and the new one is dropped;
// installing it too would leave the instance with two holders.
template <typename Argument, SharedTensor (*make)(Argument)>
void init_once(py::detail::value_and_holder& v_h, Argument argument) {
    SharedTensor made = make(std::forward<Argument>(argument));
    if (!v_h.holder_constructed()) {
        const bool python_subclass = Py_TYPE(v_h.inst) != v_h.type->type;
        py::detail::initimpl::construct<py::class_<Tensor, SharedTensor>>(v_h, std::move(made), python_subclass);
    }
}

// One function for t * x and x * t, so both record the same scalar product.
SharedTensor scaled(const Tensor& tensor, double factor) { return std::make_shared<Tensor>(tensor * factor); }

}  // namespace

PYBIND11_MODULE(tarnex, m) {
    m.doc() = "tarnex C++ core engine";

    // fast: tp_dealloc of the results the fast entries make, dealloc_tensor in tensor_instances.cpp
    py::class_<Tensor, std::shared_ptr<Tensor>> tensor_class(m, "Tensor", py::buffer_protocol());
    tensor_class
        // fast: tp_init for an array in the tensor's own layout, construct in direct_calls.cpp
        .def("__init__", &init_once<NestedRows&&, &tensor_from_rows>, py::detail::is_new_style_constructor())
        // fast: tp_init, as above
        .def("__init__", &init_once<const Float64Array&, &tensor_from_array>, py::detail::is_new_style_constructor())
        .def_buffer(&tensor_buffer)
        // fast: elementwise<...> in operator_methods.cpp
        .def("__add__", &shared_binary<&Tensor::operator+>, py::is_operator())
        // fast: elementwise<...> in operator_methods.cpp
        .def("__sub__", &shared_binary<&Tensor::operator- >, py::is_operator())
        // fast: multiply in operator_methods.cpp
        .def("__mul__", &shared_binary<&Tensor::operator*>, py::is_operator())
        // fast: elementwise<...> in operator_methods.cpp
        .def("__truediv__", &shared_binary<&Tensor::operator/>, py::is_operator())
        // fast: multiply in operator_methods.cpp
        .def("__mul__", &scaled, py::is_operator())
        // fast: scaled in operator_methods.cpp
        .def("__rmul__", &scaled, py::is_operator())
        // fast: matmul in direct_calls.cpp
        .def("matmul", &shared_binary<&Tensor::matmul>)
        // fast: sum in direct_calls.cpp
        .def("sum", &shared_unary<&Tensor::sum>)
        .def("backward", &Tensor::backward)
        // fast: grad in direct_calls.cpp
        .def_property_readonly("grad", &tensor_grad)
        // fast: the subscript slot, subscript in direct_calls.cpp
        .def("__getitem__", &get_item_tuple)
        // fast: the subscript slot, subscript in direct_calls.cpp
        .def("__getitem__", &get_item_single)
        .def("__float__", &tensor_float)
        .def("__int__", &tensor_int)
        .def("__repr__", &tensor_repr);
    // Python names a property in its errors ("property 'grad' of 'Tensor' object
    // has no setter") only when the property was told its name.
    tensor_class.attr("grad").attr("__set_name__")(tensor_class, "grad");
    // The fast entries marked above, installed over the members registered above.
    adopt_tensor_type(tensor_class);
    install_operator_methods(tensor_class);
    install_direct_calls(tensor_class);

    py::class_<Evaluator>(m, "Evaluator", py::custom_type_setup(&enable_evaluator_gc))
        .def(py::init<>())
        .def("assign_variable", &Evaluator::assign_variable)
        .def("get_variable", &Evaluator::get_variable)
        .def("set_grad_enabled", &Evaluator::set_grad_enabled)
        .def("evaluate", &Evaluator::evaluate)
        .def("matmul", &Evaluator::matmul)
        .def("enter_scope", &Evaluator::enter_scope)
        .def("exit_scope", &Evaluator::exit_scope);
}
