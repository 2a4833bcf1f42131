// kestro.explain.keras.keras_tools: image helpers for the Keras
// explanations. show_image draws a map (gray-scale by default) and saves it
// as a PNG file; load_image reads an image file as RGB bytes, resized when
// asked. `plt`, `PIL` and `np` are looked up in the module when a call runs.

#include "kestro/files.h"
#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "show_image.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

void show_image(nb::handle image, nb::handle result_dir, nb::handle grayscale, nb::handle ax,
                nb::handle title) {
    kestro::explain::show_image(G, image, result_dir, grayscale, ax, title);
}

nb::object load_image(nb::handle file_path, nb::handle size) {
    nb::object rgb = kestro::rgb_picture_file(G[KSTR("PIL")].attr("Image"), file_path);
    if (!size.is_none())
        rgb = call_method(rgb, KSTR("resize"), size);
    return call_method(G[KSTR("np")], KSTR("asarray"), rgb);
}

}  // namespace

KESTRO_MODULE(keras_tools, m,
              "Image helpers for the Keras explanations.\n\n"
              "show_image draws a map (gray-scale by default) and saves it as a PNG file in "
              "result_dir; load_image reads an image file as RGB bytes, resized to size when "
              "given.") {
    m.attr("plt") = nb::module_::import_("matplotlib.pyplot");
    nb::module_::import_("PIL.Image");
    m.attr("PIL") = nb::module_::import_("PIL");
    m.attr("np") = nb::module_::import_("numpy");
    G.bind(m);

    kestro::def_function(m, "show_image", &show_image,
                         "image"_a.none(), "result_dir"_a.none(), "grayscale"_a.none() = true,
                         "ax"_a.none() = nb::none(), "title"_a.none() = "",
                         "Draw image with pyplot and save it as <result_dir>/<title>.png.");
    kestro::def_function(m, "load_image", &load_image, "file_path"_a.none(),
                         "size"_a.none() = nb::none(),
                         "Read an image file as an RGB uint8 array, resized to size (w, h).");
}
