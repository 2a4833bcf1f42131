// Loader shared by the message modules kestro.proto.<stem>_msg.
#pragma once

#include <cstddef>

#include "kestro/module.h"

namespace kestro {

// A module that a schema file imports, and the name it is bound under.
struct MsgImport {
    const char *module;
    const char *alias;
};

// An attribute that the pure-Python protobuf runtime expects on a descriptor
// (serialized offsets, cached options); unused by the C runtimes.
struct MsgAttr {
    enum Kind { None, Int, Bytes };
    const char *var;   // module variable holding the descriptor
    const char *attr;  // attribute to set
    Kind kind;
    long long int_value;
    const char *bytes;
    std::size_t bytes_len;
};

struct MsgModuleSpec {
    const char *module_name = nullptr;  // dotted module path
    const char *serialized = nullptr;   // serialized FileDescriptorProto
    std::size_t serialized_len = 0;
    const MsgImport *imports = nullptr; // terminated by {nullptr, nullptr}
    const MsgAttr *pure_attrs = nullptr;// terminated by var == nullptr
    bool has_enums = false;
};

// Builds descriptors and classes of one schema file into module m.
void load_message_module(nanobind::module_ m, const MsgModuleSpec &spec);

}  // namespace kestro
