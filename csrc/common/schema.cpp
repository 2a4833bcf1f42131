// The schema behind the nesting check (schema.h, kestro/nesting.h): read
// from a message class's descriptors, by breadth, once per class.
#include "schema.h"

#include "kestro/class_table.h"
#include "kestro/msgtypes.h"
#include "kestro/nesting.h"
#include "kestro/pyutil.h"

#include <memory>
#include <string>
#include <unordered_map>

namespace kestro::schema {

namespace {

const char *utf8(nb::handle text) {
    const char *got = PyUnicode_AsUTF8(text.ptr());
    if (!got)
        throw nb::python_error();
    return got;
}

// The types reachable from one message type, read from its descriptors by
// breadth, one level below the root after the other (see kSchemaLevels and
// kSchemaTypes in kestro/nesting.h): each type is read where it is met
// first, at the fewest levels below the root, so that one read there serves
// every deeper way to it (kestro.Form's subforms: one type, read once). The
// reading runs no deeper in C++ than this loop, whatever the descriptors
// make. The nodes belong to the reader until they are taken, whole, into
// the class's Schema.
class SchemaReader {
  public:
    // The root's node, the types below it read; raises ValueError past
    // kSchemaTypes types.
    Node *read(nb::handle descriptor) {
        Node *root = node_of(descriptor, 0);
        const long kTypeGroup = 10, kTypeMessage = 11;
        for (std::size_t next = 0; next < pending_.size(); ++next) {
            Pending at = pending_[next];  // a copy: reading queues more
            if (at.level >= kSchemaLevels)
                continue;  // no message the runtime reads enters a field of it
            for (nb::handle fd : nb::getattr(at.descriptor, KSTR("fields"))) {
                long kind = field_kind(at.descriptor, fd);
                if (kind != kTypeGroup && kind != kTypeMessage)
                    continue;
                Child c;
                c.number = field_number(at.descriptor, fd);
                c.name = nb::getattr(fd, KSTR("name"));
                c.group = kind == kTypeGroup;
                c.node = node_of(nb::getattr(fd, KSTR("message_type")), at.level + 1);
                at.node->children.push_back(std::move(c));
            }
            std::sort(at.node->children.begin(), at.node->children.end(),
                      [](const Child &a, const Child &b) { return a.number < b.number; });
            at.node->read = true;
        }
        return root;
    }

    // The nodes read, the root first.
    std::shared_ptr<Schema> take() {
        auto schema = std::make_shared<Schema>();
        schema->nodes = std::move(owned_);
        return schema;
    }

  private:
    struct Pending {
        Node *node;
        nb::object descriptor;
        int level;  // below the root
    };

    // The node of a type met `level` levels below the root: the one made
    // when the type was first met, or a new one, queued for reading.
    Node *node_of(nb::handle descriptor, int level) {
        nb::object name = nb::getattr(descriptor, KSTR("full_name"));
        std::string key = utf8(name);
        auto known = nodes_.find(key);
        if (known != nodes_.end())
            return known->second;
        if (owned_.size() == kSchemaTypes) {
            nb::object root = nb::getattr(pending_.front().descriptor, KSTR("full_name"));
            PyErr_Format(PyExc_ValueError,
                         "kestro: the message type %S reaches more than %zu message types "
                         "within %d levels of fields (%S among them): its schema is too large "
                         "to check how deep a message of it nests",
                         root.ptr(), kSchemaTypes, kSchemaLevels, name.ptr());
            throw nb::python_error();
        }
        owned_.push_back(std::make_unique<Node>());
        Node *node = owned_.back().get();
        nodes_.emplace(std::move(key), node);
        pending_.push_back(Pending{node, nb::borrow(descriptor), level});
        return node;
    }

    std::unordered_map<std::string, Node *> nodes_;  // by the type's full name
    std::vector<std::unique_ptr<Node>> owned_;
    std::vector<Pending> pending_;  // every type met, in the order met
};

// The published schemas by message class (kept for good: the weak
// references' callbacks point to it).
ClassTable<Schema> &published() {
    static auto *t = new ClassTable<Schema>();
    return *t;
}

}  // namespace

std::shared_ptr<const Schema> of(nb::handle msg) {
    PyObject *cls = (PyObject *) Py_TYPE(msg.ptr());
    if (std::shared_ptr<const Schema> known = published().find(cls))
        return known;
    nb::object held = nb::borrow(cls);  // for the reading, which runs Python code
    SchemaReader reader;
    reader.read(nb::getattr(msg, KSTR("DESCRIPTOR")));
    return published().publish(cls, reader.take());
}

}  // namespace kestro::schema
