// How deep a message nests (kestro/nesting.h): each message type's schema,
// read once, says which of its fields hold sub-messages; a walk over the
// wire bytes takes the levels the runtime's parser takes, and skips whole
// what cannot hold a level past the limit.
#include "kestro/nesting.h"

#include "kestro/msgtypes.h"

#include "schema.h"

#include "kestro/pyutil.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace kestro {

namespace {

using schema::Child;
using schema::Node;

const char *utf8(nb::handle text) {
    const char *got = PyUnicode_AsUTF8(text.ptr());
    if (!got)
        throw nb::python_error();
    return got;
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

// The levels below a message that `size` bytes of it can hold at most:
// each level takes at least two bytes of the one around it (a tag and a
// length, or a start and an end tag).
std::uint64_t most_levels_in(std::uint64_t size) { return size / 2; }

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

// How deep a walk went: the deepest level it entered, and whether it ended
// on bytes that are no serialisation (what lies past them is unknown) or
// entered a type left unread (what lies below it was read as bytes).
struct Depth {
    int deepest;
    bool malformed;
    bool unread;
};

// A walk over a serialisation of a message of `root`, taking the levels
// the runtime's parser takes: the sub-message of a field the schema knows
// as a message field (wire type 2), and every group, known or not (wire
// type 3; an unknown field may hold groups whatever the message's type).
// What the parser keeps as bytes is read whole: a string, bytes, packed
// numbers, the payload of an unknown length-delimited field.
//
// It ends as soon as it enters a level deeper than `stop_past`. A
// sub-message too short to hold a level deeper than what the walk looks for
// is skipped whole: one past `stop_past`, or with `exact` one past the
// deepest met so far (to find the deepest of all).
class Walk {
  public:
    Walk(const Node *root, Bytes body, int stop_past, bool exact)
        : p_(body.data), at_{root, body.data + body.size, 0, 0, nullptr}, stop_past_(stop_past),
          floor_(exact ? 0 : stop_past) {}

    Depth run() {
        for (;;) {
            if (p_ >= at_.end) {
                if (at_.group)
                    return {best_, true, unread_};  // a group cut off by its parent's end
                if (levels_.empty())
                    return {best_, false, unread_};
                leave();
                continue;
            }
            switch (field()) {
            case Read::on:
                continue;
            case Read::stop:
                return {best_, false, unread_};
            case Read::malformed:
                return {best_, true, unread_};
            }
        }
    }

    // Once run() has stopped past stop_past: the levels of the way down.
    std::vector<Level> way() const {
        std::vector<Level> way;
        if (levels_.empty())
            return way;
        way.assign(levels_.begin() + 1, levels_.end());
        way.push_back(at_);
        return way;
    }

  private:
    enum class Read { on, stop, malformed };

    // Reads the field at p_, by its wire type.
    Read field() {
        std::uint64_t tag, value;
        if (!read_varint(p_, at_.end, tag) || (tag >> 3) == 0)
            return Read::malformed;
        const std::uint64_t number = tag >> 3;
        const Child *c = at_.node ? at_.node->child(number) : nullptr;
        switch (tag & 7) {
        case 0:
            return read_varint(p_, at_.end, value) ? Read::on : Read::malformed;
        case 1:
            return skip(8);
        case 5:
            return skip(4);
        case 2: {
            if (!read_varint(p_, at_.end, value) || value > std::uint64_t(at_.end - p_))
                return Read::malformed;
            const std::uint8_t *stop = p_ + value;
            const std::uint64_t depth = levels_.size() + 1;  // of the sub-message
            if (c && !c->group &&
                depth + most_levels_in(value) > std::uint64_t(std::max(best_, floor_)))
                return enter(Level{c->node, stop, 0, number, c});
            p_ = stop;
            return Read::on;
        }
        case 3:
            if (!(c && c->group))
                c = nullptr;  // a group of no known group field
            return enter(Level{c ? c->node : nullptr, at_.end, number, number, c});
        case 4:
            if (at_.group != number)
                return Read::malformed;
            leave();
            return Read::on;
        default:
            return Read::malformed;
        }
    }

    Read skip(std::size_t n) {
        if (std::size_t(at_.end - p_) < n)
            return Read::malformed;
        p_ += n;
        return Read::on;
    }

    Read enter(const Level &next) {
        levels_.push_back(at_);
        at_ = next;
        unread_ = unread_ || (at_.node && !at_.node->read);
        const int depth = int(levels_.size());
        best_ = std::max(best_, depth);
        return depth > stop_past_ ? Read::stop : Read::on;
    }

    void leave() {
        at_ = levels_.back();
        levels_.pop_back();
    }

    const std::uint8_t *p_;
    std::vector<Level> levels_;  // the levels around at_, the outermost first
    Level at_;
    int best_ = 0;
    bool unread_ = false;
    const int stop_past_, floor_;
};

// Whether two levels were entered through fields of one number and name
// (a stand-in's types may be new at every level and still name one field).
bool same_field(const Level &a, const Level &b) {
    if (a.number != b.number || !a.child != !b.child)
        return false;
    return !a.child || a.child == b.child ||
           std::strcmp(utf8(a.child->name), utf8(b.child->name)) == 0;
}

// "form > subforms x100": the fields of the way down, a run of one field
// given once with its count.
nb::object describe(const std::vector<Level> &path) {
    std::string text;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t j = i;
        while (j < path.size() && same_field(path[j], path[i]))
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
    Bytes b = bytes_of(body);
    const bool few_levels = most_levels_in(b.size) <= kParseDepthLimit;
    // A runtime's type has the generated schema, read whole when first
    // walked; a stand-in's descriptors are read (and refused when they make
    // types without end) before anything of its is sent.
    if (few_levels && runtime_message(msg))
        return true;
    std::shared_ptr<const schema::Schema> schema = schema::of(msg);
    if (few_levels)
        return true;
    return Walk(&schema->root(), b, kParseDepthLimit, false).run().deepest <= kParseDepthLimit;
}

void refuse_nesting(nb::handle msg, nb::handle body, nb::handle what, const char *outcome) {
    std::shared_ptr<const schema::Schema> schema = schema::of(msg);
    const Node &root = schema->root();
    Bytes b = bytes_of(body);
    Depth depth = Walk(&root, b, INT_MAX, true).run();
    Walk to_deepest(&root, b, depth.deepest - 1, false);
    to_deepest.run();
    nb::object way = describe(to_deepest.way());
    PyErr_Format(PyExc_ValueError,
                 "kestro: %U nests sub-messages %s%d levels deep (%U), past the %d levels the "
                 "protobuf runtime parses: it could not be read back, and an engine would "
                 "reject it; %s",
                 what.ptr(), depth.malformed || depth.unread ? "at least " : "", depth.deepest, way.ptr(),
                 kParseDepthLimit, outcome);
    throw nb::python_error();
}

void check_nesting(nb::handle msg, nb::handle what, const char *outcome) {
    nb::object body = call_method(msg, KSTR("SerializeToString"));
    if (!nesting_fits(msg, body))
        refuse_nesting(msg, body, what, outcome);
}

void refuse_too_deep(nb::handle self, nb::handle msg, nb::handle body) {
    nb::object cls = nb::getattr(nb::borrow((PyObject *) Py_TYPE(self.ptr())), KSTR("__name__"));
    nb::object what = steal_or_throw(PyUnicode_FromFormat("the message of this %S", cls.ptr()));
    refuse_nesting(msg, body, what,
                   "nothing was sent and the object is as it was (send again once it nests "
                   "less deep)");
}

nb::object serialise_within_limit(nb::handle self, nb::handle msg) {
    nb::object body;
    if (runtime_message(msg)) {
        MessageTypeRef type = message_type(msg);
        body = call_message_method(msg, *type, KSTR("SerializeToString"));
    } else {
        body = call_method(msg, KSTR("SerializeToString"));
    }
    if (!nesting_fits(msg, body))
        refuse_too_deep(self, msg, body);
    return body;
}

}  // namespace kestro
