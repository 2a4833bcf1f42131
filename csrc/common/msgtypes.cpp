#include "kestro/msgtypes.h"

#include "kestro/pyutil.h"

#include <memory>

namespace kestro {

namespace {

using Table = std::unordered_map<PyObject *, const MessageType *>;

// The published entries, by descriptor and by message class; each key holds
// a reference, so that its address stays its own. Only read and written
// with the GIL held and while no Python code runs, so that for every other
// thread a lookup and the publication that may follow it are one step.
struct Published {
    Table by_descriptor, by_class;
};

Published &published() {
    static Published *p = new Published();  // no Python code under this guard
    return *p;
}

const MessageType *find(const Table &table, PyObject *key) {
    auto found = table.find(key);
    return found == table.end() ? nullptr : found->second;
}

// One read of a descriptor, and of the descriptors it leads to that are not
// published yet.
class Reading {
  public:
    // The entry of `descriptor`: a published one, one this reading made
    // earlier, or one read now. A type that holds itself meets its own entry
    // while that is still being read: the field takes its address and
    // nothing else until finish().
    const MessageType *of(nb::handle descriptor) {
        if (const MessageType *known = find(published().by_descriptor, descriptor.ptr()))
            return known;
        auto found = entries_.find(descriptor.ptr());
        if (found != entries_.end())  // made earlier, or still being read: a type that holds itself
            return found->second.type.get();
        Entry &entry = entries_[descriptor.ptr()];
        entry.descriptor = nb::borrow(descriptor);
        entry.type = std::make_unique<MessageType>();
        MessageType *type = entry.type.get();  // `entry` moves when the reading grows
        read(*type, descriptor);
        return type;
    }

    // Works out what depends on whole types, then publishes every entry of
    // the reading (those another thread published meanwhile excepted). No
    // Python code runs here.
    void finish() {
        // Whether a type leads to a payload depends on the types its fields
        // hold, which may hold it in turn: repeated until nothing changes.
        for (bool changed = true; changed;) {
            changed = false;
            for (auto &[descriptor, entry] : entries_) {
                MessageType &type = *entry.type;
                for (FieldInfo &f : type.fields) {
                    if (!f.payload && f.sub && f.sub->payload)
                        f.payload = changed = true;
                    if (f.payload && !type.payload)
                        type.payload = changed = true;
                }
            }
        }
        Published &p = published();
        for (auto &[descriptor, entry] : entries_) {
            // Kept for good, published or not: other entries may point at it.
            const MessageType *type = entry.type.release();
            if (p.by_descriptor.emplace(descriptor, type).second)
                entry.descriptor.release();  // the key's reference
        }
        entries_.clear();
    }

  private:
    struct Entry {
        nb::object descriptor;
        std::unique_ptr<MessageType> type;
    };
    std::unordered_map<PyObject *, Entry> entries_;

    void read(MessageType &type, nb::handle descriptor) {
        const long kTypeFloat = 2, kTypeMessage = 11, kTypeBytes = 12;
        nb::dict by_name;
        for (nb::handle fd : nb::getattr(descriptor, KSTR("fields"))) {
            FieldInfo f;
            f.name = nb::getattr(fd, KSTR("name"));
            f.number = nb::cast<std::uint32_t>(nb::getattr(fd, KSTR("number")));
            long kind = nb::cast<long>(nb::getattr(fd, KSTR("type")));
            f.repeated = truthy(nb::getattr(fd, KSTR("is_repeated")));
            f.message = kind == kTypeMessage;
            f.floats = kind == kTypeFloat;
            f.bytes = f.payload = kind == kTypeBytes;
            f.presence = truthy(nb::getattr(fd, KSTR("has_presence")));
            if (f.message) {
                nb::object sub = nb::getattr(fd, KSTR("message_type"));
                nb::object options = call_method(sub, KSTR("GetOptions"));
                f.map = f.repeated && truthy(nb::getattr(options, KSTR("map_entry")));
                if (!f.map)
                    f.sub = of(sub);
            }
            type.listable = type.listable && !(f.bytes && !f.repeated);
            by_name[f.name] = type.fields.size();
            type.by_number[f.number] = type.fields.size();
            type.fields.push_back(std::move(f));
        }
        type.by_name = std::move(by_name);
    }
};

}  // namespace

const FieldInfo *MessageType::field(nb::handle name) const {
    nb::object index = dict_item_if_present(by_name, name);
    if (!index.is_valid())
        return nullptr;
    return &fields[(std::size_t) PyLong_AsSsize_t(index.ptr())];
}

const FieldInfo *MessageType::field(std::uint32_t number) const {
    auto found = by_number.find(number);
    return found == by_number.end() ? nullptr : &fields[found->second];
}

const MessageType &message_type_of(nb::handle descriptor) {
    if (const MessageType *known = find(published().by_descriptor, descriptor.ptr()))
        return *known;
    Reading reading;
    reading.of(descriptor);
    reading.finish();
    return *find(published().by_descriptor, descriptor.ptr());  // this one, or an earlier one
}

const MessageType &message_type(nb::handle msg) {
    PyObject *cls = (PyObject *) Py_TYPE(msg.ptr());
    if (const MessageType *known = find(published().by_class, cls))
        return *known;
    nb::object held = nb::borrow(cls);  // for the reading, which runs Python code
    const MessageType &type = message_type_of(nb::getattr(msg, KSTR("DESCRIPTOR")));
    if (published().by_class.emplace(cls, &type).second)
        held.release();  // the key's reference
    return type;
}

const MessageType *message_type_if_any(nb::handle msg) {
    if (const MessageType *known = find(published().by_class, (PyObject *) Py_TYPE(msg.ptr())))
        return known;
    if (!attr_if_present(msg, KSTR("DESCRIPTOR")).is_valid())
        return nullptr;
    return &message_type(msg);
}

bool has_field(nb::handle msg, nb::handle field) {
    return truthy(call_method(msg, KSTR("HasField"), field));
}

}  // namespace kestro
