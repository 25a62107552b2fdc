#pragma once

#include <Python.h>

// Type set-up for class Evaluator: makes its instances take part in Python's
// cycle collection, so a cycle through a stored value can be freed, and frees
// them through the interpreter's trashcan, so a deep chain of evaluators is
// freed without one C stack frame per link.
void enable_evaluator_gc(PyHeapTypeObject* heap_type);
