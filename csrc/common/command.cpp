/*
 * Defines a command class, a subclass of Kobj, whose objects carry one boolean flag in a
 * sub-message of their message. The constructor sets the flag to True and then calls update.
 * _clear_data clears that flag again. Each method reads Kobj and the class itself from the
 * module's globals when it runs.
 */
#include "kestro/command.h"

#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace kestro {

using namespace nb::literals;

namespace {

// What the methods of one command class need, kept for the process's life:
// the module's globals (read when a call runs) and the interned names.
struct CommandNames {
    Globals globals;
    PyObject *class_name;
    PyObject *field;
    PyObject *flag;
};

nb::object command_msg(const CommandNames &names, nb::handle self) {
    return sub_msg(self, names.field);
}

}  // namespace

void define_flag_command(nb::module_ m, const FlagCommand &command) {
    nb::module_ kobj = nb::module_::import_("kestro.render.kobj");
    m.attr("Kobj") = kobj.attr("Kobj");
    import_all(m, "kestro.socket");

    // The three names are interned once and never released; a failed interning throws the pending
    // Python error.
    CommandNames names{Globals(), PyUnicode_InternFromString(command.class_name),
                       PyUnicode_InternFromString(command.field),
                       PyUnicode_InternFromString(command.flag)};
    if (!names.class_name || !names.field || !names.flag)
        throw nb::python_error();
    // Binding must come before any method runs, since every lookup through globals reads m.
    names.globals.bind(m);

    ClassBuilder c(m, command.class_name, kobj.attr("Kobj"));
    c.set("__doc__", nb::str(command.class_doc));
    c.def(
        "__init__",
        [names](nb::handle self, nb::handle nsocket) {
            init_kobj(self, names.globals[KSTR("Kobj")], names.globals[names.class_name],
                      nsocket);
            // The flag is set before the first update, so that update's send carries it.
            nb::setattr(command_msg(names, self), names.flag, nb::handle(Py_True));
            call_method(self, KSTR("update"));
        },
        "nsocket"_a.none(), command.init_doc);
    c.def(
        "update",
        [names](nb::handle self) {
            // Kobj's own update is called, not any override reached through self.
            return nb::getattr(names.globals[KSTR("Kobj")], KSTR("update"))(self, false);
        },
        "Sends the object again, without the flag.");
    // Only the flag field of the command's sub-message is cleared; the rest stays.
    c.def("_clear_data", [names](nb::handle self) {
        clear_field(command_msg(names, self), names.flag);
    });
    c.finish();
}

}  // namespace kestro
