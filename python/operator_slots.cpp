/*
 * Answers +, -, * and / directly in the type's number slots when the operands are initialised
 * exact tensors or, for *, one such tensor and a plain number. Any other pair goes to the
 * method-based protocol, which needs the slot and names recorded per operator in a shared table.
 * Installing on the tensor class fills that table and replaces its slots; subclasses are adopted
 * afterwards, since adoption reads the same entries.
 */
#include "python/operator_slots.h"

#include "python/operator_protocol.h"
#include "python/tensor_objects.h"
#include "python_base/lock_releasing_call.h"

namespace {

enum class Operator { add, subtract, multiply, divide };

// Indexed by the value of Operator, so its length must match the enumerators. Entries are empty
// until install_operator_slots runs.
BinaryOperator protocols[4];

const BinaryOperator& protocol(Operator op) { return protocols[static_cast<int>(op)]; }

// A plain float or int factor (subclasses may convert differently). An int
// too large for a double is left to the methods, which refuse it.
bool read_factor(PyObject* object, double& factor) {
    if (PyFloat_CheckExact(object)) {
        factor = PyFloat_AS_DOUBLE(object);
        return true;
    }
    if (!PyLong_CheckExact(object)) {
        return false;
    }
    factor = PyLong_AsDouble(object);
    // -1.0 is also the result for a plain -1, so only a pending error tells failure apart: -1 is
    // accepted, 10**400 is not.
    if (factor == -1.0 && PyErr_Occurred() != nullptr) {
        PyErr_Clear();  // an OverflowError: no Python code runs to release it
        return false;
    }
    return true;
}

PyObject* by_methods(Operator op, PyObject* left, PyObject* right) {
    // The methods may run Python code that gives the interpreter lock away, hence the guard.
    return call_releasing_lock([op, left, right] { return operator_by_methods(protocol(op), left, right); });
}

template <Tensor (Tensor::*operation)(const Tensor&) const, Operator op>
PyObject* tensor_operator(PyObject* left, PyObject* right) {
    if (is_initialised_exact_tensor(left) && is_initialised_exact_tensor(right)) {
        return new_result([left, right] { return (held_tensor(left).*operation)(held_tensor(right)); });
    }
    return by_methods(op, left, right);
}

// t * x and x * t record the same scalar product, as the methods do.
PyObject* multiply(PyObject* left, PyObject* right) {
    const bool left_tensor = is_initialised_exact_tensor(left);
    const bool right_tensor = is_initialised_exact_tensor(right);
    if (left_tensor && right_tensor) {
        return new_result([left, right] { return held_tensor(left) * held_tensor(right); });
    }
    double factor = 0.0;
    // At most one operand is a tensor here, so read_factor looks at the other one; a bool is not
    // an exact int and goes to the methods.
    if ((left_tensor && read_factor(right, factor)) || (right_tensor && read_factor(left, factor))) {
        PyObject* tensor = left_tensor ? left : right;
        return new_result([tensor, factor] { return held_tensor(tensor) * factor; });
    }
    return by_methods(Operator::multiply, left, right);
}

PyObject* interned(const char* name) { return PyUnicode_InternFromString(name); }

void set_up(Operator op, binaryfunc PyNumberMethods::*slot, binaryfunc fast, const char* name,
            const char* reflected, PyTypeObject* type) {
    BinaryOperator& entry = protocols[static_cast<int>(op)];
    // The current slot must be saved as the generic one before the next line overwrites it; a
    // second run on the same type would record the fast slot as generic. The interned names are
    // kept for the life of the process.
    entry = BinaryOperator{slot, fast, type->tp_as_number->*slot, interned(name), interned(reflected)};
    type->tp_as_number->*slot = fast;
}

}  // namespace

void install_operator_slots(pybind11::handle tensor_class) {
    auto* type = reinterpret_cast<PyTypeObject*>(tensor_class.ptr());
    set_up(Operator::add, &PyNumberMethods::nb_add, &tensor_operator<&Tensor::operator+, Operator::add>, "__add__",
           "__radd__", type);
    set_up(Operator::subtract, &PyNumberMethods::nb_subtract,
           &tensor_operator<&Tensor::operator-, Operator::subtract>, "__sub__", "__rsub__", type);
    set_up(Operator::multiply, &PyNumberMethods::nb_multiply, &multiply, "__mul__", "__rmul__", type);
    set_up(Operator::divide, &PyNumberMethods::nb_true_divide,
           &tensor_operator<&Tensor::operator/, Operator::divide>, "__truediv__", "__rtruediv__", type);
}

void adopt_operator_slots(PyTypeObject* subclass) {
    // The subclass and every Tensor class between it and Tensor, so that no
    // two of them meet with different slots either.
    PyObject* mro = subclass->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* type = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (type == tensor_type() || !PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE) ||
            !PyType_IsSubtype(type, tensor_type())) {
            continue;
        }
        for (const BinaryOperator& op : protocols) {
            // Only a slot that is still the generic one is replaced, so a type with a different
            // slot function keeps it and adopting a class twice changes nothing.
            if (type->tp_as_number->*op.slot == op.generic) {
                type->tp_as_number->*op.slot = op.fast;
            }
        }
    }
}
