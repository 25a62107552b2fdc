#include "python/fast_paths/tensor_instances.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "python_boundary/lock_releasing_call.h"

namespace py = pybind11;

namespace {

using Holder = std::shared_ptr<Tensor>;

PyTypeObject* tensor_class_type = nullptr;
destructor library_dealloc = nullptr;

// Made by new_tensor_object: no registry entry, weak reference or kept-alive
// object to clear, so releasing the tensor is all there is to do, and that
// runs no Python code (a tensor holds none).
bool made_here(const py::detail::instance* inst) {
    return inst->simple_holder_constructed && !inst->simple_instance_registered && inst->weakrefs == nullptr &&
           !inst->has_patients;
}

void dealloc_tensor(PyObject* self) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (type != tensor_class_type || !made_here(inst)) {
        // Weak reference callbacks may run Python code.
        call_releasing_lock([self] { library_dealloc(self); });
        return;
    }
    reinterpret_cast<Holder&>(inst->simple_value_holder[1]).~Holder();
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace

void adopt_tensor_type(py::handle tensor_class) {
    const py::detail::type_info* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(tensor_class.ptr()));
    // One bound C++ type with a holder that fits the instance: pybind11's simple layout, which the code above reads.
    if (info == nullptr || info->holder_size_in_ptrs > py::detail::instance_simple_holder_in_ptrs()) {
        throw std::logic_error("class Tensor does not have the simple instance layout");
    }
    tensor_class_type = info->type;
    library_dealloc = tensor_class_type->tp_dealloc;
    tensor_class_type->tp_dealloc = dealloc_tensor;
}

PyTypeObject* tensor_type() { return tensor_class_type; }

PyObject* new_tensor_object(Holder&& tensor) {
    PyObject* self = tensor_class_type->tp_alloc(tensor_class_type, 0);
    if (self == nullptr) {
        return nullptr;
    }
    // What the library's own instance creation leaves behind, and then what its cast of an owned result does.
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    inst->simple_layout = true;
    inst->owned = true;
    install_tensor(self, std::move(tensor));
    return self;
}

void install_tensor(PyObject* self, Holder&& tensor) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    inst->simple_value_holder[0] = tensor.get();
    new (&inst->simple_value_holder[1]) Holder(std::move(tensor));
    inst->simple_holder_constructed = true;
}
