#pragma once

#include <Python.h>

#include "evaluator.h"

// Lets Python's cycle collector see and break reference cycles that run
// through values stored in an evaluator (an evaluator stored in itself, or in
// an object it holds).

// Calls visit on every Python object the evaluator holds a reference to, as
// tp_traverse must; stops at and returns the first non-zero result.
int visit_stored_objects(const Evaluator& evaluator, visitproc visit, void* arg);

// Drops every stored value, leaving one empty global scope. The values are
// released after the evaluator already holds its new state, so Python code
// run by their release sees a consistent evaluator.
void release_stored_objects(Evaluator& evaluator);
