// The held floats of a send (kestro/blobs.h): the wire bytes a setter's
// write of repeated float fields kept (hold_floats), put into the body of
// the send in the fields' place (float_parts).
#include "kestro/blobs.h"

#include "blobs_internal.h"
#include "kestro/msgtypes.h"
#include "kestro/numbers.h"
#include "kestro/pyutil.h"
#include "kestro/varint.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kestro {

using blobs::copy_field;
using blobs::held_for;
using blobs::held_of;
using blobs::key_of;
using blobs::serialized;
using blobs::table;

namespace {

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

}  // namespace

bool blobs::float_parts(nb::handle msg, nb::handle held, nb::object &without, nb::list &parts) {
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
    append_length_head(head, outer->number, length);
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

}  // namespace kestro
