// Scene-control commands that one flag makes whole (WindowClose,
// UniverseReset): constructing the object sets the flag in its own
// sub-message and sends it at once, so the constructor is the command.
#pragma once

#include <nanobind/nanobind.h>

namespace kestro {

namespace nb = nanobind;

struct FlagCommand {
    const char *class_name;  // also the type string it sends
    const char *field;       // its sub-message in the envelope
    const char *flag;        // the bool of that sub-message
    const char *class_doc;
    const char *init_doc;
};

// The body of a command's module: binds Kobj (from kestro.render.kobj) and
// the engine connection's public names, then defines the class, a Kobj with
// __init__(nsocket) (flag set, then update()), update() without a debug
// flag, and _clear_data clearing the flag after every send (the sub-message
// stays present, empty, in later sends).
void define_flag_command(nb::module_ m, const FlagCommand &command);

}  // namespace kestro
