#pragma once

#include <pybind11/pybind11.h>

// The operator methods of class Tensor (__add__, __sub__, __mul__,
// __truediv__, __rmul__) as members the interpreter calls unbound
// (python/fast_paths/unbound_methods.h): exact, initialised tensors, and for * a plain
// float or int factor, go straight to the core; any other call goes to the
// binding library's function as before. Every Tensor class keeps CPython's
// own number slots, so `a + b` follows Python's binary-operator protocol
// whatever is later assigned to, or deleted from, any class.
void install_operator_methods(pybind11::handle tensor_class);
