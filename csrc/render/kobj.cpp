// kestro.render.kobj: the scene-object base class Kobj and the setter
// decorator chained.
//
// A scene object owns one message (the envelope kobj_msg.Kobj) for its whole
// life; setters fill it, update() hands it to the engine connection and then
// clears the one-shot fields, so that each send carries only what changed.
// The send cycle and its rules live in kestro/send_cycle.h.

#include <atomic>
#include <cstdint>

#include "kestro/module.h"
#include "kestro/msgtypes.h"
#include "kestro/per_class.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/send_cycle.h"
#include "kestro/sent_copy.h"

#include "identity.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::steal_or_throw;
using kestro::truthy;

namespace {

kestro::Globals G;

// Every constructed object gets a new identity (identity.h), a clone shares
// its original's message and so its identity, and a loaded object keeps the
// one it was saved with.
nb::object new_identity() {
    return steal_or_throw(PyLong_FromUnsignedLongLong(kestro::new_identity()));
}

nb::object proto_of(nb::handle self) { return nb::getattr(self, KSTR("proto")); }

nb::object opcode(nb::handle name) { return nb::getattr(G[KSTR("opcode_msg")], name); }

// Whether the message type has the field. The message of the base type
// "debug" lacks the envelope's name, filepath, transformation and panel_id.
bool lists_field(nb::handle msg, nb::handle field) {
    return kestro::message_type(msg)->field(field) != nullptr;
}

// ---------------------------------------------------------------- chained

// Kobj's own _do_auto_update, set when the class is made.
PyObject *kobj_do_auto_update = nullptr;

// Whether the objects of class cls auto-update as Kobj does: they read
// attributes the ordinary way, their _do_auto_update is Kobj's, and no
// class attribute answers to _auto_update.
bool kobj_auto_update(PyTypeObject *cls) {
    static kestro::PerClass<bool> known;
    return known.get(cls, [&] {
        return cls->tp_getattro == PyObject_GenericGetAttr &&
               _PyType_Lookup(cls, KSTR("_do_auto_update").ptr()) == kobj_do_auto_update &&
               !_PyType_Lookup(cls, KSTR("_auto_update").ptr());
    });
}

// What follows a setter that returned None: self._do_auto_update(); for an
// object that auto-updates as Kobj does, its flag read from its own dict,
// and update() called when it is on.
void auto_update_after_setter(nb::handle self) {
    if (kobj_auto_update(Py_TYPE(self.ptr()))) {
        nb::object dict = kestro::instance_dict(self);
        if (PyDict_Check(dict.ptr()) &&
            !kestro::dict_item_if_present(dict, KSTR("_do_auto_update")).is_valid()) {
            nb::object flag = kestro::dict_item_if_present(dict, KSTR("_auto_update"));
            if (flag.is_valid()) {
                if (truthy(flag))
                    call_method(self, KSTR("update"));
                return;
            }
        }
    }
    call_method(self, KSTR("_do_auto_update"));
}

// The call of a chained method: run the method with exactly the arguments
// given; a None result auto-updates the object and returns it, any other
// result passes through.
PyObject *chained_call(PyObject *callable, PyObject *const *args, size_t nargsf,
                       PyObject *kwnames) {
    kestro::NativeCall call;
    auto *c = (kestro::MethodObject *) callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *self = nargs > 0 ? args[0] : nullptr;
    if (!self && kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < nkw && !self; ++i)
            if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, i), "self") == 0)
                self = args[nargs + i];
    }
    if (!self) {
        PyErr_Format(PyExc_TypeError, "%R missing 1 required positional argument: 'self'",
                     callable);
        return nullptr;
    }
    Py_INCREF(self);  // the method may drop the caller's other references
    PyObject *result = PyObject_Vectorcall(c->func, args, nargsf, kwnames);
    if (result != Py_None) {
        Py_DECREF(self);
        return result;
    }
    Py_DECREF(result);
    PyObject *r = kestro::python_result([&] {
        auto_update_after_setter(self);
        return Py_NewRef(Py_None);
    });
    if (!r) {
        Py_DECREF(self);
        return nullptr;
    }
    Py_DECREF(r);
    return self;
}

const kestro::MethodType &chained_type() {
    static kestro::Once<kestro::MethodType> type;
    return type.get([] { return kestro::MethodType("kestro.render.kobj.chained", chained_call); });
}

nb::object chained(nb::handle method) {
    nb::object wrapper = chained_type().wrap(method);
    G[KSTR("functools")].attr("wraps")(method)(wrapper);
    return wrapper;
}

// ---------------------------------------------------------------- Kobj

void kobj_init(nb::handle self, nb::handle nsocket, nb::handle basetype) {
    nb::setattr(self, KSTR("socket"), nsocket);
    nb::setattr(self, KSTR("_auto_update"), nb::handle(Py_False));

    nb::object proto;
    int is_debug = PyObject_RichCompareBool(basetype.ptr(), KSTR("debug").ptr(), Py_EQ);
    if (is_debug < 0)
        throw nb::python_error();
    if (is_debug) {
        nb::object mod = G[KSTR("import_module")]("kestro.proto.debug_msg");
        proto = nb::getattr(mod, KSTR("Debug"))();
    } else {
        proto = nb::getattr(G[KSTR("kobj_msg")], KSTR("Kobj"))();
    }
    nb::setattr(self, KSTR("proto"), proto);
    nb::setattr(proto, KSTR("id"), new_identity());
    nb::setattr(proto, KSTR("type"), basetype);
    nb::setattr(proto, KSTR("opcode"), opcode(KSTR("DEFAULT")));

    nb::setattr(self, KSTR("name"), KSTR(""));
    call_method(self, KSTR("set_random_unique_name"));
    nb::setattr(self, KSTR("copy"), nb::none());
}

// The state a copy, a deep copy or a pickle restores, as the interpreter
// restores it for a class without __setstate__; then the object joins the
// family of the message it shares.
void kobj_setstate(nb::handle self, nb::handle state) {
    kestro::restore_default_state(self, state);
    kestro::join_family(self);
}

nb::object get_type(nb::handle cls) { return nb::getattr(cls, KSTR("__name__")); }

// "<class name>_<POSIX time><first 8 hex digits of a uuid4>"
void set_random_unique_name(nb::handle self) {
    nb::object type_name = call_method(self, KSTR("get_type"));
    nb::object now = call_method(G[KSTR("datetime")], KSTR("now"));
    nb::object seconds = call_method(now, KSTR("timestamp"));
    nb::str uuid_text = nb::str(call_method(G[KSTR("uuid")], KSTR("uuid4")));
    nb::object hex8 = steal_or_throw(PyUnicode_Substring(uuid_text.ptr(), 0, 8));
    nb::object name = steal_or_throw(
        PyUnicode_FromFormat("%S_%S%S", type_name.ptr(), seconds.ptr(), hex8.ptr()));
    nb::getattr(self, KSTR("set_name"))("context"_a = nb::none(), "name"_a = name);
}

// Renames the object. With a context, a name that another registered object
// answers is refused before anything changes.
nb::object set_name(nb::handle self, nb::handle context, nb::handle name) {
    if (!truthy(name))
        return nb::borrow(self);
    if (truthy(context)) {
        nb::object values = call_method(nb::getattr(context, KSTR("objects")), KSTR("values"));
        for (nb::handle other : values) {
            if (other.is(self))
                continue;
            nb::object other_name = call_method(other, KSTR("get_name"));
            int same = PyObject_RichCompareBool(other_name.ptr(), name.ptr(), Py_EQ);
            if (same < 0)
                throw nb::python_error();
            if (same)
                throw nb::value_error("Name already assigned to an object in the context");
        }
    }
    nb::setattr(self, KSTR("name"), name);
    nb::object proto = proto_of(self);
    if (lists_field(proto, KSTR("name")))  // a "debug" message keeps no name
        nb::setattr(proto, KSTR("name"), nb::getattr(self, KSTR("name")));
    return nb::borrow(self);
}

nb::object get_name(nb::handle self) { return nb::getattr(self, KSTR("name")); }

nb::object yield_data(nb::handle self) { return proto_of(self); }

// Every subclass clears the one-shot fields of its own sub-message here.
void clear_data(nb::handle) {
    PyErr_SetString(PyExc_NotImplementedError, "Must override clear data!");
    throw nb::python_error();
}

nb::object clear_kobj(nb::handle self) {
    nb::object proto = proto_of(self);
    nb::setattr(proto, KSTR("opcode"), opcode(KSTR("DEFAULT")));
    kestro::clear_field_if_present(proto, KSTR("filepath"));
    kestro::clear_field_if_present(proto, KSTR("transformation"));
    return nb::borrow(self);
}

nb::object clear(nb::handle self) {
    call_method(self, KSTR("_clear_data"));
    call_method(self, KSTR("_clear_kobj"));
    return nb::borrow(self);
}

// The message is measured right before add_to_q gets it (kestro::add_to_q):
// the connection's method is looked up first.
nb::object render(nb::handle self, nb::handle debug) {
    nb::object message = call_method(self, KSTR("_yield_data"));
    nb::object add_to_q = nb::getattr(nb::getattr(self, KSTR("socket")), KSTR("add_to_q"));
    nb::object reply = kestro::add_to_q(self, add_to_q, message, debug);
    call_method(self, KSTR("_clear"));
    if (truthy(reply))
        call_method(self, KSTR("_receive"), reply);
    return nb::borrow(self);
}

void receive(nb::handle, nb::handle) {}

// One send cycle for both (kestro/send_cycle.h).
nb::object update(nb::handle self, nb::handle debug) {
    kestro::send(self, debug, kestro::SendKind::update);
    return nb::borrow(self);
}

nb::object debug(nb::handle self) {
    kestro::send(self, nb::handle(Py_True), kestro::SendKind::debug);
    return nb::borrow(self);
}

// REMOVE, sent through the object's update(). An update that sends
// nothing (a Form with no query set) returns with the removal still in the
// message: the opcode goes back to what it was, so that the object's next
// send is no removal.
void kobj_delete(nb::handle self) {
    nb::object msg = proto_of(self);
    nb::object before = nb::getattr(msg, KSTR("opcode"));
    nb::object remove = opcode(KSTR("REMOVE"));
    nb::setattr(msg, KSTR("opcode"), remove);
    kestro::with_one_shot_opcode(msg, [&] { call_method(self, KSTR("update")); });
    if (kestro::compare(nb::getattr(msg, KSTR("opcode")), remove, Py_EQ))
        nb::setattr(msg, KSTR("opcode"), before);
}

void set_transformation(nb::handle self, nb::handle key, nb::handle x, nb::handle y,
                        nb::handle z, nb::handle w = nb::handle()) {
    nb::object vec = nb::getattr(G[KSTR("types_msg")], KSTR("Vec4"))();
    nb::setattr(vec, KSTR("x"), x);
    nb::setattr(vec, KSTR("y"), y);
    nb::setattr(vec, KSTR("z"), z);
    if (w.is_valid())
        nb::setattr(vec, KSTR("w"), w);
    nb::object entries = nb::getattr(proto_of(self), KSTR("transformation"));
    call_method(entries[key], KSTR("CopyFrom"), vec);
}

void position(nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
    set_transformation(self, KSTR("position"), x, y, z);
}

void scale(nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
    set_transformation(self, KSTR("scale"), x, y, z);
}

void rotation(nb::handle self, nb::handle x, nb::handle y, nb::handle z) {
    set_transformation(self, KSTR("rotation"), x, y, z);
}

void quaternion(nb::handle self, nb::handle x, nb::handle y, nb::handle z, nb::handle w) {
    set_transformation(self, KSTR("quaternion"), x, y, z, w);
}

void send_to(nb::handle self, nb::handle panel_kobj) {
    nb::object panel_identity = nb::getattr(proto_of(panel_kobj), KSTR("id"));
    nb::setattr(nb::getattr(proto_of(self), KSTR("panel_id")), KSTR("value"), panel_identity);
}

void add_kobj(nb::handle self, nb::handle kobj) { call_method(kobj, KSTR("send_to"), self); }

void auto_update(nb::handle self, nb::handle autoupdate) {
    nb::setattr(self, KSTR("_auto_update"), autoupdate);
}

nb::object do_auto_update(nb::handle self) {
    if (truthy(nb::getattr(self, KSTR("_auto_update"))))
        call_method(self, KSTR("update"));
    return nb::borrow(self);
}

}  // namespace

KESTRO_MODULE(kobj, m,
              "Kobj, the base class of every scene object, and chained, the decorator of its "
              "setters.\n\n"
              "A scene object owns one message for its life: setters fill it, update() hands it to "
              "the engine connection and then clears the one-shot fields, so that each send "
              "carries only what changed. SentCopy is what an object's copy holds: the bytes "
              "its last send sent, parsed when first read (it pickles as what it reads). "
              "Family is what the objects sharing one message (clones) share, so that they "
              "move into a fresh message together.") {
    m.attr("functools") = nb::module_::import_("functools");
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");
    m.attr("uuid") = nb::module_::import_("uuid");
    m.attr("copy") = nb::module_::import_("copy");
    m.attr("import_module") = nb::module_::import_("importlib").attr("import_module");
    m.attr("abstractmethod") = nb::module_::import_("abc").attr("abstractmethod");
    m.attr("kobj_msg") = nb::module_::import_("kestro.proto.kobj_msg");
    m.attr("opcode_msg") = nb::module_::import_("kestro.proto.opcode_msg");
    m.attr("types_msg") = nb::module_::import_("kestro.proto.types_msg");
    G.bind(m);

    kestro::def_function(m, "chained", &chained, "method"_a,
          "Setter decorator: a method that returns None returns the object instead, "
          "and the object auto-updates when its auto-update flag is on.");
    nb::object chained_fn = G[KSTR("chained")];
    kestro::def_function(m, "_renew_after", &kestro::set_renew_after, "nbytes"_a,
          "Sets the bytes written into a message after which a send moves it into a fresh "
          "one (0: at every send) and returns the value before (for tests).");
    kestro::def_function(m, "_end_identity_block", &kestro::end_identity_block, "left"_a,
          "Lets only `left` identities remain before the next random part is drawn "
          "(for tests).");

    kestro::ClassBuilder c(m, "Kobj");
    c.set("__doc__", nb::str(
        "Base of every scene object: one message, its send and clear cycle.\n\n"
        "The message, proto, is what is sent: update() hands the connection proto as it\n"
        "stands (or, on kestro.socket.Socket, its serialisation), keeps what was sent as\n"
        "copy, then clears the one-shot fields it holds. Writes through proto, or through a\n"
        "part of it a script keeps, reach the next send. Once its sends have written some\n"
        "16 kB into its message, the object moves into a fresh message after a send when\n"
        "nothing else reaches its message, so that memory stays flat;\n"
        "while a part of it is held, or a connection keeps the message it was handed, the\n"
        "message grows with every send as the protobuf runtime's own messages do."));
    c.set("copy", kestro::copy_property());
    m.attr("SentCopy") = kestro::sent_copy_type();
    m.attr("Family") = kestro::family_class();
    c.def("__init__", &kobj_init, "nsocket"_a.none() = nb::none(),
          "basetype"_a.none() = "object",
          "Make the object's message on the connection nsocket, of type basetype.");
    c.def("__setstate__", &kobj_setstate, "state"_a.none(),
          "Restore the attributes of a copy or a pickle; the object joins its family.");
    c.def_classmethod("get_type", &get_type,
          "The type string the object sends: its class name.");
    c.def("set_random_unique_name", &set_random_unique_name,
          "Name the object '<type>_<time><8 hex digits>'.");
    c.def("set_name", &set_name, "context"_a.none(), "name"_a.none(),
          "Rename the object; with a context, a name another object has is refused.");
    c.def("get_name", &get_name,
          "The object's name.");
    c.def("_yield_data", &yield_data);
    c.def_decorated("_clear_data", G[KSTR("abstractmethod")], &clear_data);
    c.def("_clear_kobj", &clear_kobj);
    c.def("_clear", &clear);
    c.def("_render", &render, "debug"_a.none() = false);
    c.def("_receive", &receive, "kobj"_a.none());
    c.def("update", &update, "debug"_a.none() = false,
          "Send what was set since the last send, then clear the one-shot fields.");
    c.def("debug", &debug,
          "Send the message with the STOP opcode and wait for the engine.");
    c.def("delete", &kobj_delete,
          "Remove the object from the engine's scene.");
    c.def_decorated("position", chained_fn, &position, "x"_a.none() = 0, "y"_a.none() = 0,
                    "z"_a.none() = 0,
          "Place the object at (x, y, z).");
    c.def_decorated("scale", chained_fn, &scale, "x"_a.none() = 1, "y"_a.none() = 1,
                    "z"_a.none() = 1,
          "Scale the object by (x, y, z).");
    c.def_decorated("rotation", chained_fn, &rotation, "x"_a.none() = 0, "y"_a.none() = 0,
                    "z"_a.none() = 0,
          "Rotate the object by the Euler angles (x, y, z).");
    c.def_decorated("quaternion", chained_fn, &quaternion, "x"_a.none() = 0, "y"_a.none() = 0,
                    "z"_a.none() = 0, "w"_a.none() = 1,
          "Rotate the object by the quaternion (x, y, z, w).");
    c.def_decorated("send_to", chained_fn, &send_to, "panel_kobj"_a.none(),
          "Place the object in panel_kobj with the next send.");
    c.def_decorated("add_kobj", chained_fn, &add_kobj, "kobj"_a.none(),
          "Place kobj in this panel with its next send.");
    c.def_decorated("auto_update", chained_fn, &auto_update, "auto"_a.none() = true,
          "Switch sending after every setter call on or off.");
    c.def("_do_auto_update", &do_auto_update);
    nb::object cls = c.finish();
    kobj_do_auto_update =  // kept for good, as the module keeps its class
        nb::borrow(_PyType_Lookup((PyTypeObject *) cls.ptr(), KSTR("_do_auto_update").ptr()))
            .release()
            .ptr();
}
