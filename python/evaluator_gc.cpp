#include "python/evaluator_gc.h"

#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "eval/evaluator.h"

namespace py = pybind11;

namespace {

// Calls visit on every Python object the evaluator holds a reference to, as
// tp_traverse must; stops at and returns the first non-zero result.
int visit_stored_objects(const Evaluator& evaluator, visitproc visit, void* arg) {
    for (const Scope& scope : evaluator.scopes) {
        for (const auto& binding : scope) {
            const auto* object = std::get_if<py::object>(&binding.second);
            if (object != nullptr && object->ptr() != nullptr) {
                if (const int stop = visit(object->ptr(), arg)) {
                    return stop;
                }
            }
        }
    }
    return 0;
}

// Drops every stored value, leaving one empty global scope. The values are
// released after the evaluator already holds its new state, so Python code
// run by their release sees a consistent evaluator.
void release_stored_objects(Evaluator& evaluator) {
    release_scopes(std::exchange(evaluator.scopes, std::vector<Scope>(1)));
}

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
