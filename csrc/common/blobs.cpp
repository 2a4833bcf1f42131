#include "kestro/blobs.h"

#include "kestro/msgtypes.h"
#include "kestro/numbers.h"
#include "kestro/pyutil.h"
#include "kestro/send_cycle.h"
#include "kestro/varint.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

namespace {

// ---------------------------------------------------------------- held payloads

// The payloads held for a message live outside it (a message takes neither
// attributes nor weak references), in the one table of the process,
// kestro.render.kobj._held_blobs: {id(message): (weak reference to the
// object that first held a payload in it, held)}, the entry dropped with
// that object. `held` is {(id(msg), field, index): (msg, payload)}, msg the
// message or a sub-message of it, index -1 for a singular field; holding
// msg keeps its wrapper alive, so that reading the same sub-message again
// gives this very object and its id stays its own. The payloads belong to
// the message, not to an object: a clone sharing the message (copy.copy)
// sends the same payloads, and a send or clearing by either releases them
// for both, so that neither sends one that the other has already sent.
nb::handle table() {
    static Once<nb::object> t;
    return t.get([] { return import_from("kestro.render.kobj", "_held_blobs"); });
}

nb::object object_key(nb::handle o) { return steal_or_throw(PyLong_FromVoidPtr(o.ptr())); }

// The payloads held for msg (a dict), or an invalid object when none are.
nb::object held_of(nb::handle msg) {
    nb::object record = dict_item_if_present(table(), object_key(msg));
    if (!record.is_valid())
        return nb::object();
    if (!PyTuple_CheckExact(record.ptr()) || PyTuple_GET_SIZE(record.ptr()) != 2)
        return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(record.ptr(), 1));
}

// Drops the payloads held for msg.
void release_held(nb::handle msg) {
    // Dropping the entry drops its weak reference, whose callback then never runs.
    nb::object key = object_key(msg);
    int present = PyDict_Contains(table().ptr(), key.ptr());
    if (present < 0 || (present && PyDict_DelItem(table().ptr(), key.ptr()) < 0))
        throw nb::python_error();
}

nb::object key_of(nb::handle msg, nb::handle field, Py_ssize_t index) {
    nb::object id = object_key(msg);
    nb::object at = py_int(index);
    return nb::make_tuple(id, field, at);
}

// The held dict of self's message, made (and filed) when there is none.
nb::object held_for(nb::handle self) {
    nb::object root = nb::getattr(self, KSTR("proto"));
    nb::object held = held_of(root);
    if (!held.is_valid()) {
        held = nb::dict();
        nb::object key = object_key(root);
        nb::object forget = nb::module_::import_("functools").attr("partial")(
            table().attr("pop"), key);
        nb::object ref = steal_or_throw(PyWeakref_NewRef(self.ptr(), forget.ptr()));
        nb::object record = nb::make_tuple(ref, held);
        if (PyDict_SetItem(table().ptr(), key.ptr(), record.ptr()) < 0)
            throw nb::python_error();
    }
    return held;
}

// `outside`: the message holds an empty value in the payload's place (see
// put_payload).
void hold(nb::handle self, nb::handle msg, nb::handle field, Py_ssize_t index,
          nb::handle payload, bool outside) {
    nb::object held = held_for(self);
    nb::object entry = outside ? nb::make_tuple(msg, payload, nb::handle(Py_True))
                               : nb::make_tuple(msg, payload);
    if (PyDict_SetItem(held.ptr(), key_of(msg, field, index).ptr(), entry.ptr()) < 0)
        throw nb::python_error();
}

// Whether a held entry's payload is kept outside the message.
bool outside(PyObject *entry) {
    return PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == 3;
}

// Writes every payload held outside msg (self's message) into its place,
// after which the message holds what its held entries say.
void bring_in(nb::handle held) {
    nb::object items = steal_or_throw(PyDict_Items(held.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        nb::handle key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
        nb::handle entry = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 1);
        if (!outside(entry.ptr()))
            continue;
        nb::handle msg = PyTuple_GET_ITEM(entry.ptr(), 0);
        nb::handle payload = PyTuple_GET_ITEM(entry.ptr(), 1);
        nb::handle field = PyTuple_GET_ITEM(key.ptr(), 1);
        Py_ssize_t index = nb::cast<Py_ssize_t>(nb::handle(PyTuple_GET_ITEM(key.ptr(), 2)));
        if (index < 0)
            nb::setattr(msg, field, payload);
        else if (PyObject_SetItem(nb::getattr(msg, field).ptr(), py_int(index).ptr(),
                                  payload.ptr()) < 0)
            throw nb::python_error();
        nb::object inside = nb::make_tuple(msg, payload);
        if (PyDict_SetItem(held.ptr(), key.ptr(), inside.ptr()) < 0)
            throw nb::python_error();
    }
}

// Whether any payload held for msg is kept outside it.
bool any_outside(nb::handle held) {
    PyObject *key, *entry;
    Py_ssize_t at = 0;
    while (PyDict_Next(held.ptr(), &at, &key, &entry))
        if (outside(entry))
            return true;
    return false;
}

// The payload held for msg.<field>[index], or an invalid object.
nb::object held_payload(nb::handle held, nb::handle msg, nb::handle field, Py_ssize_t index) {
    if (!held.is_valid())
        return nb::object();
    nb::object entry = dict_item_if_present(held, key_of(msg, field, index));
    if (!entry.is_valid())
        return nb::object();
    if (!PyTuple_CheckExact(entry.ptr()) || PyTuple_GET_SIZE(entry.ptr()) < 2 ||
        PyTuple_GET_SIZE(entry.ptr()) > 3 || PyTuple_GET_ITEM(entry.ptr(), 0) != msg.ptr() ||
        !PyBytes_Check(PyTuple_GET_ITEM(entry.ptr(), 1)))
        return nb::object();
    return nb::borrow(PyTuple_GET_ITEM(entry.ptr(), 1));
}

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

void put_varint(Pieces &out, std::uint64_t v) {
    if (out.empty() || out.back().payload.is_valid())
        out.emplace_back();
    append_varint(out.back().written, v);
}

void put_bytes(Pieces &out, const char *data, Py_ssize_t n) {
    if (out.empty() || out.back().payload.is_valid())
        out.emplace_back();
    out.back().written.append(data, (size_t) n);
}

// Field tag and length of a length-delimited field.
void put_head(Pieces &out, std::uint32_t number, Py_ssize_t length) {
    put_varint(out, (std::uint64_t(number) << 3) | 2);
    put_varint(out, (std::uint64_t) length);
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

nb::object serialized(nb::handle msg) { return call_method(msg, KSTR("SerializeToString")); }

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

// Copies field f of src into dst whole; `present`: known to be set.
void copy_field(nb::handle src, nb::handle dst, const FieldInfo &f, bool present) {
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

// ---------------------------------------------------------------- held floats

// The index under which the wire bytes of a repeated float field are held
// (a payload's index is -1 or more): {(id(msg), field, kFloats): (msg,
// block, offset, size, count)}, the field's record at block[offset:][:size]
// and the number of values it holds.
constexpr Py_ssize_t kFloats = -2;

// The wire bytes (all fields of a write together) from which they are held.
constexpr Py_ssize_t kHeldFloatsAtLeast = Py_ssize_t(1) << 16;

struct HeldFloats {
    nb::object name;
    std::uint32_t number = 0;
    nb::object block;
    Py_ssize_t offset = 0, size = 0, count = 0;
};

// A record of a serialisation: its field number, where it starts, where its
// value starts (after the length of a length-delimited one) and its end.
struct Record {
    std::uint32_t number = 0, wire_type = 0;
    std::size_t start = 0, value = 0, end = 0;
};

bool read_varint(const char *&p, const char *end, std::uint64_t &v) {
    v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const auto b = (unsigned char) *p++;
        v |= std::uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80))
            return true;
    }
    return false;
}

// The records of the n bytes at data, in order; false for bytes that are no
// sequence of varint, fixed-size and length-delimited records.
bool read_records(const char *data, std::size_t n, std::vector<Record> &out) {
    const char *p = data, *end = data + n;
    while (p < end) {
        Record r;
        r.start = std::size_t(p - data);
        std::uint64_t tag = 0, v = 0;
        if (!read_varint(p, end, tag) || (tag >> 3) == 0 || (tag >> 3) > 0x1fffffff)
            return false;
        r.number = std::uint32_t(tag >> 3);
        r.wire_type = std::uint32_t(tag & 7);
        std::size_t skip = 0;
        if (r.wire_type == 0 && !read_varint(p, end, v))
            return false;
        if (r.wire_type == 1)
            skip = 8;
        else if (r.wire_type == 5)
            skip = 4;
        else if (r.wire_type == 2 && !read_varint(p, end, v))
            return false;
        else if (r.wire_type == 2)
            skip = std::size_t(v);
        else if (r.wire_type != 0)
            return false;
        if (skip > std::size_t(end - p))
            return false;
        r.value = std::size_t(p - data);
        p += skip;
        r.end = std::size_t(p - data);
        out.push_back(r);
    }
    return true;
}

// The held float records of msg, when every entry of `held` is one and all
// are fields of one sub-message, sorted by field number; empty otherwise.
std::vector<HeldFloats> held_floats(nb::handle held, nb::object &sub) {
    std::vector<HeldFloats> found;
    nb::object items = steal_or_throw(PyDict_Items(held.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        PyObject *pair = PyList_GET_ITEM(items.ptr(), i);
        PyObject *key = PyTuple_GET_ITEM(pair, 0), *entry = PyTuple_GET_ITEM(pair, 1);
        if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 3 ||
            !PyLong_CheckExact(PyTuple_GET_ITEM(key, 2)) ||
            PyLong_AsSsize_t(PyTuple_GET_ITEM(key, 2)) != kFloats || !PyTuple_CheckExact(entry) ||
            PyTuple_GET_SIZE(entry) != 5)
            return {};
        nb::handle msg = PyTuple_GET_ITEM(entry, 0);
        if (sub.is_valid() && !sub.is(msg))
            return {};
        sub = nb::borrow(msg);
        HeldFloats h;
        h.name = nb::borrow(PyTuple_GET_ITEM(key, 1));
        h.block = nb::borrow(PyTuple_GET_ITEM(entry, 1));
        h.offset = nb::cast<Py_ssize_t>(nb::handle(PyTuple_GET_ITEM(entry, 2)));
        h.size = nb::cast<Py_ssize_t>(nb::handle(PyTuple_GET_ITEM(entry, 3)));
        h.count = nb::cast<Py_ssize_t>(nb::handle(PyTuple_GET_ITEM(entry, 4)));
        if (h.size > 0 && (!PyBytes_CheckExact(h.block.ptr()) || h.offset < 0 ||
                           h.offset + h.size > PyBytes_GET_SIZE(h.block.ptr())))
            return {};
        found.push_back(std::move(h));
    }
    return found;
}

// The parts of a body: bytes written here, and views of held records, each
// run of records that lie one after the other in one block as one view.
class BodyParts {
  public:
    void write(const char *data, std::size_t n) {
        flush_view();
        run_.append(data, n);
    }
    void view(const HeldFloats &h) {
        if (h.size == 0)
            return;
        flush_run();
        if (block_.is_valid() && block_.is(h.block) && offset_ + size_ == h.offset) {
            size_ += h.size;
            return;
        }
        flush_view();
        block_ = h.block;
        offset_ = h.offset;
        size_ = h.size;
    }
    nb::list finish() {
        flush_view();
        flush_run();
        return parts_;
    }

  private:
    void flush_run() {
        if (!run_.empty())
            parts_.append(nb::bytes(run_.data(), run_.size()));
        run_.clear();
    }
    void flush_view() {
        if (!block_.is_valid())
            return;
        nb::object whole = steal_or_throw(PyMemoryView_FromObject(block_.ptr()));
        nb::object range = steal_or_throw(PySlice_New(py_int(offset_).ptr(),
                                                      py_int(offset_ + size_).ptr(), nullptr));
        parts_.append(steal_or_throw(PyObject_GetItem(whole.ptr(), range.ptr())));
        block_ = nb::object();
    }
    std::string run_;
    nb::object block_;
    Py_ssize_t offset_ = 0, size_ = 0;
    nb::list parts_;
};

// The body of msg when every held entry is the wire bytes of a float field
// of one sub-message of it (msg.<outer>): `without` gets every field of msg
// but those, and the parts are its serialisation with the held records put
// in at their place by field number, byte for byte msg's own serialisation
// (the message library writes the fields in their numbers' order, each
// sub-message once). Returns false, having made nothing, when the layout is
// another or a held field's length no longer is the one written (the field
// written since by other means); its values are then read from the message.
bool float_parts(nb::handle msg, nb::handle held, nb::object &without, nb::list &parts) {
    nb::object sub;
    std::vector<HeldFloats> fields = held_floats(held, sub);
    if (fields.empty())
        return false;
    const MessageType &type = message_type(msg);
    const FieldInfo *outer = nullptr;
    for (const FieldInfo &f : type.fields)
        if (f.message && !f.repeated && !f.map && f.sub && has_field(msg, f.name) &&
            nb::getattr(msg, f.name).is(sub)) {
            outer = &f;
            break;
        }
    if (!outer)
        return false;
    const MessageType &sub_type = *outer->sub;
    for (HeldFloats &h : fields) {
        const FieldInfo *f = sub_type.field(h.name);
        if (!f || !f->repeated || !f->floats || length(nb::getattr(sub, h.name)) != h.count)
            return false;
        h.number = f->number;
    }
    std::sort(fields.begin(), fields.end(),
              [](const HeldFloats &a, const HeldFloats &b) { return a.number < b.number; });
    for (std::size_t i = 1; i < fields.size(); ++i)
        if (fields[i].number == fields[i - 1].number)
            return false;
    auto is_held = [&](std::uint32_t number) {
        for (const HeldFloats &h : fields)
            if (h.number == number)
                return true;
        return false;
    };

    nb::object bare = nb::borrow((PyObject *) Py_TYPE(msg.ptr()))();
    for (nb::handle listed : call_method(msg, KSTR("ListFields"))) {
        const FieldInfo *f = type.field(
            nb::cast<std::uint32_t>(nb::getattr(item(listed, 0), KSTR("number"))));
        if (!f)
            return false;
        if (f != outer)
            copy_field(msg, bare, *f, true);
    }
    nb::object target = nb::getattr(bare, outer->name);
    call_method(target, KSTR("SetInParent"));
    for (nb::handle listed : call_method(sub, KSTR("ListFields"))) {
        const FieldInfo *f = sub_type.field(
            nb::cast<std::uint32_t>(nb::getattr(item(listed, 0), KSTR("number"))));
        if (!f)
            return false;
        if (!is_held(f->number))
            copy_field(sub, target, *f, true);
    }

    nb::object body = serialized(bare);
    const char *data = PyBytes_AS_STRING(body.ptr());
    const std::size_t n = std::size_t(PyBytes_GET_SIZE(body.ptr()));
    std::vector<Record> top, inner;
    if (!read_records(data, n, top))
        return false;
    const Record *at = nullptr;
    for (const Record &r : top)
        if (r.number == outer->number) {
            if (at || r.wire_type != 2)
                return false;
            at = &r;
        }
    if (!at || !read_records(data + at->value, at->end - at->value, inner))
        return false;
    std::size_t length = at->end - at->value;
    for (const HeldFloats &h : fields)
        length += std::size_t(h.size);

    BodyParts out;
    std::string head(data, at->start);
    append_varint(head, (std::uint64_t(outer->number) << 3) | 2);
    append_varint(head, length);
    out.write(head.data(), head.size());
    const char *value = data + at->value;
    std::size_t next = 0;
    for (const Record &r : inner) {
        while (next < fields.size() && fields[next].number < r.number)
            out.view(fields[next++]);
        out.write(value + r.start, r.end - r.start);
    }
    while (next < fields.size())
        out.view(fields[next++]);
    out.write(data + at->end, n - at->end);
    without = bare;
    parts = out.finish();
    return true;
}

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

namespace {

// The payload's place in the message (msg.<field>[index], or msg.<field>
// for index -1) takes an empty value first. Unless something besides self
// holds self's message (message_shared), the payload then takes its place.
// A shared message is never replaced by a fresh one, and the message
// library keeps every byte written into a message until the message is
// freed, clearing included: a payload set into it once per step would grow
// it for as long as it lives. Its payloads are kept outside it instead,
// held (outside) for the send, which puts them into what it sends.
void put_payload(nb::handle self, nb::handle msg, nb::handle field, Py_ssize_t index,
                 nb::handle payload) {
    nb::object root = nb::getattr(self, KSTR("proto"));
    const bool shared = message_shared(self, root);
    root = nb::object();
    if (!shared) {
        if (index < 0)
            nb::setattr(msg, field, payload);
        else if (PyObject_SetItem(nb::getattr(msg, field).ptr(), py_int(index).ptr(),
                                  payload.ptr()) < 0)
            throw nb::python_error();
    }
    hold(self, msg, field, index, payload, shared);
}

}  // namespace

void append_blob(nb::handle self, nb::handle msg, nb::handle field, nb::handle payload) {
    nb::object values = nb::getattr(msg, field);
    if (!PyBytes_Check(payload.ptr())) {  // taken or refused by the message as it is
        call_method(values, KSTR("append"), payload);
        return;
    }
    Py_ssize_t index = length(values);
    call_method(values, KSTR("append"), nb::bytes("", 0));
    values = nb::object();
    put_payload(self, msg, field, index, payload);
}

void set_blob(nb::handle self, nb::handle msg, nb::handle field, nb::handle payload) {
    if (!PyBytes_Check(payload.ptr())) {
        nb::setattr(msg, field, payload);
        return;
    }
    nb::setattr(msg, field, nb::bytes("", 0));
    put_payload(self, msg, field, -1, payload);
}

void hold_floats(nb::handle self, nb::handle msg, std::initializer_list<nb::handle> fields,
                 const WrittenFields &written) {
    // Small records are serialised again at little cost, and holding them
    // would cost more than it saves.
    Py_ssize_t total = 0;
    for (const WrittenField &w : written)
        total += w.size;
    const bool keep = written.size() == fields.size() && total >= kHeldFloatsAtLeast;
    if (!keep && PyDict_GET_SIZE(table().ptr()) == 0)
        return;  // nothing held for any message
    nb::object held = held_of(nb::getattr(self, KSTR("proto")));
    if (held.is_valid())
        for (nb::handle field : fields) {
            nb::object key = key_of(msg, field, kFloats);
            int present = PyDict_Contains(held.ptr(), key.ptr());
            if (present < 0 || (present && PyDict_DelItem(held.ptr(), key.ptr()) < 0))
                throw nb::python_error();
        }
    if (!keep)
        return;
    held = held_for(self);
    std::size_t i = 0;
    for (nb::handle field : fields) {
        const WrittenField &w = written[i++];
        nb::object entry = nb::make_tuple(msg, w.block, py_int(w.offset), py_int(w.size),
                                          py_int(w.count));
        if (PyDict_SetItem(held.ptr(), key_of(msg, field, kFloats).ptr(), entry.ptr()) < 0)
            throw nb::python_error();
    }
}

void release_blobs(nb::handle self) { release_held(nb::getattr(self, KSTR("proto"))); }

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
