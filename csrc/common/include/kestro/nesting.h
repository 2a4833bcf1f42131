// How deep a message nests: what the protobuf runtime refuses to read.
//
// The runtime's parser reads sub-messages (and groups, and map entries,
// each a level of its own) at most kParseDepthLimit levels below the
// message parsed; a deeper message serialises without complaint but does
// not parse back, and an engine reading frames with the runtime's defaults
// rejects it. Only a message type that nests itself (kestro.Form's
// subforms) can get there: a sub-message whose type nests at most a fixed
// number of levels, within the limit, is skipped whole, so a check costs a
// walk over the few top-level tags of the serialisation for any other send.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace kestro {

namespace nb = nanobind;

// The levels of sub-messages below a message that the runtime parses (its
// default recursion limit).
constexpr int kParseDepthLimit = 100;

// Whether `body`, the serialisation of a message of msg's class, parses
// back: it nests sub-messages at most kParseDepthLimit levels deep.
bool nesting_fits(nb::handle msg, nb::handle body);

// Whether msg, which is to be handed to a connection as it is, might nest
// past the limit: a field of it through which its type can nest that deep
// is set. Asks nothing of a message whose type cannot.
bool might_nest_too_deep(nb::handle msg);

// Raises ValueError: `what` (a str naming a message of msg's class,
// serialised as `body`) nests too deep; names the depth and the deepest way
// down, and says `outcome` (e.g. "nothing was sent").
[[noreturn]] void refuse_nesting(nb::handle msg, nb::handle body, nb::handle what,
                                 const char *outcome);

}  // namespace kestro
