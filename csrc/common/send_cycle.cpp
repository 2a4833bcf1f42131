// The send cycle (kestro/send_cycle.h): the clearing in place, who reaches
// a message, the two ways a message reaches a connection, and the renewal.
#include "kestro/send_cycle.h"

#include "kestro/msgtypes.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace kestro {

// ---------------------------------------------------------------- clearing

namespace {

// Clears one field; `type` is msg's message type, `clear` msg.ClearField.
void clear_one(nb::handle msg, const MessageType &type, nb::handle clear, nb::handle field) {
    const FieldInfo *f = type.field(field);
    if (!f || !f->repeated)
        steal_or_throw(PyObject_CallOneArg(clear.ptr(), field.ptr()));
    else if (f->map)
        call_method(nb::getattr(msg, field), KSTR("clear"));
    else if (PySequence_DelSlice(nb::getattr(msg, field).ptr(), 0, PY_SSIZE_T_MAX) < 0)
        throw nb::python_error();
}

// The interned str of a field name given as a C string, made once per name
// (the names are the callers' string literals) and kept for good.
nb::handle field_name(const char *field) {
    static auto *known = new std::unordered_map<const char *, PyObject *>();
    auto found = known->find(field);
    if (found != known->end())
        return found->second;
    nb::object name = steal_or_throw(PyUnicode_InternFromString(field));
    auto [at, added] = known->emplace(field, name.ptr());
    if (added)
        name.release();  // kept by the table
    return at->second;
}

}  // namespace

void clear_field(nb::handle msg, nb::handle field) {
    clear_one(msg, message_type(msg), nb::getattr(msg, KSTR("ClearField")), field);
}

void clear_field_if_present(nb::handle msg, nb::handle field) {
    if (message_type(msg).field(field))
        clear_field(msg, field);
}

void clear_fields(nb::handle msg, std::initializer_list<const char *> fields) {
    const MessageType &type = message_type(msg);
    nb::object clear = nb::getattr(msg, KSTR("ClearField"));
    for (const char *field : fields)
        clear_one(msg, type, clear, field_name(field));
}

// ---------------------------------------------------------------- reach

namespace {

// The runtime's message objects begin, after the object head, with a
// strong reference to their arena object; so do the wrappers of their
// parts. What is known of the runtime in use: the message metatype and the
// arena type, or nothing when the probe found another layout.
struct Layout {
    PyTypeObject *meta = nullptr;
    PyTypeObject *arena = nullptr;
};

PyObject *arena_slot(PyObject *msg) {
    PyObject *slot;
    std::memcpy(&slot, reinterpret_cast<char *>(msg) + sizeof(PyObject), sizeof slot);
    return slot;
}

// Whether each kind of part, taken from a fresh message, holds its arena
// and lets go of it again.
bool parts_hold_the_arena(nb::handle msg, PyObject *arena) {
    const Py_ssize_t alone = Py_REFCNT(arena);
    nb::object sub = nb::getattr(msg, KSTR("text"));
    nb::object list = nb::getattr(msg, KSTR("filepath"));
    nb::object map = nb::getattr(msg, KSTR("transformation"));
    nb::object value = map[KSTR("position")];
    map = nb::object();
    const bool held = Py_REFCNT(arena) == alone + 3 && Py_REFCNT(msg.ptr()) == 2;
    sub = list = value = nb::object();
    return held && Py_REFCNT(arena) == alone;
}

Layout probe() {
    nb::object kind = import_from("google.protobuf.internal.api_implementation", "Type")();
    if (!nb::str(kind).equal(nb::str("upb")))
        return {};
    nb::object msg = import_from("kestro.proto.kobj_msg", "Kobj")();
    PyObject *arena = arena_slot(msg.ptr());
    if (!arena || std::strcmp(Py_TYPE(arena)->tp_name, "google._upb._message.Arena") != 0 ||
        Py_REFCNT(arena) != 1 || !parts_hold_the_arena(msg, arena))
        return {};
    return {Py_TYPE(Py_TYPE(msg.ptr())), Py_TYPE(arena)};
}

const Layout &layout() {
    static Once<Layout> known;
    return known.get(probe);
}

}  // namespace

Reach reach(nb::handle msg, Py_ssize_t owners) {
    const Layout &l = layout();
    PyObject *m = msg.ptr();
    if (!l.meta || Py_TYPE(Py_TYPE(m)) != l.meta || Py_REFCNT(m) != owners)
        return Reach::beyond;
    PyObject *arena = arena_slot(m);
    return arena && Py_TYPE(arena) == l.arena && Py_REFCNT(arena) == 1 ? Reach::owners_only
                                                                        : Reach::beyond;
}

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
    const Base &kobj = base.get([] {
        nb::object cls = nb::getattr(kobj_module(), KSTR("Kobj"));
        return Base{nb::getattr(cls, KSTR("_render")), nb::getattr(cls, KSTR("_yield_data"))};
    });
    // Held: the look-ups may run code that gives self another class.
    nb::object cls = nb::borrow((PyObject *) Py_TYPE(self.ptr()));
    return nb::getattr(cls, KSTR("_render")).is(kobj.render) &&
           nb::getattr(cls, KSTR("_yield_data")).is(kobj.yield_data);
}

// Where the connection (or the object itself) defines `name`: the position
// in the method order, -1 on the object, or a large number when nothing does.
Py_ssize_t defined_at(nb::handle conn, nb::handle name) {
    nb::object own = attr_or_none(conn, KSTR("__dict__"));
    if (PyDict_Check(own.ptr())) {
        int r = PyDict_Contains(own.ptr(), name.ptr());
        if (r < 0)
            throw nb::python_error();
        if (r)
            return -1;
    }
    // The order and each class's dict are held for the walk: a key's __eq__
    // run by a look-up may assign the class's __bases__, which replaces
    // (and may free) the order tuple, or drop a class.
    PyObject *order = Py_TYPE(conn.ptr())->tp_mro;
    if (!order)
        return PY_SSIZE_T_MAX;
    nb::object mro = nb::borrow(order);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        nb::object cls = nb::borrow(PyTuple_GET_ITEM(mro.ptr(), i));
        if (!PyType_Check(cls.ptr()) || !((PyTypeObject *) cls.ptr())->tp_dict)
            continue;
        nb::object dict = nb::borrow(((PyTypeObject *) cls.ptr())->tp_dict);
        int r = PyDict_Contains(dict.ptr(), name.ptr());
        if (r < 0)
            throw nb::python_error();
        if (r)
            return i;
    }
    return PY_SSIZE_T_MAX;
}

// conn.send_parts when self sends the way Kobj does, its connection offers
// send_parts and nothing redefines add_to_q after it (a subclass or an
// object that replaces add_to_q alone keeps receiving every message
// there); else an invalid object.
nb::object library_connection(nb::handle self) {
    if (!plain_render(self))
        return nb::object();
    nb::object conn = attr_or_none(self, KSTR("socket"));
    Py_ssize_t parts_at = defined_at(conn, KSTR("send_parts"));
    if (parts_at == PY_SSIZE_T_MAX || defined_at(conn, KSTR("add_to_q")) < parts_at)
        return nb::object();
    return nb::getattr(conn, KSTR("send_parts"));
}

// ---------------------------------------------------------------- the sends

// After the hand-over: the one-shot fields cleared, then a reply received.
void clear_and_receive(nb::handle self, nb::handle reply) {
    call_method(self, KSTR("_clear"));
    if (truthy(reply))
        call_method(self, KSTR("_receive"), reply);
}

// A connection of the script's own: the deep copy, then proto itself
// handed to add_to_q by _render.
void hand_over(nb::handle self, nb::handle debug, SendKind kind) {
    nb::object copy = nb::getattr(kobj_module(), KSTR("copy"));
    nb::setattr(self, KSTR("copy"), call_method(copy, KSTR("deepcopy"), proto_of(self)));
    if (kind == SendKind::update) {
        call_method(self, KSTR("_render"), debug);
        return;
    }
    nb::setattr(proto_of(self), KSTR("opcode"), opcode("STOP"));
    nb::getattr(self, KSTR("_render"))(nb::arg("debug") = true);
}

// self.copy = the message the bytes sent read as, its opcode set back to
// `before` when that is valid.
void keep_copy(nb::handle self, nb::handle msg, nb::handle body, nb::handle before) {
    nb::object copy = call_method((PyObject *) Py_TYPE(msg.ptr()), KSTR("FromString"), body);
    if (before.is_valid())
        nb::setattr(copy, KSTR("opcode"), before);
    nb::setattr(self, KSTR("copy"), copy);
}

// ---------------------------------------------------------------- moving the sent message

// Where a payload of the sent message is left out of the fresh one: the
// steps from the message to the repeated field (a field name, and an
// element's index where the step enters a repeated message field), and how
// many placeholders the fresh message holds there instead (empty bytes for
// each value of a bytes field, the first value of a number field).
struct LeftOut {
    struct Step {
        nb::object field;
        Py_ssize_t index;  // -1: a singular message field
    };
    std::vector<Step> steps;
    Py_ssize_t count = 0;
};

// Sent messages from this size on move into `copy` instead of being parsed
// back: a copy of their payloads saved.
constexpr Py_ssize_t kMoveFrom = Py_ssize_t(1) << 16;
// A repeated number field this long is left out of the fresh message too:
// the runtime copies such a field value by value.
constexpr Py_ssize_t kLongNumbers = 1024;

// A field of src, whole, into dst.
void copy_field(nb::handle src, nb::handle dst, const FieldInfo &f) {
    if (f.repeated)
        call_method(nb::getattr(dst, f.name), KSTR("MergeFrom"), nb::getattr(src, f.name));
    else if (f.message)
        call_method(nb::getattr(dst, f.name), KSTR("CopyFrom"), nb::getattr(src, f.name));
    else
        nb::setattr(dst, f.name, nb::getattr(src, f.name));
}

bool strip(nb::handle src, nb::handle dst, const MessageType &type, std::vector<LeftOut::Step> &at,
           std::vector<LeftOut> &out);

// A repeated field left out of the fresh message: `count` placeholders
// (empty bytes, or the field's first value) put in its place.
void leave_out(nb::handle into, Py_ssize_t count, nb::handle placeholder, const FieldInfo &f,
               const std::vector<LeftOut::Step> &at, std::vector<LeftOut> &out) {
    LeftOut left{at, count};
    left.steps.push_back({f.name, -1});
    for (Py_ssize_t i = 0; i < count; ++i)
        call_method(into, KSTR("append"), placeholder);
    out.push_back(std::move(left));
}

// strip() of one field present in src; false to give up.
bool strip_field(nb::handle src, nb::handle dst, const FieldInfo &f,
                 std::vector<LeftOut::Step> &at, std::vector<LeftOut> &out) {
    if (f.map) {
        if (f.payload)
            return false;
        copy_field(src, dst, f);
        return true;
    }
    nb::object from = nb::getattr(src, f.name), to = nb::getattr(dst, f.name);
    if (!f.message) {
        const Py_ssize_t n = f.repeated ? length(from) : 0;
        if (f.bytes)  // repeated: a singular one makes the type unlistable
            leave_out(to, n, nb::bytes("", 0), f, at, out);
        else if (n > kLongNumbers)
            leave_out(to, 1, item(from, 0), f, at, out);
        else
            copy_field(src, dst, f);
        return true;
    }
    const Py_ssize_t n = f.repeated ? length(from) : 1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        at.push_back({f.name, f.repeated ? i : -1});
        nb::object into = f.repeated ? call_method(to, KSTR("add")) : nb::borrow(to);
        if (!f.repeated)
            call_method(into, KSTR("SetInParent"));
        bool ok = strip(f.repeated ? item(from, i) : from, into, *f.sub, at, out);
        at.pop_back();
        if (!ok)
            return false;
    }
    return true;
}

// Writes into dst every field of src but its payloads (bytes values, long
// repeated number fields), each left out noted in `out` (at: the steps to
// src). False, with dst half written, for a message the move does not
// take: a singular bytes field (which only reading its value tells empty or
// not), a map that leads to payloads.
bool strip(nb::handle src, nb::handle dst, const MessageType &type, std::vector<LeftOut::Step> &at,
           std::vector<LeftOut> &out) {
    if (!type.listable)
        return false;
    for (nb::handle listed : call_method(src, KSTR("ListFields"))) {
        nb::object number = nb::getattr(item(listed, 0), KSTR("number"));
        const FieldInfo *f = type.field(nb::cast<std::uint32_t>(number));
        if (!f || !strip_field(src, dst, *f, at, out))
            return false;
    }
    return true;
}

// The repeated field a LeftOut names, from root; an invalid object when a
// message on the way is gone.
nb::object field_at(nb::handle root, const LeftOut &left) {
    nb::object at = nb::borrow(root);
    for (std::size_t i = 0; i + 1 < left.steps.size(); ++i) {
        const LeftOut::Step &s = left.steps[i];
        if (s.index < 0 && !has_field(at, s.field))
            return nb::object();
        nb::object next = nb::getattr(at, s.field);
        if (s.index >= 0 && length(next) <= s.index)
            return nb::object();
        at = s.index < 0 ? next : item(next, s.index);
    }
    return nb::getattr(at, left.steps.back().field);
}

// After the clearing ran on the fresh message: a payload field that it
// kept (the library's clearing empties a field whole or leaves it) gets
// the values sent.
void bring_back_kept(nb::handle self, nb::handle sent, const std::vector<LeftOut> &out) {
    nb::object fresh = proto_of(self);
    for (const LeftOut &left : out) {
        nb::object kept = field_at(fresh, left);
        if (!kept.is_valid() || length(kept) == 0)
            continue;
        if (PySequence_DelSlice(kept.ptr(), 0, PY_SSIZE_T_MAX) < 0)
            throw nb::python_error();
        call_method(kept, KSTR("extend"), field_at(sent, left));
    }
}

// Whether the clearing after a send is the library's own, which empties
// the fields it names and reads none: no script code can run in it (no
// override on the class or the object, no attribute hook).
bool library_clearing(nb::handle self) {
    nb::object cls = nb::borrow((PyObject *) Py_TYPE(self.ptr()));
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr)
        return false;
    nb::object own = attr_or_none(self, KSTR("__dict__"));
    for (nb::handle name : {KSTR("_clear"), KSTR("_clear_data"), KSTR("_clear_kobj")}) {
        if (!is_library_method(attr_or_none(cls, name)))
            return false;
        if (PyDict_Check(own.ptr()) && PyDict_GetItemWithError(own.ptr(), name.ptr()))
            return false;
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    return true;
}

// Whether send_parts is kestro.socket.Socket's own, which reads nothing of
// the message it is handed but its type: a connection's own send_parts
// could write into the message after its bytes were made.
bool library_send_parts(nb::handle send_parts) {
    static Once<nb::object> own;
    nb::handle f = own.get([] {
        nb::object cls = import_from("kestro.socket", "Socket");
        return nb::object(nb::borrow(PyDict_GetItemString(
            ((PyTypeObject *) cls.ptr())->tp_dict, "send_parts")));
    });
    return PyMethod_Check(send_parts.ptr()) && f.is_valid() &&
           PyMethod_GET_FUNCTION(send_parts.ptr()) == f.ptr();
}

// A large message that nothing but self reaches becomes `copy` as it is:
// self moves into a fresh message holding everything but its payloads,
// which the clearing would empty; any it keeps get the values sent back.
// False, having changed nothing, when the move does not apply.
bool move_into_copy(nb::handle self, nb::handle msg, nb::handle body, nb::handle before,
                    nb::handle send_parts, nb::handle reply) {
    if (PyBytes_GET_SIZE(body.ptr()) < kMoveFrom || !library_send_parts(send_parts) ||
        !library_clearing(self) ||
        reach(msg, 2) != Reach::owners_only)  // self's attribute and the caller's `msg`
        return false;
    nb::object fresh = nb::borrow((PyObject *) Py_TYPE(msg.ptr()))();
    std::vector<LeftOut::Step> at;
    std::vector<LeftOut> out;
    if (!strip(msg, fresh, message_type(msg), at, out))
        return false;
    if (before.is_valid())
        nb::setattr(msg, KSTR("opcode"), before);
    nb::setattr(self, KSTR("copy"), msg);
    nb::setattr(self, KSTR("proto"), fresh);
    call_method(self, KSTR("_clear"));
    bring_back_kept(self, msg, out);
    if (truthy(reply))
        call_method(self, KSTR("_receive"), reply);
    return true;
}

// The library's own connection: the message's serialisation, made once,
// is what goes out and what `copy` is read from. Returns whether the sent
// message moved into `copy` (move_into_copy).
bool send_bytes(nb::handle self, nb::handle send_parts, nb::handle debug, SendKind kind) {
    nb::object msg = proto_of(self);
    nb::object before;
    if (kind == SendKind::debug) {
        before = nb::getattr(msg, KSTR("opcode"));
        nb::setattr(msg, KSTR("opcode"), opcode("STOP"));
    }
    nb::object body = call_method(msg, KSTR("SerializeToString"));
    nb::object reply;
    try {
        reply = steal_or_throw(PyObject_CallFunctionObjArgs(
            send_parts.ptr(), msg.ptr(), nb::make_tuple(body).ptr(), debug.ptr(), nullptr));
    } catch (nb::python_error &) {
        keep_copy(self, msg, body, before);
        throw;
    }
    if (move_into_copy(self, msg, body, before, send_parts, reply))
        return true;
    keep_copy(self, msg, body, before);
    msg = body = nb::object();
    clear_and_receive(self, reply);
    return false;
}

// ---------------------------------------------------------------- renewal

// The families: {identity: [weak references to the objects seen sharing
// the message of that identity]}, the entry dropped when one of them goes
// (the others are filed again with their next send).
nb::handle families() { return nb::getattr(kobj_module(), KSTR("_families")); }

// The objects of self's family whose message is msg, self among them.
nb::list family_of(nb::handle self, nb::handle msg, nb::handle identity) {
    nb::list members;
    nb::object known = dict_item_if_present(families(), identity);
    if (known.is_valid() && PyList_CheckExact(known.ptr())) {
        // A tuple of the references, each object held: reading an object's
        // message may run code that changes the entry or drops the object.
        nb::object refs = steal_or_throw(PySequence_Tuple(known.ptr()));
        for (nb::handle ref : refs) {
            if (!PyWeakref_CheckRef(ref.ptr()))
                continue;
            nb::object obj = nb::borrow(PyWeakref_GetObject(ref.ptr()));
            if (!obj.is(self) && !obj.is_none() && proto_of(obj).is(msg))
                members.append(obj);
        }
    }
    members.append(self);
    return members;
}

// Files the members under identity, each reference dropping the entry
// when its object goes.
void file_family(nb::handle identity, nb::handle members) {
    nb::object forget = import_from("functools", "partial")(
        nb::getattr(families(), KSTR("pop")), identity);
    nb::list refs;
    for (nb::handle obj : members)
        refs.append(steal_or_throw(PyWeakref_NewRef(obj.ptr(), forget.ptr())));
    if (PyDict_SetItem(families().ptr(), identity.ptr(), refs.ptr()) < 0)
        throw nb::python_error();
}

// Each of the objects takes one fresh message holding what msg holds.
void move_into_fresh(nb::handle msg, nb::handle members) {
    nb::object fresh = nb::borrow((PyObject *) Py_TYPE(msg.ptr()))();
    call_method(fresh, KSTR("CopyFrom"), msg);
    for (nb::handle obj : members)
        nb::setattr(obj, KSTR("proto"), fresh);
}

// The renewal of rule 5: self alone, or with the objects seen sharing its
// message when they and the caller's reference are all that reach it.
void renew(nb::handle self) {
    nb::object msg = proto_of(self);
    if (reach(msg, 2) == Reach::owners_only) {  // self's attribute and `msg`
        move_into_fresh(msg, nb::make_tuple(self));
        return;
    }
    nb::object identity = attr_or_none(msg, KSTR("id"));
    if (!PyLong_CheckExact(identity.ptr()))
        return;
    nb::list members = family_of(self, msg, identity);
    const bool alone = nb::len(members) == 1;
    if (!alone && reach(msg, (Py_ssize_t) nb::len(members) + 1) == Reach::owners_only) {
        move_into_fresh(msg, members);
        file_family(identity, members);
    } else if (!alone || Py_REFCNT(msg.ptr()) > 2) {
        file_family(identity, members);  // someone else holds it: perhaps a sharer
    }
}

}  // namespace

void send(nb::handle self, nb::handle debug, SendKind kind) {
    nb::object send_parts = library_connection(self);
    bool moved = false;
    if (send_parts.is_valid())
        moved = send_bytes(self, send_parts, debug, kind);
    else
        hand_over(self, debug, kind);
    send_parts = nb::object();
    if (kind == SendKind::update)
        clear_field_if_present(proto_of(self), KSTR("panel_id"));
    if (!moved)
        renew(self);
}

}  // namespace kestro
