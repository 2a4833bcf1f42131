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
//     KESTRO_MODULE(text, m, "Text, a string or a number shown in the engine.") {
//         kestro::bind_scene_base(m);     // Kobj, chained (scene.h)
//         G.bind(m);
//
//         kestro::ClassBuilder c(m, "Text", G[KSTR("Kobj")]);
//         c.def("__init__", &text_init, "nsocket"_a.none(), "text"_a.none() = nb::none());
//         c.def("_clear_data", &text_clear_data);
//         c.def_decorated("set_color", G[KSTR("chained")], &text_set_color,
//                         "rgb"_a.none() = nb::none());
//         c.def("update", &text_update, "debug"_a = false);
//         c.finish();                       // type(...) and m.Text = the class
//
//         kestro::def_function(m, "helper", &helper, "x"_a, "One line of doc.");
//     }
//
// Each function takes the instance (or, for def_classmethod, the class) as
// its first parameter, as nb::handle; the annotations name the others, and
// a const char * among them is the docstring. inspect.signature reports the
// annotated parameters with their defaults, and a call with a wrong number
// of arguments or an unknown keyword gets the interpreter's own TypeError.
// Setters write the message through the helpers of setters.h; the clearing
// after a send goes through send_cycle.h.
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

#include <type_traits>
#include <utility>
#include <vector>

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
// method object as `callable`; the wrapped callable is its `func`), which
// begins with a kestro::NativeCall (pyutil.h). The type binds to instances
// like a function and has a __dict__.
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

// Whether obj is a method that a ClassBuilder class defines with def() (a
// native method of the library, not a script's override).
bool is_library_method(nb::handle obj);

// What the Python side is told of a C++ function: its parameters (name and,
// where it has one, default) and its docstring, gathered from the nanobind
// annotations the function is defined with ("x"_a, "x"_a = 1, a const char *
// docstring). Other annotations add nothing.
struct CallableInfo {
    struct Param {
        const char *name;
        nb::object default_value;  // invalid: no default
    };
    std::vector<Param> params;
    const char *doc = nullptr;

    template <typename... Extra>
    static CallableInfo of(const Extra &...extra) {
        CallableInfo info;
        (info.add(extra), ...);
        return info;
    }

  private:
    template <typename T>
    void add(const T &extra) {
        if constexpr (std::is_base_of_v<nb::arg_v, T>) {
            params.push_back({extra.name_, extra.value});
        } else if constexpr (std::is_base_of_v<nb::arg, T>) {
            params.push_back({extra.name_, nb::object()});
        } else if constexpr (std::is_convertible_v<const T &, const char *>) {
            doc = extra;
        }
    }
};

// func wrapped in a plain method object (calls go straight to func), named
// `name`, with __qualname__ "<owner_qualname>.<name>" (just `name` when
// owner_qualname is not valid), __module__ `module`, __doc__ from `info`,
// and an inspect.Signature as __signature__: `first_param` first (self or
// cls; none when it is null), then the parameters of `info`. A call whose
// arguments do not fit the parameters fails with the interpreter's own
// TypeError for such a call ("Panel.set_width() missing 1 required
// positional argument: 'width'").
nb::object make_method(nb::handle func, nb::handle name, nb::handle owner_qualname,
                       nb::handle module, const CallableInfo &info, const char *first_param);

// A function f(...) named `name` as a plain method object of module
// `module` (a module name; None for a callable handed to other code, such as
// a hook or a property's accessor), defined like a method of ClassBuilder
// (annotations name the parameters, a const char * is the docstring). Every
// C++ function the library hands to the interpreter is made here (or by
// ClassBuilder, which comes here), never by nb::cpp_function alone: the
// method object's call is where the interpreter enters the library
// (NativeCall, pyutil.h).
template <typename Func, typename... Extra>
nb::object function(const char *name, Func &&f, nb::handle module, const Extra &...extra) {
    nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
    return make_method(fn, nb::str(name), nb::handle(), module, CallableInfo::of(extra...),
                       nullptr);
}

// A module-level function f(...) of module m (as function() makes it), bound
// as m.<name> and returned.
template <typename Func, typename... Extra>
nb::object def_function(nb::module_ m, const char *name, Func &&f, const Extra &...extra) {
    nb::object wrapped =
        function(name, std::forward<Func>(f), nb::getattr(m, "__name__"), extra...);
    nb::setattr(m, name, wrapped);
    return wrapped;
}

class ClassBuilder {
  public:
    // A class `name` of `module`, with `base` as its only base, or object.
    ClassBuilder(nb::handle module, const char *name, nb::handle base = nb::handle());

    // A method: f(nb::handle self, ...), extra = nanobind annotations of the
    // other parameters (nb::arg / "x"_a, with defaults) and its docstring;
    // inspect.signature reports them as (self, x=...).
    template <typename Func, typename... Extra>
    ClassBuilder &def(const char *name, Func &&f, const Extra &...extra) {
        return set(name, method(name, std::forward<Func>(f), extra...));
    }

    // A class method: f(nb::handle cls, ...).
    template <typename Func, typename... Extra>
    ClassBuilder &def_classmethod(const char *name, Func &&f, const Extra &...extra) {
        nb::handle classmethod((PyObject *) &PyClassMethod_Type);
        return set(name, classmethod(method_with(name, "cls", std::forward<Func>(f), extra...)));
    }

    // A function held by the class without an instance or class parameter,
    // as a function of a class body without `self`: f(...), called on the
    // class (Cls.name(...)).
    template <typename Func, typename... Extra>
    ClassBuilder &def_plain(const char *name, Func &&f, const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name), extra...);
        return set(name, make_method(fn, nb::str(name), qualname_, module_name_,
                                     CallableInfo::of(extra...), nullptr));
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
        return method_with(name, "self", std::forward<Func>(f), extra...);
    }

    // Any other class attribute.
    ClassBuilder &set(const char *name, nb::handle value);

    // Creates the class with type(), binds it in the module and returns it.
    nb::object finish();

  private:
    template <typename Func, typename... Extra>
    nb::object method_with(const char *name, const char *first_param, Func &&f,
                           const Extra &...extra) {
        nb::object fn = nb::cpp_function(std::forward<Func>(f), nb::name(name),
                                         nb::is_method(), extra...);
        return make_method(fn, nb::str(name), qualname_, module_name_,
                           CallableInfo::of(extra...), first_param);
    }

    nb::handle module_;
    nb::str name_;
    nb::str qualname_;
    nb::object module_name_;
    nb::tuple bases_;
    nb::dict namespace_;
};

}  // namespace kestro
