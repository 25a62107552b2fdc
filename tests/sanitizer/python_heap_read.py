"""Deliberately faulty: copies one double more than a tensor's storage holds.

The sanitizer job runs this with the instrumented module and must see it fail,
which proves that its preloaded runtime watches the module's allocations.
"""
import ctypes

import numpy as np

import tarnex

tensor = tarnex.Tensor([[1.0, 2.0], [3.0, 4.0]])
address = np.asarray(tensor).ctypes.data
print(ctypes.string_at(address, 5 * ctypes.sizeof(ctypes.c_double)))
