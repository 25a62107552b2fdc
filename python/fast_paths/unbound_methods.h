#pragma once

#include <Python.h>

// A class member that stands for one of the binding library's functions as
// its own member object (an instancemethod) does: read from the class it is
// the member itself, read from an instance a method bound to the function,
// and its other attributes are the function's. Unlike
// that object, the interpreter calls it unbound, self first, as it calls a
// method descriptor: an operator's generic slot then reaches `entry` without
// making a bound method per call. `entry` must answer every call exactly as
// the function would (it may hand the call on with unbound_method_function).
// A new reference, or nullptr with the exception set.
PyObject* new_unbound_method(PyObject* function, vectorcallfunc entry);

// The library's function behind a member made by new_unbound_method.
PyObject* unbound_method_function(PyObject* method);
