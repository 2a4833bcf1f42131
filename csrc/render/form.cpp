// kestro.render.form: Form, a query of the engine's scene tree (the
// "universe"): the kind of node to find and whether its children's data is
// wanted go out in the form sub-message; the engine's answer, an envelope
// with a form sub-message, brings the node's values, words, child forms and
// parent name.
//
// The query is one-shot and update() sends only while one is set (delete()
// with none set sends nothing, and leaves no removal behind). Every send
// forgets the answer held before; an answer returned by the send itself is
// kept, since it is received after the clearing.

#include "kestro/module.h"
#include "kestro/msgtypes.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

nb::object form_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("form")); }

nb::object received(nb::handle self) { return nb::getattr(self, KSTR("received")); }

// received.form: AttributeError while no answer is held.
nb::object answer_form(nb::handle self) { return nb::getattr(received(self), KSTR("form")); }

bool has_form(nb::handle envelope) {
    return kestro::has_field(envelope, KSTR("form"));
}

void form_init(nb::handle self, nb::handle nsocket, nb::handle type, nb::handle get_child_data) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Form")], nsocket);
    if (kestro::compare(type, KSTR(""), Py_NE))
        call_method(self, KSTR("_type"), type);
    // Written even when false, so a new form always holds a query to send.
    call_method(self, KSTR("_get_children_data"), get_child_data);
    nb::setattr(self, KSTR("received"), nb::none());
}

void set_type(nb::handle self, nb::handle type) {
    if (!PyUnicode_Check(type.ptr()))
        throw nb::type_error("type needs to be a string");
    nb::setattr(form_msg(self), KSTR("type"), type);
}

void get_children_data(nb::handle self, nb::handle get_data) {
    nb::setattr(form_msg(self), KSTR("has_subform_data"), get_data);
}

nb::object update(nb::handle self) {
    if (!has_form(nb::getattr(self, KSTR("proto"))))
        return nb::borrow(self);
    return nb::getattr(G[KSTR("Kobj")], KSTR("update"))(self, false);
}

void receive(nb::handle self, nb::handle kobj) {
    nb::setattr(self, KSTR("received"), has_form(kobj) ? nb::borrow(kobj) : nb::object(nb::none()));
}

void clear_data(nb::handle self) {
    nb::setattr(self, KSTR("received"), nb::none());
    kestro::clear_field(nb::getattr(self, KSTR("proto")), KSTR("form"));
}

bool has_received(nb::handle self) { return !received(self).is_none(); }

nb::object get_received_data(nb::handle self) { return received(self); }

// Waits through the module's wait_until (looked up now, so it can be
// replaced) for an answer; None when none came in time.
nb::object wait_for(nb::handle self, nb::handle timeout, nb::handle field) {
    nb::object predicate = nb::getattr(self, KSTR("has_received"));
    if (!kestro::truthy(G[KSTR("wait_until")](predicate, timeout)))
        return nb::none();
    return nb::getattr(answer_form(self), field);
}

nb::object get_values(nb::handle self, nb::handle timeout) {
    return wait_for(self, timeout, KSTR("values"));
}

nb::object get_words(nb::handle self, nb::handle timeout) {
    return wait_for(self, timeout, KSTR("words"));
}

nb::object get_subforms(nb::handle self) {
    return nb::getattr(answer_form(self), KSTR("subforms"));
}

nb::object get_parent(nb::handle self) {
    return nb::getattr(answer_form(self), KSTR("parent_name"));
}

}  // namespace

KESTRO_MODULE(form, m,
              "Form, a query of the engine's scene tree.\n\n"
              "Form(nsocket, type, get_child_data) names the kind of node to find and update() "
              "sends it; the engine's answer brings the node's values, words, child forms and "
              "parent name (get_values(), get_words(), get_subforms(), get_parent()).") {
    nb::module_ kobj = nb::module_::import_("kestro.render.kobj");
    m.attr("Kobj") = kobj.attr("Kobj");
    kestro::import_all(m, "kestro.socket");
    m.attr("wait_until") = kestro::import_from("kestro.utils", "wait_until");
    G.bind(m);

    kestro::ClassBuilder c(m, "Form", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A query of the engine's scene tree and its answer."));
    c.def("__init__", &form_init, "nsocket"_a.none(), "type"_a.none() = "",
          "get_child_data"_a.none() = false,
          "A query for nodes of the given kind, ready to send; sends nothing.");
    c.def("_type", &set_type, "type"_a.none());
    c.def("_get_children_data", &get_children_data, "get_data"_a.none() = false);
    c.def("update", &update, "Sends the query, when one is set.");
    c.def("_receive", &receive, "kobj"_a.none());
    c.def("_clear_data", &clear_data);
    c.def("has_received", &has_received, "Whether an answer is held.");
    c.def("get_received_data", &get_received_data, "The answer held (an envelope), or None.");
    c.def("get_values", &get_values, "timeout"_a.none() = 10,
          "The answer's values, waiting up to timeout seconds; None when none came.");
    c.def("get_words", &get_words, "timeout"_a.none() = 10,
          "The answer's words, waiting up to timeout seconds; None when none came.");
    c.def("get_subforms", &get_subforms, "The answer's child forms (no wait).");
    c.def("get_parent", &get_parent, "The answer's parent name (no wait).");
    c.finish();
}
