// Who reaches a message (reach() in kestro/send_cycle.h): the probe of the
// protobuf runtime's object layout, made once, and the reference counts
// read through it.
#include "kestro/send_cycle.h"

#include "kestro/pyutil.h"

#include <cstring>

namespace kestro {

namespace {

// The runtime's message objects begin, after the object head, with a
// strong reference to their arena object; so do the wrappers of their
// parts. What is known of the runtime in use: the message metatype and the
// arena type, or nothing when the probe found another layout.
struct Layout {
    PyTypeObject *meta = nullptr;
    PyTypeObject *arena = nullptr;
    PyObject *unverified = nullptr;  // the upb release the renewal is off on, kept for good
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

// The protobuf release whose runtime the layout above was read in and
// checked on: its version begins so.
constexpr const char *kVerifiedRelease = "6.33.";

// The release of the protobuf package, as it names itself.
nb::object protobuf_release() { return import_from("google.protobuf", "__version__"); }

bool verified_release(nb::handle version) {
    return PyUnicode_Check(version.ptr()) &&
           truthy(call_method(version, KSTR("startswith"), nb::str(kVerifiedRelease)));
}

// The layout read off a fresh message, once the runtime is known to be the
// verified one; nothing when it is not the layout known.
Layout read_layout() {
    nb::object msg = import_from("kestro.proto.kobj_msg", "Kobj")();
    if (Py_TYPE(msg.ptr())->tp_basicsize < Py_ssize_t(sizeof(PyObject) + sizeof(PyObject *)))
        return {};
    PyObject *arena = arena_slot(msg.ptr());
    if (!arena || std::strcmp(Py_TYPE(arena)->tp_name, "google._upb._message.Arena") != 0 ||
        Py_REFCNT(arena) != 1 || !parts_hold_the_arena(msg, arena))
        return {};
    return {Py_TYPE(Py_TYPE(msg.ptr())), Py_TYPE(arena)};
}

// Said once (layout() below), when the upb runtime is not the one the renewal was verified
// on: every message then keeps what is written into it. A warnings filter
// that turns it into an error does not fail the send it comes from.
void say_renewal_is_off(nb::handle version) {
    nb::object shown = steal_or_throw(PyObject_Str(version.ptr()));
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "kestro: the protobuf runtime %U is not a release kestro was "
                         "checked on (%s*): scene objects will not move into fresh "
                         "messages after a send, so each keeps every byte ever written "
                         "into its message for as long as it lives (an object sent once "
                         "per step grows by what each step writes)",
                         shown.ptr(), kVerifiedRelease) < 0)
        PyErr_Clear();
}

// What is known of the runtime in use. The kind and the release are asked
// of the package before anything of a message is read. The pure-Python
// runtime needs no renewal; under upb any other release, or a layout not
// the one known, turns the renewal off.
Layout probe() {
    nb::object kind = import_from("google.protobuf.internal.api_implementation", "Type")();
    if (!nb::str(kind).equal(nb::str("upb")))
        return {};
    nb::object version = protobuf_release();
    Layout known = verified_release(version) ? read_layout() : Layout{};
    if (!known.meta)
        known.unverified = version.release().ptr();
    return known;
}

const Layout &layout() {
    static Once<Layout> known;
    static bool said = false;
    const Layout &l = known.get(probe);
    if (l.unverified && !said) {
        said = true;  // first: what the warning runs may send again
        say_renewal_is_off(l.unverified);
    }
    return l;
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

}  // namespace kestro
