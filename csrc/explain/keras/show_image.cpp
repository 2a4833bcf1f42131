#include "show_image.h"

#include "kestro/files.h"
#include "kestro/numbers.h"
#include "kestro/pyutil.h"

namespace kestro::explain {

using namespace nb::literals;

void show_image(const Globals &G, nb::handle image, nb::handle result_dir,
                nb::handle grayscale, nb::handle ax, nb::handle title) {
    nb::object plt = G[KSTR("plt")];
    nb::object np = G[KSTR("np")];
    if (ax.is_none())
        call_method(plt, KSTR("figure"));
    call_method(plt, KSTR("axis"), KSTR("off"));

    Py_ssize_t ndim = nb::len(nb::getattr(image, KSTR("shape")));
    if (ndim == 2 || compare(grayscale, Py_True, Py_EQ)) {
        // A heat map: one value per pixel, from black at the minimum to white
        // at the 99th percentile.
        nb::object values = nb::borrow(image);
        if (ndim == 3)
            values = np.attr("sum")(call_method(np, KSTR("abs"), image), "axis"_a = 2);
        nb::object vmax = call_method(np, KSTR("percentile"), values, nb::int_(99));
        nb::object vmin = call_method(np, KSTR("min"), values);
        plt.attr("imshow")(values, "cmap"_a = plt.attr("cm").attr("gray"), "vmin"_a = vmin,
                           "vmax"_a = vmax);
    } else {
        // Colours centred on zero, as load_image gives them. Values outside
        // the byte range saturate instead of wrapping around.
        nb::object shifted = add(image, py_float(127.5));
        nb::object bytes = call_method(np, KSTR("clip"), shifted, nb::int_(0), nb::int_(255));
        call_method(plt, KSTR("imshow"), call_method(bytes, KSTR("astype"), KSTR("uint8")));
    }

    nb::object path = add(add(add(result_dir, KSTR("/")), title), KSTR(".png"));
    // savefig adds the extension of its default format to a name that has
    // none ("<dir>/.png" for the empty title: "<dir>/.png.png"); the file is
    // written where savefig puts it.
    nb::object stem_ext = call_method(nb::module_::import_("os.path"), KSTR("splitext"), path);
    if (!truthy(stem_ext[1])) {
        nb::object format =
            nb::module_::import_("matplotlib").attr("rcParams")["savefig.format"];
        path = add(add(path, KSTR(".")), format);
    }
    kestro::write_encoded_file(path, [&](nb::handle buffer) {
        plt.attr("savefig")(buffer, "format"_a = kestro::format_of(path), "bbox_inches"_a = "tight",
                            "pad_inches"_a = 0);
    });
}

}  // namespace kestro::explain
