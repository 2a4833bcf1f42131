// kestro.snapshot: Snapshot, the client-side scene written to a ".kstx"
// file: one serialised Snapshot message holding the time of the capture and
// the message each scene object last sent. Model files the messages name
// by path (the ONNX model, the input array) are embedded as bytes, so the
// file does not depend on this machine's files. Not a scene object: it
// sends nothing.

#include "kestro/files.h"
#include "kestro/module.h"
#include "kestro/nesting.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"

#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

// Snapshot.append as this module made it (kept for good).
PyObject *g_own_append = nullptr;

nb::object proto_of(nb::handle self) { return nb::getattr(self, KSTR("proto")); }

bool is_empty(nb::handle value) { return kestro::length(value) == 0; }

bool is_regular_file(nb::handle path) {
    return kestro::truthy(G[KSTR("os")].attr("path").attr("isfile")(path));
}

void snapshot_init(nb::handle self, nb::handle nsocket) {
    nb::setattr(self, KSTR("socket"), nsocket);
    nb::setattr(self, KSTR("proto"), nb::getattr(G[KSTR("snapshot_msg")], KSTR("Snapshot"))());
}

void append(nb::handle self, nb::handle item) {
    kestro::append_message(nb::getattr(proto_of(self), KSTR("kobj_pack")), item);
}

// Embeds the input array and the ONNX model that a model's message names by
// path, each only while its bytes are still empty and its file exists; the
// path is cleared once the bytes are in. onnx is imported only here.
void embed_model_files(nb::handle message) {
    nb::object model = nb::getattr(message, KSTR("onnx"));

    nb::object numpy_path = nb::getattr(model, KSTR("numpy_filepath"));
    if (is_empty(nb::getattr(model, KSTR("np_bytes"))) && !is_empty(numpy_path) &&
        is_regular_file(numpy_path)) {
        nb::object array = G[KSTR("np")].attr("load")(numpy_path);
        nb::object buffer = G[KSTR("np_to_binary")](array);
        nb::setattr(model, KSTR("np_bytes"), call_method(buffer, KSTR("getvalue")));
        call_method(model, KSTR("ClearField"), KSTR("numpy_filepath"));
    }

    nb::object onnx_path = nb::getattr(model, KSTR("onnx_filepath"));
    if (is_empty(nb::getattr(model, KSTR("onnx_bytes"))) && !is_empty(onnx_path)) {
        nb::object onnx = nb::module_::import_("onnx");
        if (is_regular_file(onnx_path)) {
            nb::object loaded = onnx.attr("load")(onnx_path);
            nb::setattr(model, KSTR("onnx_bytes"), call_method(loaded, KSTR("SerializeToString")));
            call_method(model, KSTR("ClearField"), KSTR("onnx_filepath"));
        }
    }
}

// The messages the objects last sent (their stored copies), models' files
// embedded in place, appended in the mapping's order through self.append
// (when it is all or nothing: the docstring). An object that was never sent
// has no copy and is not part of the engine's scene: it is skipped. Every
// copy is read and prepared before the first is appended, so a failure
// there adds nothing. self.append is looked up once, after the
// preparation; when it is this module's own, the messages go straight into
// the repeated field, read once (no other code runs while they are
// appended), all or nothing. Another append is a script's: what it did
// before a refusal is its own, and nothing here can tell it apart to undo.
void capture(nb::handle self, nb::handle objects) {
    call_method(nb::getattr(proto_of(self), KSTR("timestamp")), KSTR("GetCurrentTime"));
    std::vector<nb::object> sent;
    for (nb::handle pair : call_method(objects, KSTR("items"))) {
        nb::object obj = kestro::item(pair, 1);
        nb::object copy = nb::getattr(obj, KSTR("copy"));
        if (!copy.is_none())
            sent.push_back(copy);
    }
    for (const nb::object &message : sent) {
        if (kestro::compare(nb::getattr(message, KSTR("type")), KSTR("Onnx"), Py_EQ))
            embed_model_files(message);
    }
    nb::object append_fn = nb::getattr(self, KSTR("append"));
    if (PyMethod_Check(append_fn.ptr()) && PyMethod_GET_FUNCTION(append_fn.ptr()) == g_own_append &&
        PyMethod_GET_SELF(append_fn.ptr()) == self.ptr()) {
        kestro::append_messages(nb::getattr(proto_of(self), KSTR("kobj_pack")), sent);
        return;
    }
    for (const nb::object &message : sent)
        kestro::steal_or_throw(PyObject_CallOneArg(append_fn.ptr(), message.ptr()));
}

// "<filename>.kstx", or "<capture time in ns><8 hex digits>.kstx".
nb::object file_name(nb::handle self, nb::handle filename) {
    if (!is_empty(filename))
        return kestro::add(filename, KSTR(".kstx"));
    nb::object stamp = nb::getattr(proto_of(self), KSTR("timestamp"));
    nb::str nanos = nb::str(call_method(stamp, KSTR("ToNanoseconds")));
    nb::object hex = nb::getattr(call_method(G[KSTR("uuid")], KSTR("uuid4")), KSTR("hex"));
    nb::object hex8 = kestro::steal_or_throw(PyUnicode_Substring(hex.ptr(), 0, 8));
    return kestro::steal_or_throw(
        PyUnicode_FromFormat("%U%U.kstx", nanos.ptr(), hex8.ptr()));
}

// The file holds one message, which nests a level deeper than the messages
// it holds: one that nests past what the protobuf runtime parses is refused
// before anything is written (kestro/nesting.h).
void serialize(nb::handle self, nb::handle filename) {
    nb::object name = file_name(self, filename);
    nb::object msg = proto_of(self);
    nb::object data = call_method(msg, KSTR("SerializeToString"));
    if (!kestro::nesting_fits(msg, data))
        kestro::refuse_nesting(msg, data, nb::str("the snapshot"),
                               "nothing was written (capture objects whose messages nest "
                               "less deep)");
    kestro::print("Saving ", name);
    kestro::write_bytes(name, data);
}

}  // namespace

KESTRO_MODULE(snapshot, m,
              "Snapshot, the client-side scene written to a \".kstx\" file.\n\n"
              "capture(objects) takes the message each scene object last sent, with the model "
              "files they name embedded, and serialize(filename) writes them with the time of the "
              "capture. It is not a scene object and sends nothing.") {
    m.attr("os") = nb::module_::import_("os");
    m.attr("uuid") = nb::module_::import_("uuid");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("np_to_binary") = nb::module_::import_("kestro.array_utils").attr("np_to_binary");
    m.attr("kobj_msg") = nb::module_::import_("kestro.proto.kobj_msg");
    m.attr("snapshot_msg") = nb::module_::import_("kestro.proto.snapshot_msg");
    G.bind(m);

    kestro::ClassBuilder c(m, "Snapshot");
    c.set("__doc__", nb::str("The client-side scene, as last sent, written to a .kstx file."));
    c.def("__init__", &snapshot_init, "nsocket"_a.none(), "An empty snapshot.");
    nb::object own_append =
        c.method("append", &append, "item"_a.none(), "Adds a copy of an envelope message.");
    c.set("append", own_append);
    g_own_append = own_append.release().ptr();
    c.def("capture", &capture, "objects"_a.none(),
          "Adds what each scene object of the mapping last sent, model files embedded.\n\n"
          "All or nothing while append is Snapshot.append itself: every message is read and "
          "prepared before the first is added, and a message refused (one nesting too deep, "
          "one of another type) leaves the snapshot as it was. An append of a subclass's or "
          "of the object's own is called once per message, in the mapping's order: a message "
          "refused stops the capture there, and what that append did with the messages "
          "before it stays (the base's append, called from it, adds each for good).");
    c.def("serialize", &serialize, "filename"_a.none() = "",
          "Writes the snapshot to <filename>.kstx (a generated name for the empty string).");
    c.finish();
}
