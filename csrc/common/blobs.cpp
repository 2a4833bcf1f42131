// The send of a message that carries held payloads (kestro/blobs.h): its
// body split into parts around the payloads (split_blobs), the look-ups of
// the object's class and connection, and the send itself (send_with_blobs).
#include "kestro/blobs.h"

#include "blobs_internal.h"
#include "kestro/msgtypes.h"
#include "kestro/pyutil.h"
#include "kestro/send_cycle.h"
#include "kestro/varint.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

using blobs::any_outside;
using blobs::bring_in;
using blobs::copy_field;
using blobs::float_parts;
using blobs::held_of;
using blobs::held_payload;
using blobs::release_held;
using blobs::serialized;

nb::object blobs::serialized(nb::handle msg) { return call_method(msg, KSTR("SerializeToString")); }

void blobs::copy_field(nb::handle src, nb::handle dst, const FieldInfo &f, bool present) {
    if (f.repeated) {
        nb::object values = nb::getattr(src, f.name);
        if (present || length(values))
            call_method(nb::getattr(dst, f.name), KSTR("MergeFrom"), values);
    } else if (f.message) {
        if (present || has_field(src, f.name))
            call_method(nb::getattr(dst, f.name), KSTR("CopyFrom"), nb::getattr(src, f.name));
    } else if (present || !f.presence || has_field(src, f.name)) {
        nb::setattr(dst, f.name, nb::getattr(src, f.name));
    }
}

namespace {

// ---------------------------------------------------------------- wire pieces

// A run of the body: bytes written here (tags, lengths, small serialisations)
// or a payload object put in as it is.
struct Piece {
    std::string written;
    nb::object payload;
    Py_ssize_t size() const {
        return payload.is_valid() ? PyBytes_GET_SIZE(payload.ptr()) : (Py_ssize_t) written.size();
    }
};

using Pieces = std::vector<Piece>;

Py_ssize_t size_of(const Pieces &pieces) {
    Py_ssize_t n = 0;
    for (const Piece &p : pieces)
        n += p.size();
    return n;
}

// The written run at the end of out, begun when the last piece is a payload.
std::string &last_run(Pieces &out) {
    if (out.empty() || out.back().payload.is_valid())
        out.emplace_back();
    return out.back().written;
}

void put_bytes(Pieces &out, const char *data, Py_ssize_t n) {
    last_run(out).append(data, (size_t) n);
}

// Field tag and length of a length-delimited field.
void put_head(Pieces &out, std::uint32_t number, Py_ssize_t length) {
    append_length_head(last_run(out), number, (std::uint64_t) length);
}

void put_payload(Pieces &out, nb::handle payload) {
    if (PyBytes_GET_SIZE(payload.ptr()) < 4096) {  // small: written with its head
        put_bytes(out, PyBytes_AS_STRING(payload.ptr()), PyBytes_GET_SIZE(payload.ptr()));
        return;
    }
    Piece p;
    p.payload = nb::borrow(payload);
    out.push_back(std::move(p));
}

void append_pieces(Pieces &out, Pieces &&more) {
    for (Piece &p : more) {
        if (p.payload.is_valid())
            out.push_back(std::move(p));
        else
            put_bytes(out, p.written.data(), (Py_ssize_t) p.written.size());
    }
}

// A bytes value to send: the held payload, or the message's own value.
nb::object bytes_value(nb::handle held, nb::handle msg, const FieldInfo &f, Py_ssize_t index,
                       nb::handle container) {
    nb::object payload = held_payload(held, msg, f.name, index);
    if (payload.is_valid())
        return payload;
    nb::object value = index < 0 ? nb::getattr(msg, f.name) : item(container, index);
    if (!PyBytes_Check(value.ptr()))
        throw nb::type_error("a bytes field read as something other than bytes");
    return value;
}


Pieces split(nb::handle held, nb::handle src, nb::handle dst, const MessageType &type);
void split_field(nb::handle held, nb::handle src, nb::handle dst, const FieldInfo &f, bool present,
                 Pieces &out);

// Writes into dst every field of src but its payloads, and returns the
// encodings of the payloads (with the sub-messages that lead to them) as
// pieces of src's body.
Pieces split(nb::handle held, nb::handle src, nb::handle dst, const MessageType &type) {
    Pieces out;
    if (!type.listable) {
        for (const FieldInfo &f : type.fields)
            split_field(held, src, dst, f, false, out);
        return out;
    }
    for (nb::handle listed : call_method(src, KSTR("ListFields"))) {
        nb::object fd = item(listed, 0);
        const FieldInfo *f = type.field(nb::cast<std::uint32_t>(nb::getattr(fd, KSTR("number"))));
        if (!f)
            throw nb::value_error("a field the message's descriptor does not list");
        split_field(held, src, dst, *f, true, out);
    }
    return out;
}

// split() of one field of src.
void split_field(nb::handle held, nb::handle src, nb::handle dst, const FieldInfo &f, bool present,
                 Pieces &out) {
    if (!f.payload) {
        copy_field(src, dst, f, present);
        return;
    }
    if (f.bytes && f.repeated) {
        nb::object values = nb::getattr(src, f.name);
        Py_ssize_t n = length(values);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object value = bytes_value(held, src, f, i, values);
            put_head(out, f.number, PyBytes_GET_SIZE(value.ptr()));
            put_payload(out, value);
        }
    } else if (f.bytes) {
        if (f.presence && !has_field(src, f.name))
            return;
        nb::object value = bytes_value(held, src, f, -1, nb::handle());
        if (PyBytes_GET_SIZE(value.ptr()) == 0 && !f.presence)
            return;
        put_head(out, f.number, PyBytes_GET_SIZE(value.ptr()));
        put_payload(out, value);
    } else if (f.repeated) {
        // Each element goes out whole, in order: a second occurrence would
        // make a second element.
        nb::object values = nb::getattr(src, f.name);
        Py_ssize_t n = length(values);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object element = item(values, i);
            nb::object bare = nb::handle((PyObject *) Py_TYPE(element.ptr()))();
            Pieces inner = split(held, element, bare, *f.sub);
            nb::object head = serialized(bare);
            Pieces whole;
            put_bytes(whole, PyBytes_AS_STRING(head.ptr()), PyBytes_GET_SIZE(head.ptr()));
            append_pieces(whole, std::move(inner));
            put_head(out, f.number, size_of(whole));
            append_pieces(out, std::move(whole));
        }
    } else {
        if (!present && !has_field(src, f.name))
            return;
        nb::object target = nb::getattr(dst, f.name);
        call_method(target, KSTR("SetInParent"));
        Pieces inner = split(held, nb::getattr(src, f.name), target, *f.sub);
        if (inner.empty())
            return;
        put_head(out, f.number, size_of(inner));
        append_pieces(out, std::move(inner));
    }
}

// ---------------------------------------------------------------- connection

// Whether send_with_blobs may stand in for Kobj._render on self's class.
bool plain_render(nb::handle self) {
    struct Base {
        nb::object render, yield_data;
    };
    static Once<Base> base;
    const Base &kobj = base.get([] {
        nb::object cls = import_from("kestro.render.kobj", "Kobj");
        return Base{nb::getattr(cls, KSTR("_render")), nb::getattr(cls, KSTR("_yield_data"))};
    });
    // Held: the look-ups may run code that gives self another class.
    nb::object cls = nb::borrow((PyObject *) Py_TYPE(self.ptr()));
    return nb::getattr(cls, KSTR("_render")).is(kobj.render) &&
           nb::getattr(cls, KSTR("_yield_data")).is(kobj.yield_data);
}

// Whether the connection's class (or the object itself) defines `name`, and
// where: the position in the method order, -1 on the object, or a large
// number when nothing defines it.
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

// conn.send_parts when the connection offers it and nothing redefines
// add_to_q after it (a subclass or an object that replaces add_to_q alone
// keeps receiving every message there), else None.
nb::object parts_entry(nb::handle conn) {
    Py_ssize_t parts_at = defined_at(conn, KSTR("send_parts"));
    if (parts_at == PY_SSIZE_T_MAX || defined_at(conn, KSTR("add_to_q")) < parts_at)
        return nb::none();
    return attr_or_none(conn, KSTR("send_parts"));
}

}  // namespace

nb::tuple split_blobs(nb::handle msg) {
    nb::object held = held_of(msg);
    const MessageType &type = message_type(msg);
    nb::object without = nb::borrow((PyObject *) Py_TYPE(msg.ptr()))();
    Pieces pieces = split(held, msg, without, type);
    nb::list parts;
    parts.append(serialized(without));
    for (Piece &p : pieces) {
        if (p.payload.is_valid())
            parts.append(p.payload);
        else
            parts.append(nb::bytes(p.written.data(), p.written.size()));
    }
    return nb::make_tuple(without, parts);
}

namespace {

// self.copy = sent, its opcode set back to kept_opcode when that is valid.
void keep_as_copy(nb::handle self, nb::handle sent, nb::handle kept_opcode) {
    if (kept_opcode.is_valid())
        nb::setattr(sent, KSTR("opcode"), kept_opcode);
    nb::setattr(self, KSTR("copy"), sent);
}

// The send of a shared message whose payloads are kept outside it: the
// connection's add_to_q gets a new message, the shared one with its
// payloads in place (parsed from its parts), which becomes the copy; the
// shared message is cleared in place.
void send_whole(nb::handle self, nb::handle message, nb::handle debug, nb::handle kept_opcode) {
    nb::object parts = split_blobs(message)[1];
    nb::object data = call_method(nb::bytes("", 0), KSTR("join"), parts);
    parts = nb::object();
    nb::object whole = nb::borrow((PyObject *) Py_TYPE(message.ptr()))();
    call_method(whole, KSTR("ParseFromString"), data);
    data = nb::object();
    nb::object reply;
    try {
        reply = call_method(nb::getattr(self, KSTR("socket")), KSTR("add_to_q"), whole, debug);
    } catch (nb::python_error &) {
        keep_as_copy(self, whole, kept_opcode);
        throw;
    }
    keep_as_copy(self, whole, kept_opcode);
    call_method(self, KSTR("_clear"));
    if (truthy(reply))
        call_method(self, KSTR("_receive"), reply);
}

}  // namespace

bool send_with_blobs(nb::handle self, nb::handle debug, nb::handle kept_opcode) {
    nb::object message = nb::getattr(self, KSTR("proto"));
    nb::object held = held_of(message);
    if (!held.is_valid() || PyDict_GET_SIZE(held.ptr()) == 0)
        return false;
    const bool outside_payloads = any_outside(held);
    held = nb::object();
    // Payloads kept outside the message go back into it wherever the
    // message itself is what is sent or kept.
    if (!plain_render(self) || !call_method(self, KSTR("_yield_data")).is(message)) {
        if (outside_payloads)
            bring_in(held_of(message));
        return false;
    }
    nb::object send_parts = parts_entry(nb::getattr(self, KSTR("socket")));
    // The object moves into a fresh message after this send: only when
    // nothing else holds this one (a clone sharing it must see the send's
    // clearing, as on every connection).
    if (message_shared(self, message)) {
        if (!outside_payloads)
            return false;
        send_whole(self, message, debug, kept_opcode);
        return true;
    }
    if (outside_payloads)
        bring_in(held_of(message));
    if (send_parts.is_none())
        return false;

    nb::object without;
    nb::list parts;
    held = held_of(message);
    if (!held.is_valid() || !float_parts(message, held, without, parts)) {
        nb::tuple split = split_blobs(message);
        without = split[0];
        parts = nb::borrow<nb::list>(split[1]);
    }
    held = nb::object();
    nb::object reply;
    try {
        reply = send_parts(message, parts, debug);
    } catch (nb::python_error &) {
        // As before a send that fails: the copy is a snapshot of the message
        // as it was, which stays the object's own.
        keep_as_copy(self,
                     call_method(nb::module_::import_("copy"), KSTR("deepcopy"), message),
                     kept_opcode);
        throw;
    }
    keep_as_copy(self, message, kept_opcode);
    nb::setattr(self, KSTR("proto"), without);
    release_held(message);
    call_method(self, KSTR("_clear"));
    if (truthy(reply))
        call_method(self, KSTR("_receive"), reply);
    return true;
}

}  // namespace kestro
