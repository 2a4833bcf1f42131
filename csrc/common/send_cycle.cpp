#include "kestro/send_cycle.h"

#include "kestro/blobs.h"
#include "kestro/msgtypes.h"
#include "kestro/pyutil.h"

#include <unordered_map>

namespace kestro {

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

}  // namespace

void clear_field(nb::handle msg, nb::handle field) {
    clear_one(msg, message_type(msg), nb::getattr(msg, KSTR("ClearField")), field);
}

namespace {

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

void clear_fields(nb::handle msg, std::initializer_list<const char *> fields) {
    const MessageType &type = message_type(msg);
    nb::object clear = nb::getattr(msg, KSTR("ClearField"));
    for (const char *field : fields)
        clear_one(msg, type, clear, field_name(field));
}

bool message_shared(nb::handle self, nb::handle msg) {
    // self's attribute and the caller's reference: the count is read first,
    // before the look-up adds one of its own.
    return Py_REFCNT(msg.ptr()) != 2 || !nb::getattr(self, KSTR("proto")).is(msg);
}

void renew_if_unshared(nb::handle self, nb::handle msg) {
    if (message_shared(self, msg))
        return;
    nb::object fresh = nb::borrow((PyObject *) Py_TYPE(msg.ptr()))();
    call_method(fresh, KSTR("CopyFrom"), msg);
    nb::setattr(self, KSTR("proto"), fresh);
}

void clear_fields_and_blobs(nb::handle self, nb::handle msg,
                            std::initializer_list<const char *> fields) {
    clear_fields(msg, fields);
    release_blobs(self);
}

}  // namespace kestro
