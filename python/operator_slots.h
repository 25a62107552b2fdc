#pragma once

#include <pybind11/pybind11.h>

// The number slots of class Tensor (+, -, *, /): exact, initialised tensors,
// and for * a plain float or int on either side, go straight to the core;
// everything else runs the class's operator methods in the order Python's
// binary-operator protocol gives them (python/operator_protocol.h).
void install_operator_slots(pybind11::handle tensor_class);

// A Python subclass of Tensor gets the generic slots when it is created. Its
// instances are therefore handed over to these slots as they are initialised,
// so that a tensor and a subclass instance meet one slot, as they did when
// both had the generic one, rather than two that each run half the protocol.
void adopt_operator_slots(PyTypeObject* subclass);
