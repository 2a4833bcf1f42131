/*
 * Helpers for scene objects: a Kobj initialiser that takes its type name from the class's
 * get_type, re-exports of Kobj and chained, and shallow copies, optionally renamed.
 */
#include "kestro/scene.h"

#include "kestro/pyutil.h"

namespace kestro {

void init_kobj(nb::handle self, nb::handle kobj, nb::handle cls, nb::handle nsocket) {
    nb::object type_name = call_method(cls, KSTR("get_type"));
    // Kobj's __init__ is called unbound, with self passed explicitly.
    nb::getattr(kobj, KSTR("__init__"))(self, nsocket, type_name);
}

void bind_scene_base(nb::module_ m) {
    nb::module_ kobj = nb::module_::import_("kestro.render.kobj");
    m.attr("Kobj") = kobj.attr("Kobj");
    m.attr("chained") = kobj.attr("chained");
}

nb::object shallow_copy(nb::handle self) {
    return call_method(nb::module_::import_("copy"), KSTR("copy"), self);
}

nb::object renamed_copy(nb::handle self) {
    nb::object copy = shallow_copy(self);
    // Only the copy is renamed; the original keeps its name.
    call_method(copy, KSTR("set_random_unique_name"));
    return copy;
}

}  // namespace kestro
