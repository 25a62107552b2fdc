#pragma once

#include <Python.h>

// Python's binary-operator protocol for a type whose number slot is a fast
// path of its own (python/operator_slots.h). CPython's generic slot, which a
// class defining __add__ gets, takes an operand for one whose methods answer
// the operator only when the operand's slot is that same generic function;
// so once class Tensor has a slot of its own, handing a call back to the
// generic slot would skip Tensor's own methods. The fallback below runs, for
// the operands given, exactly the method calls that today's sequence (every
// Tensor class on the generic slot) would run at this point of the
// interpreter's operator dispatch, given what that dispatch runs before and
// after it.
struct BinaryOperator {
    binaryfunc PyNumberMethods::*slot;
    binaryfunc fast;     // the fast path installed on Tensor and its subclasses
    binaryfunc generic;  // CPython's slot for classes that define the operator's methods
    PyObject* name;      // "__add__"
    PyObject* reflected; // "__radd__"
};

PyObject* operator_by_methods(const BinaryOperator& op, PyObject* left, PyObject* right);
