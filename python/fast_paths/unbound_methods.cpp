#include "python/fast_paths/unbound_methods.h"

#include <cstddef>

namespace {

struct UnboundMethod {
    PyObject_HEAD
    PyObject* function;
    vectorcallfunc entry;
};

UnboundMethod* as_method(PyObject* object) { return reinterpret_cast<UnboundMethod*>(object); }

// What the library gives for its own member objects: the member itself read
// from the class (its metaclass sees to that), a bound method of the function
// read from an instance.
PyObject* bind(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    return instance == nullptr ? Py_NewRef(self) : PyMethod_New(as_method(self)->function, instance);
}

// Any other attribute (__name__, __qualname__, __text_signature__) is the function's, as on an instancemethod.
PyObject* attribute(PyObject* self, PyObject* name) {
    PyObject* own = PyObject_GenericGetAttr(self, name);
    if (own != nullptr || !PyErr_ExceptionMatches(PyExc_AttributeError)) {
        return own;
    }
    PyErr_Clear();
    return PyObject_GetAttr(as_method(self)->function, name);
}

PyObject* documentation(PyObject* self, void* /*closure*/) {
    return PyObject_GetAttrString(as_method(self)->function, "__doc__");
}

void release(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    Py_DECREF(as_method(self)->function);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMemberDef members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(UnboundMethod, entry), Py_READONLY, nullptr},
    {"__func__", Py_T_OBJECT_EX, offsetof(UnboundMethod, function), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef properties[] = {
    {"__doc__", &documentation, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(&bind)},
    {Py_tp_getattro, reinterpret_cast<void*>(&attribute)},
    {Py_tp_getset, properties},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&release)},
    {Py_tp_members, members},
    {0, nullptr},
};

PyType_Spec method_type_layout = {
    "tarnex.unbound_method",
    sizeof(UnboundMethod),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    slots,
};

// Made once, kept for the life of the process, as the class whose members use it is.
PyTypeObject* method_type() {
    static PyTypeObject* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&method_type_layout));
    return type;
}

}  // namespace

PyObject* new_unbound_method(PyObject* function, vectorcallfunc entry) {
    PyTypeObject* type = method_type();
    if (type == nullptr) {
        return nullptr;
    }
    UnboundMethod* method = PyObject_New(UnboundMethod, type);
    if (method == nullptr) {
        return nullptr;
    }
    method->function = Py_NewRef(function);
    method->entry = entry;
    return reinterpret_cast<PyObject*>(method);
}

PyObject* unbound_method_function(PyObject* method) { return as_method(method)->function; }
