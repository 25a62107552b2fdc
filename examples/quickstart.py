"""A first look at tarnex: tensors, their elements, gradients and evaluator scopes."""

import numpy as np

import tarnex

a = tarnex.Tensor([[1.0, 2.0], [3.0, 4.0]])
b = tarnex.Tensor(np.array([[0.5, -1.0], [2.0, 0.0]]))
print("a =", a)
print("a[1, 0] =", a[1, 0])

loss = (a * b).sum()
loss.backward()
print("d loss / d a =\n", a.grad)

ev = tarnex.Evaluator()
ev.assign_variable("x", 3)
ev.enter_scope()
ev.assign_variable("x", "inner")
print("inner x =", ev.get_variable("x"))
ev.exit_scope()
print("outer x =", ev.get_variable("x"))
print("x * 2.5 =", ev.evaluate("*", ev.get_variable("x"), 2.5))
