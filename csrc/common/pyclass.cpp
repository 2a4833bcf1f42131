#include "kestro/pyclass.h"

#include <structmember.h>

#include <cstddef>

namespace kestro {

namespace {

PyObject *method_descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int method_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = (MethodObject *) self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(m->func);
    Py_VISIT(m->dict);
    return 0;
}

int method_clear(PyObject *self) {
    auto *m = (MethodObject *) self;
    Py_CLEAR(m->func);
    Py_CLEAR(m->dict);
    return 0;
}

void method_dealloc(PyObject *self) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    method_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyObject *method_repr(PyObject *self) {
    auto *m = (MethodObject *) self;
    PyObject *qualname = m->dict ? PyDict_GetItemString(m->dict, "__qualname__") : nullptr;
    if (qualname && PyUnicode_Check(qualname))
        return PyUnicode_FromFormat("<%s %U>", _PyType_Name(Py_TYPE(self)), qualname);
    return PyUnicode_FromFormat("<%s %R>", _PyType_Name(Py_TYPE(self)), m->func);
}

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, (Py_ssize_t) offsetof(MethodObject, vectorcall),
     READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, (Py_ssize_t) offsetof(MethodObject, dict), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyGetSetDef method_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyObject *forward_call(PyObject *self, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
    return PyObject_Vectorcall(((MethodObject *) self)->func, args, nargsf, kwnames);
}

const MethodType &plain_method_type() {
    static const MethodType type("kestro.method", forward_call);
    return type;
}

}  // namespace

MethodType::MethodType(const char *qualified_name, vectorcallfunc call) : call_(call) {
    PyType_Slot slots[] = {
        {Py_tp_members, method_members},
        {Py_tp_getset, method_getset},
        {Py_tp_descr_get, (void *) method_descr_get},
        {Py_tp_call, (void *) PyVectorcall_Call},
        {Py_tp_repr, (void *) method_repr},
        {Py_tp_traverse, (void *) method_traverse},
        {Py_tp_clear, (void *) method_clear},
        {Py_tp_dealloc, (void *) method_dealloc},
        {0, nullptr}};
    PyType_Spec spec = {qualified_name, (int) sizeof(MethodObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR,
                        slots};
    type_ = (PyTypeObject *) PyType_FromSpec(&spec);
    if (!type_)
        throw nb::python_error();
}

nb::object MethodType::wrap(nb::handle func) const {
    auto *m = PyObject_GC_New(MethodObject, type_);
    if (!m)
        throw nb::python_error();
    m->func = nb::borrow(func).release().ptr();
    m->dict = nullptr;
    m->vectorcall = call_;
    PyObject_GC_Track((PyObject *) m);
    return nb::steal((PyObject *) m);
}

nb::object make_method(nb::handle func, nb::handle name, nb::handle owner_qualname,
                       nb::handle module) {
    nb::object m = plain_method_type().wrap(func);
    nb::setattr(m, "__name__", name);
    nb::setattr(m, "__qualname__", nb::str("{}.{}").format(owner_qualname, name));
    nb::setattr(m, "__module__", module);
    nb::setattr(m, "__doc__", nb::getattr(func, "__doc__", nb::none()));
    return m;
}

ClassBuilder::ClassBuilder(nb::handle module, const char *name, nb::handle base)
    : module_(module), name_(name), qualname_(name),
      module_name_(nb::getattr(module, "__name__")),
      bases_(base.is_valid() ? nb::make_tuple(base) : nb::tuple()) {
    namespace_["__module__"] = module_name_;
    namespace_["__qualname__"] = qualname_;
}

ClassBuilder &ClassBuilder::set(const char *name, nb::handle value) {
    namespace_[name] = value;
    return *this;
}

nb::object ClassBuilder::finish() {
    nb::handle type_type((PyObject *) &PyType_Type);
    nb::object cls = type_type(name_, bases_, namespace_);
    nb::setattr(module_, name_, cls);
    return cls;
}

}  // namespace kestro
