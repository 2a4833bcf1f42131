// The clearing after a send (kestro/clearing.h): the runtime-level
// clearings, the one-shot declarations, and the clearing by the frame.
#include "kestro/clearing.h"

#include "kestro/msgtypes.h"
#include "kestro/per_class.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"
#include "kestro/varint.h"

#include <cstdint>
#include <unordered_map>

namespace kestro {

namespace {

// Clears one field f (nullptr: one the type does not list) of msg, whose
// type is `type`.
void clear_one(nb::handle msg, const MessageType &type, const FieldInfo *f, nb::handle field) {
    if (!f || !f->repeated)
        call_message_method(msg, type, KSTR("ClearField"), field);
    else if (f->map)
        call_method(nb::getattr(msg, field), KSTR("clear"));
    else if (PySequence_DelSlice(nb::getattr(msg, field).ptr(), 0, PY_SSIZE_T_MAX) < 0)
        throw nb::python_error();
}

// Whether msg holds field f (send_cycle.h): set, for a field with
// presence; with items, for a list or a map; always, for a scalar without
// presence.
bool holds(nb::handle msg, const FieldInfo &f) {
    if (f.repeated)
        return length(nb::getattr(msg, f.name)) > 0;
    if (!f.presence)
        return true;
    // The runtime's messages answer HasField through `in`, at less cost; a
    // stand-in that offers no `in` is asked by name.
    const PySequenceMethods *sq = Py_TYPE(msg.ptr())->tp_as_sequence;
    if (!sq || !sq->sq_contains)
        return truthy(call_method(msg, KSTR("HasField"), f.name));
    int r = PySequence_Contains(msg.ptr(), f.name.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// msg stays present in its parent (a sub-message never set is made
// present), as a clearing of it always has left it; a message without
// parent is untouched.
void keep_in_parent(nb::handle msg, const MessageType &type) {
    call_message_method(msg, type, KSTR("SetInParent"));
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

// The names a clearing is given.
struct Names {
    const char *const *begin;
    size_t size;

    bool has(const FieldInfo &f) const {
        for (size_t i = 0; i < size; ++i)
            if (f.text == begin[i])
                return true;
        return false;
    }
};

// clear_fields, for the names `fields`.
void clear_named(nb::handle msg, Names fields);

}  // namespace

void clear_field(nb::handle msg, nb::handle field) {
    MessageTypeRef held = message_type(msg);  // the entry stays while it is used
    const MessageType &type = *held;
    clear_one(msg, type, type.field(field), field);
}

void clear_field_if_present(nb::handle msg, nb::handle field) {
    MessageTypeRef held = message_type(msg);  // the entry stays while it is used
    const MessageType &type = *held;
    const FieldInfo *f = type.field(field);
    if (f && holds(msg, *f))
        clear_one(msg, type, f, field);
}

void clear_fields(nb::handle msg, std::initializer_list<const char *> fields) {
    clear_named(msg, Names{fields.begin(), fields.size()});
}

namespace {

void clear_named(nb::handle msg, Names fields) {
    MessageTypeRef held = message_type(msg);  // the entry stays while it is used
    const MessageType &type = *held;
    bool cleared = false;
    if (!type.listable) {
        for (size_t i = 0; i < fields.size; ++i) {
            nb::handle name = field_name(fields.begin[i]);
            const FieldInfo *f = type.field(name);
            if (!f || holds(msg, *f)) {
                clear_one(msg, type, f, name);
                cleared = true;
            }
        }
    } else {
        nb::object listed = call_message_method(msg, type, KSTR("ListFields"));
        if (!PyList_CheckExact(listed.ptr()))
            throw nb::type_error("ListFields() returned no list");
        // Held, and read by index: what a clearing runs cannot change it.
        nb::tuple set = tuple_of(listed);
        for (size_t i = 0; i < set.size(); ++i) {
            nb::handle item = set[i];
            if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2)
                continue;
            const FieldInfo *f = type.field_of(PyTuple_GET_ITEM(item.ptr(), 0));
            if (f && fields.has(*f)) {
                clear_one(msg, type, f, f->name);
                cleared = true;
            }
        }
    }
    if (!cleared)
        keep_in_parent(msg, type);
}

}  // namespace

// ---------------------------------------------------------------- one-shot declarations

namespace {

// Where a _clear_data made by def_one_shot keeps its declaration: a
// capsule of that name in the method's dict.
constexpr const char *kOneShotCapsule = "kestro.OneShot";

nb::handle one_shot_key() { return KSTR("__one_shot__"); }

// The declaration a _clear_data made by def_one_shot carries (each module
// makes its own method type, told by is_library_method), or nullptr.
const OneShot *declared(nb::handle method) {
    if (!is_library_method(method))
        return nullptr;
    PyObject *dict = ((MethodObject *) method.ptr())->dict;
    PyObject *capsule = dict ? PyDict_GetItemWithError(dict, one_shot_key().ptr()) : nullptr;
    if (!capsule) {
        PyErr_Clear();
        return nullptr;
    }
    if (!PyCapsule_IsValid(capsule, kOneShotCapsule))
        return nullptr;
    return static_cast<const OneShot *>(PyCapsule_GetPointer(capsule, kOneShotCapsule));
}

}  // namespace

void def_one_shot(ClassBuilder &c, const char *sub, std::initializer_list<const char *> fields,
                  const char *doc) {
    if (fields.size() > 64)
        throw std::invalid_argument("def_one_shot: more than 64 fields");
    const OneShot *one_shot = new OneShot{sub, std::vector<const char *>(fields)};  // for good
    auto clear = [one_shot](nb::handle self) {
        clear_named(sub_msg(self, field_name(one_shot->sub)),
                    Names{one_shot->fields.data(), one_shot->fields.size()});
    };
    nb::object method = doc ? c.method("_clear_data", clear, doc) : c.method("_clear_data", clear);
    nb::object capsule =
        steal_or_throw(PyCapsule_New(const_cast<OneShot *>(one_shot), kOneShotCapsule, nullptr));
    nb::setattr(method, one_shot_key(), capsule);
    c.set("_clear_data", method);
}

// ---------------------------------------------------------------- the clearing by the frame

namespace {

// Kobj's own _clear and _clear_kobj, and the opcode a clearing leaves.
struct KobjHooks {
    nb::object clear, clear_kobj, default_opcode;
};

const KobjHooks &kobj_hooks() {
    static Once<KobjHooks> hooks;
    return hooks.get([] {
        nb::object kobj = import_from("kestro.render.kobj", "Kobj");
        auto *cls = (PyTypeObject *) kobj.ptr();
        return KobjHooks{nb::borrow(_PyType_Lookup(cls, KSTR("_clear").ptr())),
                         nb::borrow(_PyType_Lookup(cls, KSTR("_clear_kobj").ptr())),
                         import_from("kestro.proto.opcode_msg", "DEFAULT")};
    });
}

// The declaration by which the objects of self's class clear, when they
// clear as Kobj does with a _clear_data of def_one_shot, read attributes the
// ordinary way (no __getattribute__ of the class's own) and their `proto`
// is an attribute of their own (no class attribute answers to the name);
// else nullptr.
const OneShot *class_one_shot(nb::handle self) {
    static PerClass<const OneShot *> known;
    auto *cls = Py_TYPE(self.ptr());
    return known.get(cls, [&]() -> const OneShot * {
        const KobjHooks &kobj = kobj_hooks();
        if (cls->tp_getattro != PyObject_GenericGetAttr ||
            _PyType_Lookup(cls, KSTR("_clear").ptr()) != kobj.clear.ptr() ||
            _PyType_Lookup(cls, KSTR("_clear_kobj").ptr()) != kobj.clear_kobj.ptr() ||
            _PyType_Lookup(cls, KSTR("proto").ptr()))
            return nullptr;
        return declared(nb::borrow(_PyType_Lookup(cls, KSTR("_clear_data").ptr())));
    });
}

// Whether the object's own attributes set none of the clearing's methods,
// and its `proto` is msg.
bool own_attributes_fit(nb::handle self, nb::handle msg) {
    nb::object dict = instance_dict(self);
    if (!PyDict_Check(dict.ptr()))
        return false;
    for (nb::handle name : {KSTR("_clear"), KSTR("_clear_data"), KSTR("_clear_kobj")})
        if (dict_item_if_present(dict, name).is_valid())
            return false;
    return dict_item_if_present(dict, KSTR("proto")).is(msg);
}

// What the clearing by the frame needs of an envelope type for one
// declaration: the envelope's fields it clears (nullptr where the type has
// none: a "debug" message), the sub-message's field and type, and the
// declared fields of that type, by position in the declaration.
struct Resolved {
    const OneShot *one_shot = nullptr;
    nb::object envelope;  // held: the entry is told by its address
    MessageTypeRef envelope_type, sub_type;
    const FieldInfo *sub = nullptr, *opcode = nullptr, *filepath = nullptr,
                    *transformation = nullptr, *panel_id = nullptr;
    std::vector<const FieldInfo *> fields;  // nullptr: the type has no such field
    // By field number: the declaration's position of the field, or -1.
    std::vector<std::int8_t> position;

    // The declaration's position of the sub-message's field `number`, or -1.
    int declared(std::uint32_t number) const {
        return number < position.size() ? position[number] : -1;
    }
};

using ResolvedRef = std::shared_ptr<const Resolved>;

// The resolution for msg's type and one_shot; null when msg's type has no
// such sub-message. Made once per pair (a few are kept).
ResolvedRef resolved(const OneShot *one_shot, nb::handle msg) {
    static constexpr int kSize = 8;
    static ResolvedRef *kept = new ResolvedRef[kSize];
    static int next = 0;
    for (int i = 0; i < kSize; ++i)
        if (kept[i] && kept[i]->one_shot == one_shot &&
            kept[i]->envelope.ptr() == (PyObject *) Py_TYPE(msg.ptr()))
            return kept[i];
    auto r = std::make_shared<Resolved>();
    r->one_shot = one_shot;
    r->envelope = nb::borrow((PyObject *) Py_TYPE(msg.ptr()));
    r->envelope_type = message_type(msg);
    const MessageType &envelope = *r->envelope_type;
    r->sub = envelope.field(field_name(one_shot->sub));
    if (!r->sub || r->sub->repeated)
        return nullptr;
    r->opcode = envelope.field(KSTR("opcode"));
    r->filepath = envelope.field(KSTR("filepath"));
    r->transformation = envelope.field(KSTR("transformation"));
    r->panel_id = envelope.field(KSTR("panel_id"));
    r->sub_type = message_type(nb::getattr(msg, r->sub->name));
    for (const char *name : one_shot->fields) {
        const FieldInfo *f = r->sub_type->field(field_name(name));
        r->fields.push_back(f);
        if (!f)
            continue;
        if (f->number >= r->position.size())
            r->position.resize(f->number + 1, -1);
        r->position[f->number] = std::int8_t(r->fields.size() - 1);  // at most 64 fields
    }
    kept[next] = r;
    next = (next + 1) % kSize;
    return r;
}

// What a frame carries that the clearing clears.
struct Carried {
    bool sub = false, opcode = false, filepath = false, transformation = false,
         panel_id = false;
    std::uint64_t fields = 0;  // bit i: the declaration's field i
};

bool is(const FieldInfo *f, const WireField &w) { return f && f->number == w.number; }

// What `frame` carries, by r; false when it is no serialisation the walk
// reads whole (groups among the fields).
bool read_frame(const Resolved &r, nb::handle frame, Carried &c) {
    const char *p = PyBytes_AS_STRING(frame.ptr());
    const char *end = p + PyBytes_GET_SIZE(frame.ptr());
    bool whole = true;
    const bool top = each_field(p, end, [&](const WireField &w) {
        c.opcode |= is(r.opcode, w);
        c.filepath |= is(r.filepath, w);
        c.transformation |= is(r.transformation, w);
        c.panel_id |= is(r.panel_id, w);
        if (!is(r.sub, w) || w.wire != 2)
            return;
        c.sub = true;
        whole &= each_field(w.data, w.data + w.size, [&](const WireField &inner) {
            const int i = r.declared(inner.number);
            if (i >= 0)
                c.fields |= std::uint64_t(1) << i;
        });
    });
    return top && whole;
}

}  // namespace

bool clear_by_frame(nb::handle self, nb::handle msg, nb::handle frame, bool panel_id) {
    if (!PyBytes_CheckExact(frame.ptr()) || !runtime_message(msg))
        return false;
    // Both may run code (the first time: an import, allocations): the
    // object's own attributes are looked at after them.
    const OneShot *one_shot = class_one_shot(self);
    if (!one_shot)
        return false;
    ResolvedRef held = resolved(one_shot, msg);
    Carried c;
    if (!held || !own_attributes_fit(self, msg) || !read_frame(*held, frame, c))
        return false;
    const Resolved &r = *held;
    if (c.opcode)
        nb::setattr(msg, r.opcode->name, kobj_hooks().default_opcode);
    if (c.filepath)
        clear_one(msg, *r.envelope_type, r.filepath, r.filepath->name);
    if (c.transformation)
        clear_one(msg, *r.envelope_type, r.transformation, r.transformation->name);
    if (c.fields || !c.sub) {
        nb::object sub = nb::getattr(msg, r.sub->name);  // of sub_type: the envelope's field says
        if (!c.sub)
            keep_in_parent(sub, *r.sub_type);
        else
            for (size_t i = 0; i < r.fields.size(); ++i)
                if (c.fields & (std::uint64_t(1) << i))
                    clear_one(sub, *r.sub_type, r.fields[i], r.fields[i]->name);
    }
    if (panel_id && c.panel_id)
        clear_one(msg, *r.envelope_type, r.panel_id, r.panel_id->name);
    return true;
}

}  // namespace kestro
