/*
 * Reads a Python message class's DESCRIPTOR once into a MessageType (each field's name, number,
 * kind, repetition, presence and map flags, plus a name-to-index dict) and caches it per class in
 * a process-wide ClassTable. message_type finds the class in that table, or reads the descriptor
 * and publishes the result. message_type_if_any returns null instead for objects without a
 * DESCRIPTOR. call_message_method uses the cached methods_unshadowed flag to decide whether a
 * type's C method descriptor may be called directly. runtime_message tells runtime messages from
 * other messages by their metaclass.
 */
#include "kestro/msgtypes.h"

#include "kestro/class_table.h"
#include "kestro/numbers.h"
#include "kestro/pyutil.h"

#include <climits>
#include <memory>

namespace kestro {

namespace {

// The published entries by message class (kept for good: the weak
// references' callbacks point to it).
ClassTable<MessageType> &published() {
    static auto *t = new ClassTable<MessageType>();
    return *t;
}

// Fields are read in descriptor order, and each field's by_name entry is its position in `fields`.
std::unique_ptr<MessageType> read(nb::handle descriptor) {
    const long kTypeFloat = 2, kTypeMessage = 11, kTypeBytes = 12;
    auto type = std::make_unique<MessageType>();
    nb::dict by_name;
    for (nb::handle fd : nb::getattr(descriptor, KSTR("fields"))) {
        FieldInfo f;
        PyObject *name = nb::getattr(fd, KSTR("name")).release().ptr();
        // The released reference is interned in place and then owned again through steal into
        // f.name, so the name's object is the interned one.
        PyUnicode_InternInPlace(&name);
        f.name = nb::steal(name);
        f.text = nb::str(f.name).c_str();
        f.descriptor = nb::borrow(fd);
        f.number = field_number(descriptor, fd);
        long kind = field_kind(descriptor, fd);
        f.repeated = truthy(nb::getattr(fd, KSTR("is_repeated")));
        f.floats = kind == kTypeFloat;
        nb::object presence = attr_if_present(fd, KSTR("has_presence"));
        f.presence = presence.is_valid() && truthy(presence);
        // One field without has_presence, or one singular bytes field, is enough to make the whole
        // type non-listable.
        if (!presence.is_valid() || (kind == kTypeBytes && !f.repeated))
            type->listable = false;
        if (kind == kTypeMessage && f.repeated) {
            nb::object options = call_method(nb::getattr(fd, KSTR("message_type")),
                                             KSTR("GetOptions"));
            f.map = truthy(nb::getattr(options, KSTR("map_entry")));
        }
        // A field named after one of these methods makes call_message_method fall back to ordinary
        // attribute lookup for the whole type.
        for (const char *method :
             {"ClearField", "ListFields", "SetInParent", "SerializeToString"})
            if (f.text == method)
                type->methods_unshadowed = false;
        // size() is taken before push_back, so the third field read gets index 2, its place in
        // `fields`.
        by_name[f.name] = type->fields.size();
        type->fields.push_back(std::move(f));
    }
    type->by_name = std::move(by_name);
    return type;
}

// `fd.<attribute>` of the message type `descriptor`, from lo to hi.
long long field_int(nb::handle descriptor, nb::handle fd, nb::handle attribute, long long lo,
                    long long hi) {
    // int_within checks that the attribute's integer lies in lo..hi; the lambda builds text naming
    // the attribute, the field and the message type for it.
    return int_within(nb::getattr(fd, attribute), lo, hi, [&] {
        nb::object type = nb::getattr(descriptor, KSTR("full_name"));
        nb::object field = nb::getattr(fd, KSTR("name"));
        return steal_or_throw(PyUnicode_FromFormat("kestro: the %U of field %R of message type %R",
                                                   attribute.ptr(), field.ptr(), type.ptr()));
    });
}

}  // namespace

std::uint32_t field_number(nb::handle descriptor, nb::handle fd) {
    // The range 0..UINT32_MAX makes this cast lossless.
    return (std::uint32_t) field_int(descriptor, fd, KSTR("number"), 0, UINT32_MAX);
}

long field_kind(nb::handle descriptor, nb::handle fd) {
    return (long) field_int(descriptor, fd, KSTR("type"), LONG_MIN, LONG_MAX);
}

const FieldInfo *MessageType::field(nb::handle name) const {
    nb::object index = dict_item_if_present(by_name, name);
    if (!index.is_valid())
        return nullptr;
    // Indices come only from read(), so they are within `fields`.
    return &fields[(std::size_t) PyLong_AsSsize_t(index.ptr())];
}

// Matches the descriptor by object identity, not equality; returns null when no field has it.
const FieldInfo *MessageType::field_of(nb::handle descriptor) const {
    for (const FieldInfo &f : fields)
        if (f.descriptor.is(descriptor))
            return &f;
    return nullptr;
}

MessageTypeRef message_type(nb::handle msg) {
    PyObject *cls = (PyObject *) Py_TYPE(msg.ptr());
    if (MessageTypeRef known = published().find(cls))
        return known;
    // The class stays referenced while read() runs Python code that could otherwise drop it.
    nb::object held = nb::borrow(cls);  // for the reading, which runs Python code
    std::shared_ptr<MessageType> type = read(nb::getattr(msg, KSTR("DESCRIPTOR")));
    // A class lacking ListFields is non-listable even when every field passed the checks in
    // read().
    if (!attr_if_present(held, KSTR("ListFields")).is_valid())
        type->listable = false;
    return published().publish(cls, std::move(type));
}

MessageTypeRef message_type_if_any(nb::handle msg) {
    if (MessageTypeRef known = published().find((PyObject *) Py_TYPE(msg.ptr())))
        return known;
    // Without a DESCRIPTOR the object is not treated as a message, so no read is attempted.
    if (!attr_if_present(msg, KSTR("DESCRIPTOR")).is_valid())
        return nullptr;
    return message_type(msg);
}

bool has_field(nb::handle msg, nb::handle field) {
    return truthy(call_method(msg, KSTR("HasField"), field));
}

bool runtime_message(nb::handle msg) {
    // The runtime's metaclass, read off the library's own envelope class.
    static Once<nb::object> meta;
    // The envelope class is imported on the first call only; its metaclass is kept for every later
    // comparison.
    nb::handle runtime = meta.get([] {
        nb::object envelope = import_from("kestro.proto.kobj_msg", "Kobj");
        return nb::borrow((PyObject *) Py_TYPE(envelope.ptr()));
    });
    return (PyObject *) Py_TYPE(Py_TYPE(msg.ptr())) == runtime.ptr();
}
nb::object call_message_method(nb::handle msg, const MessageType &type, nb::handle name,
                               nb::handle arg) {
    PyObject *args[] = {msg.ptr(), arg.ptr()};
    // Only msg is passed when arg is absent.
    const size_t n = arg.is_valid() ? 2 : 1;
    // Held at once: the call can run code that changes the class.
    nb::object method = nb::borrow(_PyType_Lookup(Py_TYPE(msg.ptr()), name.ptr()));
    // The direct call needs the looked-up attribute to be a C method descriptor and no field to
    // shadow these method names; otherwise the method is looked up on msg as usual.
    if (method.is_valid() && Py_IS_TYPE(method.ptr(), &PyMethodDescr_Type) &&
        type.methods_unshadowed)
        return steal_or_throw(PyObject_Vectorcall(method.ptr(), args, n, nullptr));
    return steal_or_throw(PyObject_VectorcallMethod(name.ptr(), args,
                                                    n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace kestro
