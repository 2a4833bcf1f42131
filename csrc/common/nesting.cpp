// How deep a message nests (kestro/nesting.h): each message type's schema,
// read once, says how deep it can nest; a walk over the wire bytes looks
// inside only the sub-messages whose type could take it past the limit.
#include "kestro/nesting.h"

#include "kestro/pyutil.h"

#include <algorithm>
#include <climits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestro {

namespace {

constexpr int kUnbounded = INT_MAX;

const char *utf8(nb::handle text) {
    const char *got = PyUnicode_AsUTF8(text.ptr());
    if (!got)
        throw nb::python_error();
    return got;
}

struct Node;

// A field of a message or group type.
struct Child {
    std::uint32_t number = 0;
    const Node *node = nullptr;
    nb::object name;  // str
    bool repeated = false, group = false;
};

// A message type: its fields of a message type, by number, and how many
// levels a message of it can nest below itself.
struct Node {
    int bound = 0;  // kUnbounded when the type nests itself, or holds a type that does
    std::vector<Child> children;
    std::vector<const Child *> deep;  // the children that can take it past the limit

    const Child *child(std::uint64_t number) const {
        auto at = std::lower_bound(children.begin(), children.end(), number,
                                   [](const Child &c, std::uint64_t n) { return c.number < n; });
        return at != children.end() && at->number == number ? &*at : nullptr;
    }
};

// ---------------------------------------------------------------- the schema

// The types reachable from one message type, read from its descriptors.
// The nodes are kept for good once published (they hold Python strings,
// which outlive no interpreter); a reading that fails or loses the race to
// publish leaks its few nodes.
class SchemaReader {
  public:
    Node *read(nb::handle descriptor) {
        std::string key = utf8(nb::getattr(descriptor, KSTR("full_name")));
        auto known = nodes_.find(key);
        if (known != nodes_.end())
            return known->second;
        Node *node = new Node();
        nodes_.emplace(key, node);
        const long kTypeGroup = 10, kTypeMessage = 11;
        for (nb::handle fd : nb::getattr(descriptor, KSTR("fields"))) {
            long kind = nb::cast<long>(nb::getattr(fd, KSTR("type")));
            if (kind != kTypeGroup && kind != kTypeMessage)
                continue;
            Child c;
            c.number = nb::cast<std::uint32_t>(nb::getattr(fd, KSTR("number")));
            c.name = nb::getattr(fd, KSTR("name"));
            c.repeated = truthy(nb::getattr(fd, KSTR("is_repeated")));
            c.group = kind == kTypeGroup;
            c.node = read(nb::getattr(fd, KSTR("message_type")));
            node->children.push_back(std::move(c));
        }
        std::sort(node->children.begin(), node->children.end(),
                  [](const Child &a, const Child &b) { return a.number < b.number; });
        return node;
    }

    // Every node's bound and deep children, once all are read.
    void measure() {
        for (auto &entry : nodes_)
            bound(entry.second);
        for (auto &entry : nodes_)
            for (const Child &c : entry.second->children)
                if (c.node->bound == kUnbounded || c.node->bound + 1 > kParseDepthLimit)
                    entry.second->deep.push_back(&c);
    }

  private:
    // A node met again while it is being measured nests itself: it and
    // every node on the way down to it are unbounded. A bound is final once
    // measured: one that met no busy node is the true one.
    int bound(Node *node) {
        if (done_.count(node))
            return node->bound;
        if (!busy_.insert(node).second)
            return kUnbounded;
        int deepest = 0;
        for (const Child &c : node->children) {
            int below = bound(const_cast<Node *>(c.node));
            if (below == kUnbounded) {
                deepest = kUnbounded;
                break;
            }
            deepest = std::max(deepest, below + 1);
        }
        busy_.erase(node);
        done_.insert(node);
        node->bound = deepest;
        return deepest;
    }

    std::unordered_map<std::string, Node *> nodes_;
    std::unordered_set<const Node *> busy_, done_;
};

// The published schemas by message class; each key holds a reference, so
// that its address stays its own. Read and written with the GIL held and
// while no Python code runs.
using Table = std::unordered_map<PyObject *, const Node *>;

Table &published() {
    static Table *t = new Table();  // no Python code under this guard
    return *t;
}

const Node &schema_of(nb::handle msg) {
    PyObject *cls = (PyObject *) Py_TYPE(msg.ptr());
    auto found = published().find(cls);
    if (found != published().end())
        return *found->second;
    nb::object held = nb::borrow(cls);  // for the reading, which runs Python code
    SchemaReader reader;
    Node *root = reader.read(nb::getattr(msg, KSTR("DESCRIPTOR")));
    reader.measure();
    found = published().find(cls);  // another thread published meanwhile
    if (found != published().end())
        return *found->second;
    published().emplace(cls, root);
    held.release();  // the key's reference
    return *root;
}

// ---------------------------------------------------------------- the walk

bool read_varint(const std::uint8_t *&p, const std::uint8_t *end, std::uint64_t &value) {
    value = 0;
    for (int shift = 0; shift < 70 && p < end; shift += 7) {
        std::uint8_t byte = *p++;
        value |= std::uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// A level entered: the message (or group) of `child` (null for a group of
// no known field), ending at `end` (a group: at its end tag, `group` its
// field number).
struct Level {
    const Node *node;
    const std::uint8_t *end;
    std::uint64_t group;
    std::uint64_t number;  // the field entered
    const Child *child;
};

constexpr int kMalformed = -1;

// The deepest nesting in [p, end), a serialisation of a message of `root`,
// as far as it needs to look: it returns as soon as it finds a level past
// `stop_past`, and skips whole each sub-message whose type cannot take it
// past that (`exact`: looks inside every sub-message of a known field
// instead). `path`, when given, gets the levels of the deepest way down.
// kMalformed for bytes that are no serialisation.
int deepest(const Node *root, const std::uint8_t *p, const std::uint8_t *end, int stop_past,
            bool exact, std::vector<Level> *path) {
    std::vector<Level> levels;
    Level at{root, end, 0, 0, nullptr};
    int best = 0;
    auto enter = [&](Level next) {
        levels.push_back(at);
        at = next;
        int depth = int(levels.size());
        if (depth > best) {
            best = depth;
            if (path) {
                path->assign(levels.begin() + 1, levels.end());
                path->push_back(at);
            }
        }
        return depth > stop_past;
    };
    for (;;) {
        if (p >= at.end) {
            if (levels.empty())
                return best;
            if (at.group)
                return kMalformed;  // a group cut off by its parent's end
            at = levels.back();
            levels.pop_back();
            continue;
        }
        std::uint64_t tag, value;
        if (!read_varint(p, at.end, tag))
            return kMalformed;
        const std::uint64_t number = tag >> 3;
        if (number == 0)
            return kMalformed;
        const Child *c = at.node ? at.node->child(number) : nullptr;
        switch (tag & 7) {
        case 0:
            if (!read_varint(p, at.end, value))
                return kMalformed;
            break;
        case 1:
        case 5: {
            std::size_t n = (tag & 7) == 1 ? 8 : 4;
            if (std::size_t(at.end - p) < n)
                return kMalformed;
            p += n;
            break;
        }
        case 2: {
            if (!read_varint(p, at.end, value) || value > std::uint64_t(at.end - p))
                return kMalformed;
            const std::uint8_t *stop = p + value;
            const int depth = int(levels.size()) + 1;  // of the sub-message
            if (c && !c->group &&
                (exact || c->node->bound == kUnbounded || depth + c->node->bound > stop_past)) {
                if (enter(Level{c->node, stop, 0, number, c}))
                    return best;
                continue;
            }
            p = stop;  // a string, bytes, packed numbers or a shallow sub-message
            break;
        }
        case 3:
            if (enter(Level{c && c->group ? c->node : nullptr, at.end, number, number,
                            c && c->group ? c : nullptr}))
                return best;
            break;
        case 4:
            if (at.group != number)
                return kMalformed;
            at = levels.back();
            levels.pop_back();
            break;
        default:
            return kMalformed;
        }
    }
}

struct Bytes {
    const std::uint8_t *data;
    std::size_t size;
};

Bytes bytes_of(nb::handle body) {
    if (!PyBytes_Check(body.ptr()))
        throw nb::type_error("kestro: a serialisation must be bytes");
    return {reinterpret_cast<const std::uint8_t *>(PyBytes_AS_STRING(body.ptr())),
            std::size_t(PyBytes_GET_SIZE(body.ptr()))};
}

// "form > subforms x100": the fields of the way down, a run of one field
// given once with its count.
nb::object describe(const std::vector<Level> &path) {
    std::string text;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t j = i;
        while (j < path.size() && path[j].number == path[i].number && path[j].child == path[i].child)
            ++j;
        if (!text.empty())
            text += " > ";
        if (path[i].child)
            text += utf8(path[i].child->name);
        else
            text += "field " + std::to_string(path[i].number);
        if (j - i > 1)
            text += " x" + std::to_string(j - i);
        i = j;
    }
    return nb::str(text.c_str());
}

}  // namespace

bool nesting_fits(nb::handle msg, nb::handle body) {
    const Node &root = schema_of(msg);
    if (root.bound <= kParseDepthLimit)
        return true;
    Bytes b = bytes_of(body);
    return deepest(&root, b.data, b.data + b.size, kParseDepthLimit, false, nullptr) <=
           kParseDepthLimit;
}

bool might_nest_too_deep(nb::handle msg) {
    const Node &root = schema_of(msg);
    for (const Child *c : root.deep) {
        if (c->repeated ? length(nb::getattr(msg, c->name)) > 0
                        : truthy(call_method(msg, KSTR("HasField"), c->name)))
            return true;
    }
    return false;
}

void refuse_nesting(nb::handle msg, nb::handle body, nb::handle what, const char *outcome) {
    const Node &root = schema_of(msg);
    Bytes b = bytes_of(body);
    std::vector<Level> path;
    int depth = deepest(&root, b.data, b.data + b.size, INT_MAX, true, &path);
    nb::object way = describe(path);
    PyErr_Format(PyExc_ValueError,
                 "kestro: %U nests sub-messages %d levels deep (%U), past the %d levels the "
                 "protobuf runtime parses: it could not be read back, and an engine would "
                 "reject it; %s",
                 what.ptr(), depth, way.ptr(), kParseDepthLimit, outcome);
    throw nb::python_error();
}

}  // namespace kestro
