#include "kestro/pyclass.h"

#include "kestro/pyutil.h"

#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace kestro {

using namespace nb::literals;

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

void method_dealloc(PyObject *self) { dealloc_tracked(self, method_clear); }

PyObject *method_repr(PyObject *self) {
    auto *m = (MethodObject *) self;
    PyObject *type_name = PyType_GetName(Py_TYPE(self));
    if (!type_name)
        return nullptr;
    PyObject *qualname = m->dict ? PyDict_GetItemString(m->dict, "__qualname__") : nullptr;
    PyObject *r = qualname && PyUnicode_Check(qualname)
                      ? PyUnicode_FromFormat("<%U %U>", type_name, qualname)
                      : PyUnicode_FromFormat("<%U %R>", type_name, m->func);
    Py_DECREF(type_name);
    return r;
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

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": names as the interpreter lists
// them in its argument errors.
std::string name_list(const std::vector<std::string> &names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size())
            out += "and ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// The parameters of a signature: their names, and which have no default.
struct Params {
    std::vector<std::string> names;
    std::vector<bool> required;
};

Params read_params(PyObject *sig) {
    Params ps;
    nb::object params = nb::getattr(sig, "parameters").attr("values")();
    nb::object empty = nb::module_::import_("inspect").attr("Parameter").attr("empty");
    for (nb::handle p : params) {
        nb::str name(nb::getattr(p, "name"));
        ps.names.push_back(name.c_str());
        ps.required.push_back(nb::getattr(p, "default").is(empty));
    }
    return ps;
}

// The complaint about the keywords of a call of `fn`, marking in `given` the
// parameters they name; empty when they fit.
std::string keyword_error(const std::string &fn, const Params &ps, PyObject *kwnames,
                          std::vector<bool> &given) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        const char *kw = PyUnicode_AsUTF8(PyTuple_GET_ITEM(kwnames, k));
        if (!kw)
            throw nb::python_error();
        std::size_t i = 0;
        while (i < ps.names.size() && ps.names[i] != kw)
            ++i;
        if (i == ps.names.size())
            return fn + " got an unexpected keyword argument '" + kw + "'";
        if (given[i])
            return fn + " got multiple values for argument '" + kw + "'";
        given[i] = true;
    }
    return {};
}

// The complaint about the count of positional arguments, then about the
// required parameters no argument gave; empty when they fit.
std::string count_error(const std::string &fn, const Params &ps, Py_ssize_t nargs,
                        const std::vector<bool> &given) {
    std::size_t most = ps.names.size(), least = 0;
    for (bool r : ps.required)
        least += r ? 1 : 0;
    if ((std::size_t) nargs > most) {
        std::string takes = least == most ? std::to_string(most)
                                          : "from " + std::to_string(least) + " to " +
                                                std::to_string(most);
        return fn + " takes " + takes + " positional argument" + (most == 1 ? "" : "s") +
               " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given";
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < ps.names.size(); ++i)
        if (ps.required[i] && !given[i])
            missing.push_back(ps.names[i]);
    if (!missing.empty())
        return fn + " missing " + std::to_string(missing.size()) + " required positional argument" +
               (missing.size() == 1 ? "" : "s") + ": " + name_list(missing);
    return {};
}

// The interpreter's own complaint about a call of `callable` with these
// arguments, checked against its __signature__ in the order the interpreter
// checks them (keywords, then the positional count, then what is missing);
// empty when the arguments fit.
std::string argument_error(PyObject *callable, Py_ssize_t nargs,
                           PyObject *kwnames) {
    auto *m = (MethodObject *) callable;
    if (!m->dict)
        return {};
    // Held: reading the signature runs Python code, which may change the
    // method's __dict__ and drop what it held.
    nb::object dict = nb::borrow(m->dict);
    nb::object sig = nb::borrow(PyDict_GetItemString(dict.ptr(), "__signature__"));
    nb::object qualname = nb::borrow(PyDict_GetItemString(dict.ptr(), "__qualname__"));
    if (!sig.is_valid() || !qualname.is_valid() || !PyUnicode_Check(qualname.ptr()))
        return {};
    Params ps = read_params(sig.ptr());
    const char *qualname_text = PyUnicode_AsUTF8(qualname.ptr());
    if (!qualname_text)
        throw nb::python_error();
    std::string fn = std::string(qualname_text) + "()";
    std::vector<bool> given(ps.names.size(), false);
    for (Py_ssize_t i = 0; i < nargs && (std::size_t) i < ps.names.size(); ++i)
        given[(std::size_t) i] = true;
    std::string error = keyword_error(fn, ps, kwnames, given);
    return error.empty() ? count_error(fn, ps, nargs, given) : error;
}

// A call that the binding layer refused for its arguments (nanobind's
// "incompatible function arguments") is reported the interpreter's way when
// the count or the keywords are wrong. Errors raised inside the function,
// and refused argument types, pass unchanged.
void explain_refused_call(PyObject *callable, size_t nargsf,
                          PyObject *kwnames) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    bool refused = false;
    if (value) {
        PyObject *text = PyObject_Str(value);
        if (text) {
            const char *c = PyUnicode_AsUTF8(text);
            refused = c && std::strstr(c, "incompatible function arguments") != nullptr;
            Py_DECREF(text);
        }
        PyErr_Clear();
    }
    std::string message;
    if (refused) {
        try {
            message = argument_error(callable, PyVectorcall_NARGS(nargsf), kwnames);
        } catch (nb::python_error &) {
        } catch (const std::exception &) {
        }
    }
    if (message.empty()) {
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_TypeError, message.c_str());
}

PyObject *forward_call(PyObject *self, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
    NativeCall call;
    PyObject *r = PyObject_Vectorcall(((MethodObject *) self)->func, args, nargsf, kwnames);
    if (!r && PyErr_ExceptionMatches(PyExc_TypeError))
        explain_refused_call(self, nargsf, kwnames);
    return r;
}

// inspect.Signature of a function: `first_param` (when not null), then the
// parameters of `info`, all positional-or-keyword.
nb::object make_signature(const CallableInfo &info, const char *first_param) {
    nb::module_ inspect = nb::module_::import_("inspect");
    nb::object parameter = inspect.attr("Parameter");
    nb::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    nb::list params;
    if (first_param)
        params.append(parameter(first_param, kind));
    for (const CallableInfo::Param &p : info.params) {
        if (p.default_value.is_valid())
            params.append(parameter(p.name, kind, "default"_a = p.default_value));
        else
            params.append(parameter(p.name, kind));
    }
    return inspect.attr("Signature")(params);
}

const MethodType &plain_method_type() {
    static Once<MethodType> type;
    return type.get([] { return MethodType("kestro.method", forward_call); });
}

}  // namespace

// Each module links its own copy of this library, and so makes its own
// method type: they are told by their name and their layout, which no class
// a script defines can have.
bool is_library_method(nb::handle obj) {
    if (!obj.ptr())
        return false;
    PyTypeObject *type = Py_TYPE(obj.ptr());
    return std::strcmp(type->tp_name, "kestro.method") == 0 &&
           PyType_HasFeature(type, Py_TPFLAGS_HAVE_VECTORCALL) &&
           !PyType_HasFeature(type, Py_TPFLAGS_BASETYPE) &&
           type->tp_basicsize == (Py_ssize_t) sizeof(MethodObject) &&
           type->tp_vectorcall_offset == (Py_ssize_t) offsetof(MethodObject, vectorcall);
}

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
                       nb::handle module, const CallableInfo &info, const char *first_param) {
    nb::object m = plain_method_type().wrap(func);
    nb::setattr(m, "__name__", name);
    nb::setattr(m, "__qualname__", owner_qualname.is_valid()
                                       ? nb::object(nb::str("{}.{}").format(owner_qualname, name))
                                       : nb::borrow(name));
    nb::setattr(m, "__module__", module);
    nb::setattr(m, "__doc__", info.doc ? nb::object(nb::str(info.doc)) : nb::none());
    nb::setattr(m, "__signature__", make_signature(info, first_param));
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
