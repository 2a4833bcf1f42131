// The schema behind the nesting check (kestro/nesting.h): a message type's
// fields of a message or group type, by number, read once per message class
// from its descriptors (schema.cpp) and kept while the class lives. Private
// to the common library.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestro::schema {

namespace nb = nanobind;

struct Node;

// A field of a message or group type.
struct Child {
    std::uint32_t number = 0;
    const Node *node = nullptr;
    nb::object name;  // str
    bool group = false;
};

// A message type: its fields of a message or group type, by number. A type
// met only past kSchemaLevels is left unread (its fields unknown).
struct Node {
    std::vector<Child> children;
    bool read = false;

    const Child *child(std::uint64_t number) const {
        auto at = std::lower_bound(children.begin(), children.end(), number,
                                   [](const Child &c, std::uint64_t n) { return c.number < n; });
        return at != children.end() && at->number == number ? &*at : nullptr;
    }
};

// The types read for one message class, its own first.
struct Schema {
    std::vector<std::unique_ptr<Node>> nodes;
    const Node &root() const { return *nodes.front(); }
};

// The schema of msg's class: read on first use, then kept while the class
// lives (kestro/class_table.h); what is handed out stays valid while it is
// held.
std::shared_ptr<const Schema> of(nb::handle msg);

}  // namespace kestro::schema
