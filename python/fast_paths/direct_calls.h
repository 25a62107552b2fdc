#pragma once

#include <pybind11/pybind11.h>

// Direct entries for the hot members of class Tensor: matmul, sum, the grad
// getter, indexing and the construction from an array. The member objects stay the binding library's own
// (names, docs, signatures and overloads unchanged): a call with exact,
// initialised tensors and plain arguments goes straight to the core, any
// other call to the library's dispatcher as before.
void install_direct_calls(pybind11::handle tensor_class);
