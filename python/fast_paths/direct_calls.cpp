/*
 * Puts short native routes in front of the binding library's entries for a few Tensor operations.
 * Installation saves each original function pointer in a file-level variable and writes a local
 * function in its place. At call time that function checks that the arguments are of exact, simple
 * types; if so it computes the result on the held tensors and translates C++ exceptions, otherwise
 * it passes the untouched arguments to the saved pointer. The saved pointers are shared by all
 * calls, so installation has to fill them before a replaced entry can run.
 */
#include "python/fast_paths/direct_calls.h"

#include <array>
#include <stdexcept>
#include <string>

#include "python/fast_paths/tensor_instances.h"
#include "python/fast_paths/translated_call.h"
#include "python/buffer_and_grad.h"
#include "python/data_argument.h"
#include "python/indexing.h"
#include "python_boundary/lock_releasing_call.h"
#include "python_boundary/numpy_api.h"

namespace py = pybind11;

namespace {

// The enumerators index library_entry, and count gives its size, so a new member belongs before
// count.
enum class Member { matmul, sum, grad, count };

// The library's vectorcall entry of each member's function object.
std::array<vectorcallfunc, static_cast<std::size_t>(Member::count)> library_entry{};
binaryfunc library_subscript = nullptr;
initproc library_init = nullptr;

// Calls the saved pointer rather than the one in callable, which now leads back to the functions
// below and would recurse without end.
PyObject* library_call(Member member, PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* names) {
    const vectorcallfunc entry = library_entry[static_cast<std::size_t>(member)];
    return call_releasing_lock([entry, callable, args, nargsf, names] { return entry(callable, args, nargsf, names); });
}

// Positional arguments only, all of them exact, initialised tensors.
bool plain_tensors(PyObject* const* args, size_t nargsf, PyObject* names, Py_ssize_t expected) {
    // PyVectorcall_NARGS masks off the flag bit that nargsf may carry, so comparing nargsf itself
    // could fail for a valid call.
    if (names != nullptr || PyVectorcall_NARGS(nargsf) != expected) {
        return false;
    }
    for (Py_ssize_t i = 0; i < expected; ++i) {
        if (!is_initialised_exact_tensor(args[i])) {
            return false;
        }
    }
    return true;
}

PyObject* matmul(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* names) {
    if (plain_tensors(args, nargsf, names, 2)) {
        return new_result([args] { return held_tensor(args[0]).matmul(held_tensor(args[1])); });
    }
    return library_call(Member::matmul, callable, args, nargsf, names);
}

// The tensor itself is the one expected argument: t.sum() arrives with a count of 1, while any
// further argument makes it 2 and goes to the library.
PyObject* sum(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* names) {
    if (plain_tensors(args, nargsf, names, 1)) {
        return new_result([args] { return held_tensor(args[0]).sum(); });
    }
    return library_call(Member::sum, callable, args, nargsf, names);
}

PyObject* grad(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* names) {
    if (plain_tensors(args, nargsf, names, 1)) {
        // release() gives up the wrapper's reference without dropping it, so the caller receives
        // it as its own.
        return translated_result([args] { return tensor_grad(held_tensor(args[0])).release().ptr(); });
    }
    return library_call(Member::grad, callable, args, nargsf, names);
}

// A new reference to what a subscript selected: a float, or a new Tensor object.
PyObject* new_selection_object(Selection&& selection) {
    if (const double* element = std::get_if<double>(&selection)) {
        return PyFloat_FromDouble(*element);
    }
    return new_tensor_object(std::get<std::shared_ptr<Tensor>>(std::move(selection)));
}

// PyLong_CheckExact rejects int subclasses, bool among them, which therefore take the library's
// route.
bool plain_int_or_none(PyObject* item) { return item == Py_None || PyLong_CheckExact(item); }

// A slice whose bounds convert without running Python code (__index__).
bool plain_slice(PyObject* key) {
    if (!Py_IS_TYPE(key, &PySlice_Type)) {
        return false;
    }
    auto* slice = reinterpret_cast<PySliceObject*>(key);
    return plain_int_or_none(slice->start) && plain_int_or_none(slice->stop) && plain_int_or_none(slice->step);
}

bool plain_item(PyObject* item) { return PyLong_CheckExact(item) || plain_slice(item); }

// For t[1, 0:2] the key is a tuple of an int and a slice, and both pass; t[1, True] fails on its
// second item. An empty tuple passes, since the loop finds nothing to reject.
bool plain_tuple(PyObject* key) {
    if (!PyTuple_CheckExact(key)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(key); ++i) {
        if (!plain_item(PyTuple_GET_ITEM(key, i))) {
            return false;
        }
    }
    return true;
}

// The overload the dispatcher would pick for these keys: a tuple takes the
// first, anything else the second; none of them runs Python code.
PyObject* subscript(PyObject* self, PyObject* key) {
    if (is_initialised_exact_tensor(self)) {
        if (plain_item(key)) {
            return translated_result([self, key] {
                return new_selection_object(single_selection(held_tensor(self), py::reinterpret_borrow<py::object>(key)));
            });
        }
        if (plain_tuple(key)) {
            return translated_result([self, key] {
                return new_selection_object(tuple_selection(held_tensor(self), py::reinterpret_borrow<py::tuple>(key)));
            });
        }
    }
    return call_releasing_lock([self, key] { return library_subscript(self, key); });
}

// Tensor(array) for an array in the tensor's own layout: what the first
// constructor overload makes of it (python/data_argument.h), without the
// dispatcher. A subclass's own __init__ is not this entry.
int construct(PyObject* self, PyObject* args, PyObject* kwargs) {
    // __init__ can be called again on a finished object. install_tensor constructs a holder in
    // place without destroying an earlier one, so an instance that already has one must go to the
    // library. The type test comes first because the instance layout is read only for exact
    // tensors.
    const bool plain_call = Py_TYPE(self) == tensor_type() && kwargs == nullptr && PyTuple_GET_SIZE(args) == 1 &&
                            !reinterpret_cast<py::detail::instance*>(self)->simple_holder_constructed;
    PyObject* source = plain_call ? PyTuple_GET_ITEM(args, 0) : nullptr;
    if (source != nullptr && is_exact_ndarray(source)) {
        std::shared_ptr<Tensor> block;
        // The false result arises only from a translated exception, so -1 is returned with the
        // Python error set. An array of another layout leaves block null without an error and
        // falls through to the library.
        if (!translated([source, &block] { block = tensor_from_double_block(source); return true; }, false)) {
            return -1;
        }
        if (block) {
            argument_refused_by_rows() = nullptr;
            install_tensor(self, std::move(block));
            return 0;
        }
    }
    return call_releasing_lock([self, args, kwargs] { return library_init(self, args, kwargs); });
}

// The function object behind a method or a read-only property.
PyCFunctionObject* library_function(py::handle tensor_class, const char* name) {
    // Reading the class's __dict__ yields the stored member itself, with no descriptor binding
    // applied.
    const py::object member = tensor_class.attr("__dict__")[name];
    PyObject* function = PyInstanceMethod_Check(member.ptr()) ? PyInstanceMethod_GET_FUNCTION(member.ptr())
                                                              : member.attr("fget").ptr();
    // A null vectorcall would be saved as the fallback and crash the first call that needed it.
    if (!PyCFunction_Check(function) || reinterpret_cast<PyCFunctionObject*>(function)->vectorcall == nullptr) {
        throw std::logic_error(std::string("Tensor.") + name + " is not a function object of the binding library");
    }
    // The class keeps it alive.
    return reinterpret_cast<PyCFunctionObject*>(function);
}

// The old pointer must be saved before it is overwritten. A second run for the same member would
// save the replacement as its own fallback, and library_call would then never end.
void redirect(py::handle tensor_class, const char* name, Member member, vectorcallfunc entry) {
    PyCFunctionObject* function = library_function(tensor_class, name);
    library_entry[static_cast<std::size_t>(member)] = function->vectorcall;
    function->vectorcall = entry;
}

}  // namespace

void install_direct_calls(py::handle tensor_class) {
    redirect(tensor_class, "matmul", Member::matmul, &matmul);
    redirect(tensor_class, "sum", Member::sum, &sum);
    redirect(tensor_class, "grad", Member::grad, &grad);
    auto* type = reinterpret_cast<PyTypeObject*>(tensor_class.ptr());
    // As in redirect, each slot is read before it is replaced, so this too must run only once per
    // process.
    library_subscript = type->tp_as_mapping->mp_subscript;
    type->tp_as_mapping->mp_subscript = &subscript;
    library_init = type->tp_init;
    type->tp_init = &construct;
}
