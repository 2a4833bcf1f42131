#include "kestro/msgtypes.h"

#include "kestro/pyutil.h"

#include <memory>
#include <unordered_map>

namespace kestro {

namespace {

// The published entries by message class; each key holds a reference, so
// that its address stays its own. Only read and written with the GIL held
// and while no Python code runs, so that for every other thread a lookup
// and the publication that may follow it are one step.
using Table = std::unordered_map<PyObject *, const MessageType *>;

Table &published() {
    static Table *t = new Table();  // no Python code under this guard
    return *t;
}

const MessageType *find(PyObject *cls) {
    auto found = published().find(cls);
    return found == published().end() ? nullptr : found->second;
}

std::unique_ptr<MessageType> read(nb::handle descriptor) {
    const long kTypeFloat = 2, kTypeMessage = 11, kTypeBytes = 12;
    auto type = std::make_unique<MessageType>();
    nb::dict by_name;
    for (nb::handle fd : nb::getattr(descriptor, KSTR("fields"))) {
        FieldInfo f;
        PyObject *name = nb::getattr(fd, KSTR("name")).release().ptr();
        PyUnicode_InternInPlace(&name);
        f.name = nb::steal(name);
        f.text = nb::str(f.name).c_str();
        f.descriptor = nb::borrow(fd);
        f.number = nb::cast<std::uint32_t>(nb::getattr(fd, KSTR("number")));
        long kind = nb::cast<long>(nb::getattr(fd, KSTR("type")));
        f.repeated = truthy(nb::getattr(fd, KSTR("is_repeated")));
        f.floats = kind == kTypeFloat;
        nb::object presence = attr_if_present(fd, KSTR("has_presence"));
        f.presence = presence.is_valid() && truthy(presence);
        if (!presence.is_valid() || (kind == kTypeBytes && !f.repeated))
            type->listable = false;
        if (kind == kTypeMessage && f.repeated) {
            nb::object options = call_method(nb::getattr(fd, KSTR("message_type")),
                                             KSTR("GetOptions"));
            f.map = truthy(nb::getattr(options, KSTR("map_entry")));
        }
        for (const char *method : {"ClearField", "ListFields", "SetInParent"})
            if (f.text == method)
                type->methods_unshadowed = false;
        by_name[f.name] = type->fields.size();
        type->fields.push_back(std::move(f));
    }
    type->by_name = std::move(by_name);
    return type;
}

}  // namespace

const FieldInfo *MessageType::field(nb::handle name) const {
    nb::object index = dict_item_if_present(by_name, name);
    if (!index.is_valid())
        return nullptr;
    return &fields[(std::size_t) PyLong_AsSsize_t(index.ptr())];
}

const FieldInfo *MessageType::field_of(nb::handle descriptor) const {
    for (const FieldInfo &f : fields)
        if (f.descriptor.is(descriptor))
            return &f;
    return nullptr;
}

const MessageType &message_type(nb::handle msg) {
    PyObject *cls = (PyObject *) Py_TYPE(msg.ptr());
    if (const MessageType *known = find(cls))
        return *known;
    nb::object held = nb::borrow(cls);  // for the reading, which runs Python code
    std::unique_ptr<MessageType> type = read(nb::getattr(msg, KSTR("DESCRIPTOR")));
    if (!attr_if_present(held, KSTR("ListFields")).is_valid())
        type->listable = false;
    if (const MessageType *known = find(cls))  // another thread published meanwhile
        return *known;
    published().emplace(cls, type.get());
    held.release();  // the key's reference
    return *type.release();
}

const MessageType *message_type_if_any(nb::handle msg) {
    if (const MessageType *known = find((PyObject *) Py_TYPE(msg.ptr())))
        return known;
    if (!attr_if_present(msg, KSTR("DESCRIPTOR")).is_valid())
        return nullptr;
    return &message_type(msg);
}

bool has_field(nb::handle msg, nb::handle field) {
    return truthy(call_method(msg, KSTR("HasField"), field));
}

}  // namespace kestro
