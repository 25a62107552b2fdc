#pragma once

#include <Python.h>

// Type set-up for class Evaluator: makes its instances take part in Python's
// cycle collection, so a cycle through a stored value can be freed.
void enable_evaluator_gc(PyHeapTypeObject* heap_type);
