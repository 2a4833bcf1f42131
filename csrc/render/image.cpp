// kestro.render.image: Image, pictures shown in the engine: arrays that travel
// inside the message as NPY bytes (flipped vertically, the engine's row
// order), or image files that the engine opens itself, with a highlight tint.
//
// Pictures and paths go out once; the highlight stays and goes out with every
// send until it is set again.

#include "kestro/arrays.h"
#include "kestro/module.h"
#include "kestro/npy.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

nb::object image_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("image")); }

// Appends the NPY bytes of the picture flipped vertically: one pass from the
// array into the bytes, where the encoder can; numpy's route otherwise.
void append_picture(nb::handle self, nb::handle msg, nb::handle picture) {
    nb::object bytes = kestro::npy::encode_rows_reversed(picture);
    if (!bytes.is_valid()) {
        nb::object flipped = call_method(G[KSTR("np")], KSTR("flipud"), picture);
        bytes = call_method(G[KSTR("np_to_binary")](flipped), KSTR("getvalue"));
    }
    kestro::call_method(nb::getattr(msg, KSTR("np_array")), KSTR("append"), bytes);
}

void append_pictures(nb::handle self, nb::handle msg, nb::handle items) {
    for (nb::handle item : nb::iter(items))
        if (kestro::arrays::numpy_defines_type(item))
            append_picture(self, msg, item);
}

void image_init(nb::handle self, nb::handle nsocket, nb::handle data, nb::handle filepath) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Image")], nsocket);
    if (!filepath.is_none())
        call_method(self, KSTR("_filepath"), filepath);
    else if (!data.is_none())
        call_method(self, KSTR("data"), data);
}

// A sequence or mapping adds each of its arrays (other items are skipped), an
// array adds itself; anything else but None is reported.
void data(nb::handle self, nb::handle nparray) {
    nb::object msg = image_msg(self);
    if (kestro::is_instance(nparray, G[KSTR("Sequence")])) {
        append_pictures(self, msg, nparray);
    } else if (kestro::is_instance(nparray, G[KSTR("Mapping")])) {
        append_pictures(self, msg, call_method(nparray, KSTR("values")));
    } else if (kestro::arrays::numpy_defines_type(nparray)) {
        append_picture(self, msg, nparray);
    } else if (!nparray.is_none()) {
        nb::object type = nb::borrow((PyObject *) Py_TYPE(nparray.ptr()));
        kestro::print(nb::str("Could not handle type {}").format(type));
    }
}

void highlight(nb::handle self, nb::handle rgb, nb::handle amount) {
    if (rgb.is_none()) {
        kestro::print(
            kestro::steal_or_throw(PyUnicode_FromFormat("Invalid (r,g,b) highlight:%S", rgb.ptr())));
        return;
    }
    nb::tuple c = kestro::unpack(rgb, 3);
    nb::object r = c[0], g = c[1], b = c[2];
    kestro::set_vec(image_msg(self), KSTR("highlight"), {r, g, b, amount});
}

// One path, or each string among the items of an iterable, made absolute.
void filepath(nb::handle self, nb::handle filepath) {
    if (PyUnicode_Check(filepath.ptr())) {
        kestro::append_abspath(self, filepath);
        return;
    }
    for (nb::handle item : nb::iter(filepath))
        if (PyUnicode_Check(item.ptr()))
            kestro::append_abspath(self, item);
}

nb::object update(nb::handle self, nb::handle data, nb::handle filepath) {
    if (!filepath.is_none())
        call_method(self, KSTR("_filepath"), filepath);
    else if (!data.is_none())
        call_method(self, KSTR("data"), data);
    return nb::getattr(G[KSTR("Kobj")], KSTR("update"))(self);
}

}  // namespace

KESTRO_MODULE(image, m,
              "Image, pictures shown in the engine.\n\n"
              "Image(nsocket, data=array).update() sends numpy arrays (height x width x channels) "
              "inside the message, and Image(nsocket, filepath=path).update() image files that the "
              "engine opens itself. A value that is not a numpy array (a torch tensor, say: pass "
              "tensor.numpy()) is reported with \"Could not handle type ...\" and left out.") {
    kestro::npy::init();
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("os") = nb::module_::import_("os");
    nb::module_ abc = nb::module_::import_("collections.abc");
    m.attr("Sequence") = abc.attr("Sequence");
    m.attr("Mapping") = abc.attr("Mapping");
    kestro::bind_scene_base(m);
    m.attr("np_to_binary") = nb::module_::import_("kestro.array_utils").attr("np_to_binary");
    kestro::import_all(m, "kestro.socket");
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "Image", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("Pictures shown in the engine: height x width x channels arrays "
                             "(a list of them for several), or image files."));
    c.def("__init__", &image_init, "nsocket"_a.none(), "data"_a.none() = nb::none(),
          "filepath"_a.none() = nb::none(),
          "Make an image on the connection from image files or, without them, from arrays.");
    c.def_decorated("data", chained, &data, "nparray"_a.none(),
                    "Add pictures: an array, or a sequence or mapping of arrays.");
    c.def_decorated("highlight", chained, &highlight,
                    "rgb"_a.none() = nb::make_tuple(1.0, 1.0, 1.0), "amount"_a.none() = 0.5,
                    "Tint the image with the colour rgb, blended in by amount (0 to 1).");
    c.def("update", &update, "data"_a.none() = nb::none(), "filepath"_a.none() = nb::none(),
          "Add image files or, without them, pictures, and send.");
    c.def("_filepath", &filepath, "filepath"_a.none(),
          "Add image files: one path, or an iterable of paths.");
    kestro::def_one_shot(c, "image", {"np_array"}, "Clear the pictures after a send.");
    c.finish();
}
