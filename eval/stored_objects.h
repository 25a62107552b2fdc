#pragma once

#include <Python.h>

#include <vector>

#include "evaluator.h"

// Lets Python's cycle collector see and break reference cycles that run
// through values stored in an evaluator (an evaluator stored in itself, or in
// an object it holds).

// Calls visit on every Python object the evaluator holds a reference to, as
// tp_traverse must; stops at and returns the first non-zero result.
int visit_stored_objects(const Evaluator& evaluator, visitproc visit, void* arg);

// Releases the values of scopes taken out of an evaluator. A value may be an
// evaluator holding further evaluators: released inside one another, a long
// chain (or a ring the cycle collector breaks) would take one C stack frame
// per link. So while a release runs on a thread, scopes released by nested
// evaluators are queued and released by the outermost call, one after another.
void release_scopes(std::vector<Scope>&& released);

// Drops every stored value, leaving one empty global scope. The values are
// released after the evaluator already holds its new state, so Python code
// run by their release sees a consistent evaluator.
void release_stored_objects(Evaluator& evaluator);
