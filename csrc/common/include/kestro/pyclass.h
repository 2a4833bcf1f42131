// How a C++ module defines a Python class
// ========================================
//
// Scene classes must be ordinary Python classes: metaclass `type`, instances
// with a __dict__, copy.copy and Python subclasses working, methods that
// scripts override. So a module does not use nanobind's class machinery; it
// builds the class with type(name, bases, namespace):
//
//     static kestro::Globals G;            // names the module binds
//
//     KESTRO_MODULE(text, m) {
//         nb::module_ kobj = nb::module_::import_("kestro.render.kobj");
//         m.attr("Kobj") = kobj.attr("Kobj");
//         m.attr("chained") = kobj.attr("chained");
//         G.bind(m);
//
//         kestro::ClassBuilder c(m, "Text", G[KSTR("Kobj")]);
//         c.def("__init__", &text_init, "nsocket"_a.none(), "text"_a.none() = nb::none());
//         c.def("_clear_data", &text_clear_data);
//         c.def_decorated("set_color", G[KSTR("chained")], &text_set_color,
//                         "rgb"_a.none() = nb::none());
//         c.def("update", &text_update, "debug"_a = false);
//         c.finish();                       // type(...) and m.Text = the class
//     }
//
// Each function takes the instance (or, for def_classmethod, the class) as
// its first parameter, as nb::handle; the annotations name the others.
// State lives in the instance __dict__: read and write it by attribute
// (nb::getattr(self, KSTR("proto")), nb::setattr(...)), call other methods
// through the instance (kestro::call_method(self, KSTR("update"))) so that
// subclasses' overrides run, and call a base's method through the base class
// (G[KSTR("Kobj")].attr("update")(self, debug)).
//
// Each method is a small native callable object (kestro method type below):
// it binds like a function of a class body (descriptor, and the interpreter's
// method-call shortcut), carries __name__, __qualname__, __module__ and
// __doc__ in its own __dict__, and so accepts decorators that set attributes
// (abc.abstractmethod, functools.wraps, classmethod).
#pragma once

#include <nanobind/nanobind.h>

#include <utility>

namespace kestro {

namespace nb = nanobind;

// Layout of every method object: a wrapped callable, an attribute dict and
// the vectorcall entry that runs a call.
struct MethodObject {
    PyObject_HEAD
    PyObject *func;
    PyObject *dict;
    vectorcallfunc vectorcall;
};

// A Python type of method objects whose calls run `call` (called with the
// method object as `callable`; the wrapped callable is its `func`). The
// type binds to instances like a function and has a __dict__.
class MethodType {
  public:
    MethodType(const char *qualified_name, vectorcallfunc call);
    // A new method object of this type wrapping `func`.
    nb::object wrap(nb::handle func) const;
    nb::handle type() const { return (PyObject *) type_; }

  private:
    PyTypeObject *type_;
    vectorcallfunc call_;
};

// func wrapped in a plain method object (calls go straight to func), named
// `name`, with __qualname__ "<owner_qualname>.<name>" and __module__ `module`.
nb::object make_method(nb::handle func, nb::handle name, nb::handle owner_qualname,
                       nb::handle module);

class ClassBuilder {
  public:
    // A class `name` of `module`, with `base` as its only base, or object.
    ClassBuilder(nb::handle module, const char *name, nb::handle base = nb::handle());

    // A method: f(nb::handle self, ...), extra = nanobind annotations of the
    // other parameters (nb::arg / "x"_a, with defaults).
    template <typename Func, typename... Extra>
    ClassBuilder &def(const char *name, Func &&f, const Extra &...extra) {
        return set(name, method(name, std::forward<Func>(f), extra...));
    }

    // A class method: f(nb::handle cls, ...).
    template <typename Func, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, Func &&f, const Extra &...extra) {
        return def_decorated(name, nb::handle((PyObject *) &PyClassMethod_Type),
                             std::forward<Func>(f), extra...);
    }

    // A method passed through a decorator (chained, abstractmethod, ...).
    template <typename Func, typename... Extra>
    ClassBuilder &def_decorated(const char *name, nb::handle decorator, Func &&f,
                                const Extra &...extra) {
        return set(name, decorator(method(name, std::forward<Func>(f), extra...)));
    }

    // The method object alone, for the namespace or a decorator.
    template <typename Func, typename... Extra>
    nb::object method(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name),
                                         nb::is_method(), extra...);
        return make_method(fn, nb::str(name), qualname_, module_name_);
    }

    // Any other class attribute.
    ClassBuilder &set(const char *name, nb::handle value);

    // Creates the class with type(), binds it in the module and returns it.
    nb::object finish();

  private:
    nb::handle module_;
    nb::str name_;
    nb::str qualname_;
    nb::object module_name_;
    nb::tuple bases_;
    nb::dict namespace_;
};

}  // namespace kestro
