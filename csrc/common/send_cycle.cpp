// The send cycle (kestro/send_cycle.h): the two ways a message reaches a
// connection, and the renewal (the clearing after a send is clearing.cpp's,
// who reaches a message reach.cpp's).
#include "kestro/send_cycle.h"

#include "kestro/clearing.h"
#include "kestro/msgtypes.h"
#include "kestro/nesting.h"
#include "kestro/per_class.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/sent_copy.h"
#include "kestro/socket_send.h"

#include <structmember.h>

#include <cstddef>

#include <vector>

namespace kestro {

// ---------------------------------------------------------------- the connection

namespace {

nb::object proto_of(nb::handle self) { return nb::getattr(self, KSTR("proto")); }

nb::handle kobj_module() {
    static Once<nb::object> m;
    return m.get([] { return nb::object(nb::module_::import_("kestro.render.kobj")); });
}

nb::object opcode(const char *name) {
    return nb::getattr(nb::getattr(kobj_module(), KSTR("opcode_msg")), name);
}

// Whether the object's class sends the way Kobj does (its _render hands
// `proto` itself to add_to_q), so that the library's own connection may be
// handed the message with its bytes instead.
bool plain_render(nb::handle self) {
    struct Base {
        nb::object render, yield_data;
    };
    static Once<Base> base;
    static PerClass<bool> known;
    const Base &kobj = base.get([] {
        nb::object cls = nb::getattr(kobj_module(), KSTR("Kobj"));
        return Base{nb::getattr(cls, KSTR("_render")), nb::getattr(cls, KSTR("_yield_data"))};
    });
    // Held: the look-ups may run code that gives self another class.
    nb::object cls = nb::borrow((PyObject *) Py_TYPE(self.ptr()));
    return known.get((PyTypeObject *) cls.ptr(), [&] {
        return nb::getattr(cls, KSTR("_render")).is(kobj.render) &&
               nb::getattr(cls, KSTR("_yield_data")).is(kobj.yield_data);
    });
}

// Where the class defines `name`: the position in its method order, or a
// large number when nothing does.
Py_ssize_t defined_at(PyTypeObject *cls, nb::handle name) {
    // The order and each class's dict are held for the walk: a key's __eq__
    // run by a look-up may assign the class's __bases__, which replaces
    // (and may free) the order tuple, or drop a class.
    PyObject *order = cls->tp_mro;
    if (!order)
        return PY_SSIZE_T_MAX;
    nb::object mro = nb::borrow(order);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        nb::object base = nb::borrow(PyTuple_GET_ITEM(mro.ptr(), i));
        if (!PyType_Check(base.ptr()) || !((PyTypeObject *) base.ptr())->tp_dict)
            continue;
        nb::object dict = nb::borrow(((PyTypeObject *) base.ptr())->tp_dict);
        int r = PyDict_Contains(dict.ptr(), name.ptr());
        if (r < 0)
            throw nb::python_error();
        if (r)
            return i;
    }
    return PY_SSIZE_T_MAX;
}

// Whether the dict has the key.
bool owns(nb::handle dict, nb::handle name) {
    int r = PyDict_Contains(dict.ptr(), name.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// Whether the connection's class offers send_parts with nothing
// redefining add_to_q after it (a subclass that replaces add_to_q alone
// keeps receiving every message there).
bool class_sends_parts(nb::handle conn) {
    static PerClass<bool> known;
    nb::object cls = nb::borrow((PyObject *) Py_TYPE(conn.ptr()));  // held, as above
    return known.get((PyTypeObject *) cls.ptr(), [&] {
        auto *type = (PyTypeObject *) cls.ptr();
        Py_ssize_t parts_at = defined_at(type, KSTR("send_parts"));
        return parts_at != PY_SSIZE_T_MAX && defined_at(type, KSTR("add_to_q")) >= parts_at;
    });
}

// The connection, when self sends the way Kobj does, its connection's
// class offers send_parts and nothing redefines add_to_q after it (a
// subclass or an object that replaces add_to_q alone keeps receiving every
// message there), so that its send_parts is called; else an invalid object.
nb::object library_connection(nb::handle self) {
    if (!plain_render(self))
        return nb::object();
    nb::object conn = attr_or_none(self, KSTR("socket"));
    // The object's own attributes come before its class's.
    nb::object own = instance_dict(conn);
    bool sends_parts;
    if (PyDict_Check(own.ptr()) && owns(own, KSTR("send_parts")))
        sends_parts = true;
    else if (PyDict_Check(own.ptr()) && owns(own, KSTR("add_to_q")))
        sends_parts = false;
    else
        sends_parts = class_sends_parts(conn);
    return sends_parts ? conn : nb::object();
}

// ---------------------------------------------------------------- the sends

// body(), work that follows a send that counted as sent: when `pending`
// holds an error met after that, that error is what the send raises, and an
// error of body's own becomes its context.
template <typename Body>
void after_sending(nb::handle pending, Body &&body) {
    if (!pending.is_valid())
        return body();
    try {
        body();
    } catch (nb::python_error &e) {
        e.restore();
        nb::object own = take_error();
        PyObject *context = PyException_GetContext(pending.ptr());
        if (context)
            Py_DECREF(context);
        else
            PyException_SetContext(pending.ptr(), own.release().ptr());
    }
}

// call(), the call that leads to a send of msg (kestro/socket_send.h): an
// error it raises before the send counted as sent passes on; one raised
// after is returned, to be raised once the cycle has done what follows a
// send.
template <typename Call>
nb::object watched(nb::handle msg, Call &&call) {
    SentWatch watch(msg);
    try {
        call();
    } catch (nb::python_error &e) {
        if (!watch.sent())
            throw;
        e.restore();
        return take_error();
    }
    return nb::object();
}

// After a send of the library's own connection: the one-shot fields
// cleared (by the frame the send made of msg when the object clears as
// declared, kestro/clearing.h; else by the class's _clear), panel_id after
// an update, then a reply received. `frame` is invalid when the connection
// made none.
void clear_and_receive(nb::handle self, nb::handle msg, nb::handle frame, nb::handle reply,
                       SendKind kind) {
    const bool update = kind == SendKind::update;
    if (!frame.is_valid() || !clear_by_frame(self, msg, frame, update)) {
        call_method(self, KSTR("_clear"));
        if (update)
            clear_field_if_present(proto_of(self), KSTR("panel_id"));
    }
    if (truthy(reply))
        call_method(self, KSTR("_receive"), reply);
}

// copy.deepcopy(msg) as the kobj module names it when the call runs. The
// runtime's deep copy of one of its messages is what the parse of the
// message's serialisation gives, and the parse costs less (a deep copy
// copies field by field; `body` is at hand from the check of nesting): it is
// taken while the module's `copy` is the copy module, with the deepcopy it
// had when first seen here, and msg's class keeps the runtime's own
// __deepcopy__.
nb::object deep_copy(nb::handle msg, nb::handle body) {
    struct Own {
        nb::object module, deepcopy, message_deepcopy;
    };
    static Once<Own> own;
    const Own &o = own.get([] {
        nb::object module = nb::module_::import_("copy");
        nb::object message = import_from("kestro.proto.kobj_msg", "Kobj");
        return Own{module, nb::getattr(module, KSTR("deepcopy")),
                   nb::getattr(message, KSTR("__deepcopy__"))};
    });
    nb::object copy = nb::getattr(kobj_module(), KSTR("copy"));
    nb::object cls = nb::borrow((PyObject *) Py_TYPE(msg.ptr()));
    if (copy.is(o.module) && nb::getattr(copy, KSTR("deepcopy")).is(o.deepcopy) &&
        nb::getattr(cls, KSTR("__deepcopy__"), nb::none()).is(o.message_deepcopy))
        return call_method(cls, KSTR("FromString"), body);
    return call_method(copy, KSTR("deepcopy"), msg);
}

// A connection of the script's own: the message measured (nesting.h), the
// deep copy, then proto itself handed to add_to_q by _render, which
// measures it again right before (add_to_q): the `copy` setter and code
// run at the allocations between may have changed it. When what _render
// raises comes after the message counted as sent on the library's own
// connection (a Socket subclass that redefines add_to_q and passes the
// message on), the class's clearing runs (Kobj's _render raised before its
// own; clearing again what a _render of a subclass cleared changes
// nothing) and the error is returned, to be raised after the rest of the
// cycle.
nb::object hand_over(nb::handle self, nb::handle debug, SendKind kind) {
    {
        nb::object msg = proto_of(self);
        nb::object body = serialise_within_limit(self, msg);
        nb::setattr(self, KSTR("copy"), deep_copy(msg, body));
    }
    nb::object msg = proto_of(self);
    nb::object pending = watched(msg, [&] {
        if (kind == SendKind::update) {
            call_method(self, KSTR("_render"), debug);
            return;
        }
        nb::setattr(msg, KSTR("opcode"), opcode("STOP"));
        with_one_shot_opcode(
            msg, [&] { nb::getattr(self, KSTR("_render"))(nb::arg("debug") = true); });
    });
    msg = nb::object();
    after_sending(pending, [&] {
        if (pending.is_valid())
            call_method(self, KSTR("_clear"));
        if (kind == SendKind::update)
            clear_field_if_present(proto_of(self), KSTR("panel_id"));
    });
    return pending;
}

// The maker of the parts of the frame of a send of the library's own
// connection (make_parts, handed to its send_parts): a call makes the
// message's serialisation, once, keeps those very bytes as `copy`
// (sent_copy.h) before they go, notes them as the frame the send made, and
// returns (body,). What it holds is its own: none of it is an attribute a
// connection could reach and change.
struct PartsMaker {
    PyObject_HEAD
    PyObject *self, *msg;
    PyObject *before;  // the opcode before a debug send, or null
    PyObject *frame;   // the body made last, or null
    vectorcallfunc vectorcall;
};

int maker_traverse(PyObject *m, visitproc visit, void *arg) {
    auto *p = (PartsMaker *) m;
    Py_VISIT(Py_TYPE(m));
    Py_VISIT(p->self);
    Py_VISIT(p->msg);
    Py_VISIT(p->before);
    Py_VISIT(p->frame);
    return 0;
}

int maker_clear(PyObject *m) {
    auto *p = (PartsMaker *) m;
    Py_CLEAR(p->self);
    Py_CLEAR(p->msg);
    Py_CLEAR(p->before);
    Py_CLEAR(p->frame);
    return 0;
}

void maker_dealloc(PyObject *m) { dealloc_tracked(m, maker_clear); }

PyObject *make_parts(PyObject *callable, PyObject *const *, size_t nargsf, PyObject *kwnames) {
    if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0)) {
        PyErr_SetString(PyExc_TypeError, "make_parts() takes no arguments");
        return nullptr;
    }
    return python_result([&] {
        auto *p = (PartsMaker *) callable;  // made by parts_maker: its send's, whole
        // Held: what runs below (a gc callback) may run the maker again.
        nb::object self = nb::borrow(p->self), msg = nb::borrow(p->msg);
        nb::object before = nb::borrow(p->before);
        nb::object body = serialise_within_limit(self, msg);
        keep_sent(self, (PyObject *) Py_TYPE(msg.ptr()), body, before);
        PyObject *old = p->frame;
        p->frame = nb::object(body).release().ptr();
        Py_XDECREF(old);  // bytes: frees without running code
        return nb::make_tuple(body).release().ptr();
    });
}

PyMemberDef maker_members[] = {
    {"__vectorcalloffset__", T_PYSSIZET, (Py_ssize_t) offsetof(PartsMaker, vectorcall), READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr}};

PyType_Slot maker_slots[] = {{Py_tp_traverse, (void *) maker_traverse},
                             {Py_tp_clear, (void *) maker_clear},
                             {Py_tp_dealloc, (void *) maker_dealloc},
                             {Py_tp_call, (void *) PyVectorcall_Call},
                             {Py_tp_members, maker_members},
                             {0, nullptr}};

PyType_Spec maker_spec = {"kestro.make_parts", sizeof(PartsMaker), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                              Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          maker_slots};

// A maker for a send of msg, self's message (`before` invalid but for a
// debug send).
nb::object parts_maker(nb::handle self, nb::handle msg, nb::handle before) {
    static Once<nb::object> type;
    auto *tp = (PyTypeObject *) type.get([] { return steal_or_throw(PyType_FromSpec(&maker_spec)); })
                   .ptr();
    nb::object made = steal_or_throw(tp->tp_alloc(tp, 0));  // zeroed
    auto *p = (PartsMaker *) made.ptr();
    p->self = nb::handle(self).inc_ref().ptr();
    p->msg = nb::handle(msg).inc_ref().ptr();
    p->before = before.is_valid() ? nb::handle(before).inc_ref().ptr() : nullptr;
    p->vectorcall = make_parts;
    return made;
}

// The body the maker made last, or an invalid object.
nb::object frame_made(nb::handle maker) { return nb::borrow(((PartsMaker *) maker.ptr())->frame); }

// The library's own connection: the message's serialisation, made once,
// is what goes out, and `copy` is those very bytes, kept before they go: a
// send that fails midway keeps what it tried to send. The connection makes
// them when the send's turn comes (make_parts), so that what code run
// meanwhile sends on it goes out after this frame. An error raised once the
// send counted as sent (kestro/socket_send.h) is returned, to be raised
// after the rest of the cycle: the send was made.
nb::object send_bytes(nb::handle self, nb::handle conn, nb::handle debug, SendKind kind) {
    nb::object msg = proto_of(self);
    nb::object before;
    nb::object pending;
    auto send = [&] {
        nb::object reply = nb::none();
        nb::object maker = parts_maker(self, msg, before);
        pending = watched(msg, [&] {
            reply = call_method(conn, KSTR("send_parts"), msg, maker, debug);
        });
        nb::object sent = std::move(msg);
        nb::object frame = frame_made(maker);
        maker = nb::object();
        after_sending(pending, [&] { clear_and_receive(self, sent, frame, reply, kind); });
    };
    if (kind == SendKind::update) {
        send();
        return pending;
    }
    nb::object stopped = msg;  // held: the send lets go of msg
    before = nb::getattr(msg, KSTR("opcode"));
    nb::setattr(msg, KSTR("opcode"), opcode("STOP"));
    with_one_shot_opcode(stopped, send);
    return pending;
}

// What an error raised after its send counted as sent says of the send
// (PEP 678), the one wording of it, added with BaseException's own
// add_note; a failure to add it is dropped: the error stands.
void note_sent(nb::handle exc, SendKind kind) {
    static Once<nb::object> add_note;
    nb::handle add = add_note.get([] {
        return nb::getattr(nb::handle((PyObject *) PyExc_BaseException), KSTR("add_note"));
    });
    PyObject *note = PyUnicode_FromFormat(
        "The %s went out before this was raised (its frame was written whole, or recorded): "
        "it counts as sent, and the object's copy holds what went out.",
        kind == SendKind::update ? "update" : "debug send");
    PyObject *done =
        note ? PyObject_CallFunctionObjArgs(add.ptr(), exc.ptr(), note, nullptr) : nullptr;
    if (!done)
        PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(note);
}

// ---------------------------------------------------------------- renewal

// obj's own `proto` attribute, read without running code of the script's
// (nothing on obj's class answers to the name), or an invalid object.
nb::object own_proto(nb::handle obj) {
    if (_PyType_Lookup(Py_TYPE(obj.ptr()), KSTR("proto").ptr()))
        return nb::object();
    PyObject *held = PyObject_GenericGetAttr(obj.ptr(), KSTR("proto").ptr());
    if (!held)
        PyErr_Clear();  // gone
    return nb::steal(held);
}

// self, then the objects of its family that are alive and hold msg as
// their own `proto`; self joins the family, and the members that no longer
// share msg are left behind (narrow_family). The family's members are held
// in a tuple of their own: what own_proto runs (a dict lookup) can change
// nothing the walk reads.
nb::tuple members(nb::handle self, nb::handle msg) {
    nb::tuple kin = family_members(self);
    std::vector<nb::object> found{nb::borrow(self)};
    for (size_t i = 1; i < kin.size(); ++i) {
        nb::handle obj = PyTuple_GET_ITEM(kin.ptr(), (Py_ssize_t) i);
        nb::object held = own_proto(obj);
        if (held.is_valid() && held.is(msg))
            found.push_back(nb::borrow(obj));
    }
    nb::tuple sharing = tuple_of(found);
    if (found.size() < kin.size())
        narrow_family(self, sharing);
    return sharing;
}

// The objects whose `proto` msg is, when they and the caller's reference
// are all that reach it: self alone, or self with the objects of its family
// that share its message; else an empty tuple. A send that self alone
// reaches walks no family (one that moved away from its kin is left behind
// by their next walk).
nb::tuple sole_owners(nb::handle self, nb::handle msg) {
    if (reach(msg, 2) == Reach::owners_only)  // self's attribute and the caller's
        return nb::make_tuple(self);
    nb::tuple sharing = members(self, msg);
    const Py_ssize_t n = (Py_ssize_t) sharing.size();
    if (n > 1 && reach(msg, n + 1) == Reach::owners_only)
        return sharing;
    return nb::tuple();
}

// Whether `owners` still hold msg as their own `proto`, and nothing else
// (the caller's reference apart) reaches it; looked at without running code
// (the tuple is walked by index: an iterator would be an allocation, where
// the gc can run) on every path that answers true. The one allocation is on
// the way to false: for an owner whose `proto` is gone, own_proto raises
// and clears an AttributeError (its message, and its exception object when
// one is made, are allocations where the gc can run), and the answer is
// then false whatever that code did. See kestro/inside_calls.h.
bool still_sole(nb::handle owners, nb::handle msg) {
    const Py_ssize_t n = PyTuple_GET_SIZE(owners.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle obj = PyTuple_GET_ITEM(owners.ptr(), i);
        if (!own_proto(obj).is(msg) ||
            Py_TYPE(obj.ptr())->tp_setattro != PyObject_GenericSetAttr)
            return false;
    }
    return reach(msg, n + 1) == Reach::owners_only;
}

// The renewal of rule 5: the owners of self's message move into one fresh
// message holding what it holds, the runtime's own copy, so that every byte
// the message holds, fields the schema does not know and the exact bits of
// every float, goes along. Making that copy can run code (a gc callback, a
// finalizer) that takes the message or a part of it: the decision is made
// again after it, and the owners then take the fresh message through their
// dicts, with nothing allocated and no code run from the decision on.
void renew(nb::handle self) {
    nb::object msg = proto_of(self);
    nb::tuple owners = sole_owners(self, msg);
    if (owners.size() == 0)
        return;
    nb::object fresh = nb::borrow((PyObject *) Py_TYPE(msg.ptr()))();
    call_method(fresh, KSTR("CopyFrom"), msg);
    if (!still_sole(owners, msg))
        return;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(owners.ptr()); ++i)
        if (PyObject_GenericSetAttr(PyTuple_GET_ITEM(owners.ptr(), i), KSTR("proto").ptr(),
                                    fresh.ptr()) < 0)
            throw nb::python_error();
    renewed(self);
}

// Rule 5's measure: what counts as written into a message since its last
// renewal, and when that is enough for a renewal to pay.
Py_ssize_t renew_after = kRenewAfter;

// Whether self's send, just made, brings what was written into its message
// since its last renewal to renew_after: its frame counts, with
// kWrittenPerSend for what a send's writes keep beyond their bytes; a send
// that left no frame (a script's connection, a `copy` assigned meanwhile)
// counts as all of it.
bool renewal_pays(nb::handle self) {
    return count_written(self, kWrittenPerSend, renew_after) >= renew_after;
}

// A send that raised before its frame went out leaves the object as it
// was, but what its setters wrote stays in the runtime's memory of the
// message: a script that goes on after such failures (a handler whose
// updates the queue's bound refuses, sends on a closed connection) would
// grow with every one. So the object moves into a fresh message holding
// what it holds, as after a send, when nothing else reaches it (the
// library's send is native: no frame of its own in the error's traceback
// holds the message). The send's error stands, whatever this meets.
void renew_after_failure(nb::handle self) noexcept {
    try {
        renew(self);
    } catch (nb::python_error &) {
    } catch (const std::exception &) {
    }
}

}  // namespace

Py_ssize_t set_renew_after(Py_ssize_t bytes) {
    Py_ssize_t before = renew_after;
    renew_after = bytes < 0 ? 0 : bytes;
    return before;
}

void reset_opcode(nb::handle msg) noexcept {
    try {
        nb::setattr(msg, KSTR("opcode"), opcode("DEFAULT"));
    } catch (...) {
    }
}

nb::object add_to_q(nb::handle self, nb::handle add_to_q, nb::handle msg, nb::handle debug) {
    nb::object body = call_method(msg, KSTR("SerializeToString"));
    if (!nesting_fits(msg, body)) {
        nb::object cls = nb::getattr(nb::borrow((PyObject *) Py_TYPE(self.ptr())), KSTR("__name__"));
        nb::object what = steal_or_throw(PyUnicode_FromFormat("the message of this %S", cls.ptr()));
        refuse_nesting(msg, body, what, "nothing was handed to the connection");
    }
    // From the measure to the call nothing allocates an object the
    // collector tracks: the call's arguments are an array on the stack.
    PyObject *args[] = {msg.ptr(), debug.ptr()};
    return steal_or_throw(PyObject_Vectorcall(add_to_q.ptr(), args, 2, nullptr));
}

void send(nb::handle self, nb::handle debug, SendKind kind) {
    nb::object conn = library_connection(self);
    nb::object pending;  // an error met once the send counted as sent
    try {
        if (conn.is_valid())
            pending = send_bytes(self, conn, debug, kind);
        else
            pending = hand_over(self, debug, kind);
    } catch (...) {
        renew_after_failure(self);
        throw;
    }
    conn = nb::object();
    after_sending(pending, [&] {
        // The frame went out: the renewal saves memory and must not fail the send.
        ignoring_ordinary_errors([&] {
            if (renewal_pays(self))
                renew(self);
        });
    });
    if (pending.is_valid()) {
        note_sent(pending, kind);
        raise_error(pending);
    }
}

}  // namespace kestro
