#include "python/operator_protocol.h"

namespace {

binaryfunc slot_of(PyTypeObject* type, const BinaryOperator& op) {
    return type->tp_as_number == nullptr ? nullptr : type->tp_as_number->*op.slot;
}

// Whether the type answers the operator by its methods: CPython's generic
// slot, or the fast path that stands in for it on Tensor classes.
bool answers_by_methods(PyTypeObject* type, const BinaryOperator& op) {
    const binaryfunc slot = slot_of(type, op);
    return slot == op.generic || slot == op.fast;
}

bool has_fast_slot(PyTypeObject* type, const BinaryOperator& op) { return slot_of(type, op) == op.fast; }

// self.<name>(other) as the generic slot calls it: looked up on the type
// only, NotImplemented when the type has no such method.
PyObject* call_method(PyObject* self, PyObject* name, PyObject* other) {
    PyObject* method = _PyType_Lookup(Py_TYPE(self), name);
    if (method == nullptr) {
        return PyErr_Occurred() != nullptr ? nullptr : Py_NewRef(Py_NotImplemented);
    }
    Py_INCREF(method);
    PyObject* arguments[3] = {nullptr, self, other};
    PyObject* result = nullptr;
    if (PyType_HasFeature(Py_TYPE(method), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        result = PyObject_Vectorcall(method, arguments + 1, 2, nullptr);
    } else {
        if (descrgetfunc bind = Py_TYPE(method)->tp_descr_get) {
            Py_SETREF(method, bind(method, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
        }
        if (method != nullptr) {
            result = PyObject_Vectorcall(method, arguments + 2, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
    }
    Py_XDECREF(method);
    return result;
}

// Whether right's class overrides the reflected method that left's class
// has: a subclass's override is tried before the left operand's own method.
int reflected_is_overridden(PyObject* left, PyObject* right, PyObject* name) {
    PyObject* on_right = nullptr;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(right)), name, &on_right) < 0) {
        return -1;
    }
    if (on_right == nullptr) {
        return 0;
    }
    PyObject* on_left = nullptr;
    if (PyObject_GetOptionalAttr(reinterpret_cast<PyObject*>(Py_TYPE(left)), name, &on_left) < 0) {
        Py_DECREF(on_right);
        return -1;
    }
    if (on_left == nullptr) {
        Py_DECREF(on_right);
        return 1;
    }
    const int differs = PyObject_RichCompareBool(on_left, on_right, Py_NE);
    Py_DECREF(on_left);
    Py_DECREF(on_right);
    return differs;
}

bool declined(PyObject* result) { return result == Py_NotImplemented; }

// The generic slot's whole sequence, for two operands of different classes
// that both answer by their methods.
PyObject* full_sequence(const BinaryOperator& op, PyObject* left, PyObject* right) {
    bool reflected_pending = true;
    if (PyType_IsSubtype(Py_TYPE(right), Py_TYPE(left))) {
        const int overridden = reflected_is_overridden(left, right, op.reflected);
        if (overridden < 0) {
            return nullptr;
        }
        if (overridden != 0) {
            PyObject* result = call_method(right, op.reflected, left);
            if (!declined(result)) {
                return result;
            }
            Py_DECREF(result);
            reflected_pending = false;
        }
    }
    PyObject* result = call_method(left, op.name, right);
    if (!declined(result) || !reflected_pending) {
        return result;
    }
    Py_DECREF(result);
    return call_method(right, op.reflected, left);
}

}  // namespace

// The interpreter calls the left operand's slot, then the right operand's if
// it differs and the left one declined, except that a right operand of a
// subclass goes first. A generic slot on the other side runs that side's
// part of the sequence itself, so each case below runs only the rest.
PyObject* operator_by_methods(const BinaryOperator& op, PyObject* left, PyObject* right) {
    PyTypeObject* left_type = Py_TYPE(left);
    PyTypeObject* right_type = Py_TYPE(right);
    const bool right_by_methods = left_type != right_type && answers_by_methods(right_type, op);
    if (!answers_by_methods(left_type, op)) {
        // Called for the right operand, after the left one's own slot declined.
        return right_by_methods ? call_method(right, op.reflected, left) : Py_NewRef(Py_NotImplemented);
    }
    if (!right_by_methods) {
        return call_method(left, op.name, right);
    }
    const bool left_fast = has_fast_slot(left_type, op);
    const bool right_fast = has_fast_slot(right_type, op);
    if (left_fast && right_fast) {
        // The interpreter calls nothing else: one slot for both.
        return full_sequence(op, left, right);
    }
    if (left_fast) {
        // The right operand's generic slot calls its reflected method, before
        // this call if it is of a subclass, else after it if this one declines.
        return call_method(left, op.name, right);
    }
    // The left operand's slot is the generic one: it calls the left method alone.
    if (!PyType_IsSubtype(right_type, left_type)) {
        // It ran before this call and declined.
        return call_method(right, op.reflected, left);
    }
    // This call comes first; the generic slot runs the left method after it if it declines.
    const int overridden = reflected_is_overridden(left, right, op.reflected);
    if (overridden != 0) {
        return overridden < 0 ? nullptr : call_method(right, op.reflected, left);
    }
    // The reflected method must not go first, yet it must follow a declining
    // left method: both run here, and if both decline, the generic slot asks
    // the left method once more before the operator fails as it would anyway.
    PyObject* result = call_method(left, op.name, right);
    if (!declined(result)) {
        return result;
    }
    Py_DECREF(result);
    return call_method(right, op.reflected, left);
}
