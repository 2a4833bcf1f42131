// How deep a message nests: what the protobuf runtime refuses to read.
//
// The runtime's parser reads sub-messages (and groups, and map entries,
// each a level of its own) at most kParseDepthLimit levels below the
// message parsed; a deeper message serialises without complaint but does
// not parse back, and an engine reading frames with the runtime's defaults
// rejects it. A message type that nests itself (kestro.Form's subforms) can
// get there, and so can any sub-message of any type: the runtime keeps the
// fields it does not know, groups included, and its merge into a
// sub-message counts levels from that sub-message, so nested unknown groups
// merged into `text` or `image` serialise below it and count as levels when
// the whole is parsed. The check therefore walks the serialisation and
// looks inside every sub-message that is long enough to hold a level past
// the limit (a level takes at least two bytes), reading strings, bytes,
// packed numbers and unknown length-delimited fields whole: a small message
// is not walked at all, a large one costs a walk over its tags.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace kestro {

namespace nb = nanobind;

// The levels of sub-messages below a message that the runtime parses (its
// default recursion limit).
constexpr int kParseDepthLimit = 100;

// The schema behind the check: a message type's fields of a message or
// group type, read once per class from its descriptors (a stand-in's too,
// whatever they make), by breadth, each type where it is met first, and
// kept while the class lives: the table holds a weak reference to each
// class, whose callback drops the class's entry (kestro/class_table.h), so
// that a class a script drops is freed, and its schema with it. Types
// met kSchemaLevels levels below the message are left unread: a message
// the runtime parses never enters a field of theirs, and a walk of one
// that nests deeper counts what lies below them as bytes (its depth is
// then named "at least"). So no schema is refused for its depth, a type
// that nests itself (kestro.Form) is read once, and descriptors that chain
// new types without end are read to that level and no further. A type
// reaching more than kSchemaTypes types within those levels raises
// ValueError naming it, before anything is sent or written.
constexpr int kSchemaLevels = kParseDepthLimit + 1;
constexpr std::size_t kSchemaTypes = std::size_t(1) << 16;

// Whether `body`, the serialisation of a message of msg's class, parses
// back: it nests sub-messages and groups at most kParseDepthLimit levels
// deep.
bool nesting_fits(nb::handle msg, nb::handle body);

// Raises ValueError: `what` (a str naming a message of msg's class,
// serialised as `body`) nests too deep; names the depth and the deepest way
// down, and says `outcome` (e.g. "nothing was sent").
[[noreturn]] void refuse_nesting(nb::handle msg, nb::handle body, nb::handle what,
                                 const char *outcome);

// msg serialised and measured: raises refuse_nesting's ValueError when it
// nests too deep (`what` a str naming it, `outcome` as there).
void check_nesting(nb::handle msg, nb::handle what, const char *outcome);

// A send whose message nests deeper than the runtime parses is refused
// before anything changes: no connection could read the frame back.
// Raises ValueError naming the depth, for scene object self whose message
// msg serialises as body.
[[noreturn]] void refuse_too_deep(nb::handle self, nb::handle msg, nb::handle body);

// Self's message msg serialised and measured (any sub-message may hold
// unknown groups), refused as refuse_too_deep does: the serialisation. What
// goes out on the library's connection, and what a connection of the
// script's own, handed msg itself, is checked by.
nb::object serialise_within_limit(nb::handle self, nb::handle msg);

}  // namespace kestro
