/*
 * Fills a schema module's globals as generated protobuf Python code does: binds the runtime
 * modules under their usual names, imports the modules of the files this one depends on, adds the
 * serialized file to the default descriptor pool, and lets the builder create its message and enum
 * classes in the globals.
 */
#include "kestro/msgmodule.h"

#include "kestro/pyutil.h"

namespace nb = nanobind;

namespace kestro {

void load_message_module(nb::module_ m, const MsgModuleSpec &spec) {
    nb::dict g = nb::borrow<nb::dict>(PyModule_GetDict(m.ptr()));

    // Runtime facilities, in the order generated modules bind them.
    if (spec.has_enums)
        g["enum_type_wrapper"] = nb::module_::import_("google.protobuf.internal.enum_type_wrapper");
    // Kept for the _USE_C_DESCRIPTORS check at the end.
    nb::module_ descriptor = nb::module_::import_("google.protobuf.descriptor");
    g["_descriptor"] = descriptor;
    g["_message"] = nb::module_::import_("google.protobuf.message");
    g["_reflection"] = nb::module_::import_("google.protobuf.reflection");
    nb::module_ symdb = nb::module_::import_("google.protobuf.symbol_database");
    g["_symbol_database"] = symdb;
    nb::object sym_db = symdb.attr("Default")();
    g["_sym_db"] = sym_db;

    // Modules of the imported schema files, each loaded before this one.
    for (const MsgImport *imp = spec.imports; imp && imp->module; ++imp)
        g[imp->alias] = nb::module_::import_(imp->module);

    nb::object pool = nb::module_::import_("google.protobuf.descriptor_pool").attr("Default")();
    // The dependencies imported above must already be in the pool for this file's imports to
    // resolve.
    nb::object file = pool.attr("AddSerializedFile")(nb::bytes(spec.serialized, spec.serialized_len));
    g["DESCRIPTOR"] = file;

    nb::module_ builder = nb::module_::import_("google.protobuf.internal.builder");
    builder.attr("BuildMessageAndEnumDescriptors")(file, g);
    // Each top-level enum is registered with the symbol database before the file itself.
    for (nb::handle item : file.attr("enum_types_by_name").attr("values")())
        sym_db.attr("RegisterEnumDescriptor")(item);
    sym_db.attr("RegisterFileDescriptor")(file);
    builder.attr("BuildTopDescriptorsAndMessages")(file, spec.module_name, g);

    if (!truthy(descriptor.attr("_USE_C_DESCRIPTORS"))) {
        // Only without C descriptors: each pure_attrs entry, up to one with a null var, sets an
        // attribute on the named global to None, an int or bytes.
        for (const MsgAttr *a = spec.pure_attrs; a && a->var; ++a) {
            nb::object target = g[a->var];
            nb::object value;
            switch (a->kind) {
                case MsgAttr::None: value = nb::none(); break;
                case MsgAttr::Int: value = nb::int_(a->int_value); break;
                case MsgAttr::Bytes: value = nb::bytes(a->bytes, a->bytes_len); break;
            }
            nb::setattr(target, a->attr, value);
        }
    }
}

}  // namespace kestro
