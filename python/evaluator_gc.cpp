#include "evaluator_gc.h"

#include <pybind11/pybind11.h>

#include "stored_objects.h"

namespace py = pybind11;

namespace {

// An instance made by Evaluator.__new__ without __init__ holds no evaluator yet.
Evaluator* held_evaluator(PyObject* self) {
    if (!py::detail::is_holder_constructed(self)) {
        return nullptr;
    }
    return &py::cast<Evaluator&>(py::handle(self));
}

int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    const Evaluator* evaluator = held_evaluator(self);
    return evaluator == nullptr ? 0 : visit_stored_objects(*evaluator, visit, arg);
}

int clear(PyObject* self) {
    if (Evaluator* evaluator = held_evaluator(self)) {
        release_stored_objects(*evaluator);
    }
    return 0;
}

}  // namespace

void enable_evaluator_gc(PyHeapTypeObject* heap_type) {
    PyTypeObject* type = &heap_type->ht_type;
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = traverse;
    type->tp_clear = clear;
}
