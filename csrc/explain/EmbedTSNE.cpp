// kestro.explain.EmbedTSNE: a t-SNE embedding of a data set and its scatter
// figure coloured by ground-truth label.
//
// EmbedTSNE(X, gt_label=[], n_components=2) keeps its three arguments as
// they are; tsne_transform() embeds X afresh with scikit-learn's TSNE, and
// tsne_fig(mode=1) draws the first two embedding dimensions with pyplot and
// writes "tsne.png" (mode 1) or returns the figure's RGB pixels (mode 2).
// The figure is left open. `TSNE`, `np` and `plt` are looked up when a call
// runs.

#include "kestro/files.h"
#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

void init(nb::handle self, nb::handle X, nb::handle gt_label, nb::handle n_components) {
    nb::setattr(self, KSTR("X"), X);
    nb::setattr(self, KSTR("gt_label"), gt_label);
    nb::setattr(self, KSTR("n_components"), n_components);
}

nb::object tsne_transform(nb::handle self) {
    nb::object X = nb::getattr(self, KSTR("X"));
    nb::object transform =
        G[KSTR("TSNE")]("n_components"_a = nb::getattr(self, KSTR("n_components")));
    return call_method(transform, KSTR("fit_transform"), X);
}

// The axes' frame, axis titles and ticks in white.
void whiten_frame(nb::handle ax) {
    nb::object spines = nb::getattr(ax, KSTR("spines"));
    nb::str white("white");
    auto axis = [&](const char *a, const char *b, nb::handle label, const char *which) {
        call_method(spines[a], KSTR("set_color"), white);
        call_method(spines[b], KSTR("set_color"), white);
        call_method(nb::getattr(label, KSTR("label")), KSTR("set_color"), white);
        ax.attr("tick_params")("axis"_a = which, "colors"_a = white);
    };
    axis("bottom", "top", nb::getattr(ax, KSTR("xaxis")), "x");
    axis("left", "right", nb::getattr(ax, KSTR("yaxis")), "y");
}

// The figure's pixels as (height, width, 3) uint8, R, G, B: the canvas's
// RGBA buffer without its alpha channel.
nb::object figure_pixels(nb::handle fig) {
    nb::object canvas = nb::getattr(fig, KSTR("canvas"));
    call_method(canvas, KSTR("draw"));
    nb::object np = G[KSTR("np")];
    nb::object rgba = np.attr("asarray")(call_method(canvas, KSTR("buffer_rgba")));
    nb::object rgb = rgba.attr("take")(nb::make_tuple(0, 1, 2), "axis"_a = 2);
    nb::object width_height = call_method(canvas, KSTR("get_width_height"));
    nb::object shape = nb::make_tuple(kestro::item(width_height, 1), kestro::item(width_height, 0), 3);
    return call_method(rgb, KSTR("reshape"), shape);
}

nb::object tsne_fig(nb::handle self, nb::handle mode) {
    nb::object gt_label = nb::getattr(self, KSTR("gt_label"));
    nb::object embedding = call_method(self, KSTR("tsne_transform"));

    nb::object plt = G[KSTR("plt")];
    nb::object fig = plt.attr("figure")();
    nb::object ax = call_method(fig, KSTR("add_subplot"), nb::int_(111));
    nb::object all = nb::slice(Py_None, Py_None, Py_None);
    nb::object x = embedding[nb::make_tuple(all, 0)];
    nb::object y = embedding[nb::make_tuple(all, 1)];
    if (nb::len(gt_label) == 0) {
        plt.attr("scatter")(x, y, "norm"_a = nb::none());
    } else {
        nb::object scatter = plt.attr("scatter")(x, y, "c"_a = gt_label, "norm"_a = nb::none());
        nb::object elements = call_method(scatter, KSTR("legend_elements"));
        plt.attr("legend")(kestro::item(elements, 0), kestro::item(elements, 1), "title"_a = "Classes");
    }
    call_method(ax, KSTR("set_xlabel"), nb::str("Dimension 1"));
    call_method(ax, KSTR("set_ylabel"), nb::str("Dimension 2"));
    whiten_frame(ax);

    if (mode.equal(nb::int_(1))) {
        kestro::write_encoded_file(nb::str("tsne.png"), [&](nb::handle buffer) {
            plt.attr("savefig")(buffer, "format"_a = "png");
        });
        return nb::none();
    }
    if (mode.equal(nb::int_(2)))
        return figure_pixels(fig);
    kestro::print("Invalid mode");
    return nb::none();
}

}  // namespace

KESTRO_MODULE(EmbedTSNE, m,
              "EmbedTSNE, a t-SNE embedding of a data set and its scatter figure.\n\n"
              "EmbedTSNE(X, gt_label, n_components): tsne_transform() embeds X with scikit-learn's "
              "TSNE, and tsne_fig() draws it coloured by ground-truth label into \"tsne.png\" "
              "(mode=2: returns the figure's RGB pixels instead).") {
    m.attr("TSNE") = kestro::import_from("sklearn.manifold", "TSNE");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("plt") = nb::module_::import_("matplotlib.pyplot");
    G.bind(m);

    // The default label list: made once, shared by every object made without one.
    nb::list no_labels;

    kestro::ClassBuilder c(m, "EmbedTSNE");
    c.set("__doc__", nb::str("A data set, its labels and an embedding dimension, embedded with "
                             "t-SNE and drawn as a scatter figure."));
    c.def("__init__", &init, "X"_a.none(), "gt_label"_a.none() = no_labels,
          "n_components"_a.none() = 2,
          "Keep the data set X (n_samples, n_features), its labels and the embedding dimension.");
    c.def("tsne_transform", &tsne_transform,
          "Return a fresh t-SNE embedding of X with n_components dimensions.");
    c.def("tsne_fig", &tsne_fig, "mode"_a.none() = 1,
          "Draw the embedding coloured by label: mode 1 writes \"tsne.png\", mode 2 returns\n"
          "the figure's RGB pixels (height, width, 3).");
    c.finish();
}
