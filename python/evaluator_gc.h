#pragma once

#include <Python.h>

// Type set-up for class Evaluator: makes its instances take part in Python's
// cycle collection, so that the collector sees and breaks reference cycles
// that run through values stored in an evaluator (an evaluator stored in
// itself, or in an object it holds).
void enable_evaluator_gc(PyHeapTypeObject* heap_type);
