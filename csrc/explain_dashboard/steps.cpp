// The algorithm steps: the table of explanation algorithms each framework's
// run walks, every row showing its result as a tile or sending it as
// in-graph previews on the model.

#include <utility>

#include "dashboard.h"

namespace kestro::explain_dashboard {

using namespace nb::literals;

namespace {

// The algorithm steps' table: each row runs when its key is among the
// requested ones (each at most once, in the order of the rows), prints its
// progress line first, and shows its result as a tile or sends it as
// in-graph previews. Nothing else is sent: new tiles go out with the layout.
class Steps {
  public:
    Steps(nb::handle self, nb::handle algorithms, nb::object scale)
        : self_(self), algorithms_(algorithms), scale_(std::move(scale)) {}

    // The result as the tile `key` with `caption`.
    template <typename Make>
    void tile(const char *key, const char *line, const char *caption, Make &&make) const {
        if (start(key, line))
            show(key, make(), caption);
    }

    // The result rescaled to 0..1 (the dashboard's normalize) as a tile.
    template <typename Make>
    void normalized_tile(const char *key, const char *line, const char *caption,
                         Make &&make) const {
        if (start(key, line))
            show(key, call_method(self_, KSTR("normalize"), make()), caption);
    }

    // The result, node name -> map, as previews of `type` on the model,
    // sent at once.
    template <typename Make>
    void previews(const char *key, const char *line, const char *type, Make &&make) const {
        if (!start(key, line))
            return;
        nb::object pairs = make();
        nb::object kmodel = nb::getattr(self_, KSTR("kmodel"));
        call_method(kmodel, KSTR("xai_previews"), pairs, nb::str(type));
        update(kmodel);
    }

  private:
    bool start(const char *key, const char *line) const {
        if (!contains(algorithms_, nb::str(key)))
            return false;
        if (line)
            print(nb::str(line));
        return true;
    }

    void show(const char *key, nb::handle image, const char *caption) const {
        call_method(self_, KSTR("_build_block"), nb::str(key), image, nb::str(caption), scale_);
    }

    nb::handle self_, algorithms_;
    nb::object scale_;
};

// ------------------------------------------------------------ Keras

// The Keras algorithms, imported in this order when a run starts (the
// combined gradcam and guided backprop is imported, not run).
struct KerasAlgorithms {
    nb::object vanilla_backprop, guided_backprop, integrated_grad, visual_back_prop, lime_keras,
        smoothgrad, gradximage, gradcam, guided_gradcam, occlusion;

    KerasAlgorithms() {
        const char *pkg = "kestro.explain.keras";
        vanilla_backprop = import_from(pkg, "keras_vanilla_backprop");
        guided_backprop = import_from(pkg, "keras_guided_backprop");
        integrated_grad = import_from(pkg, "keras_integrated_grad");
        visual_back_prop = import_from(pkg, "keras_visual_back_prop");
        import_from(pkg, "keras_gradcam_gb");
        lime_keras = import_from(pkg, "lime_keras");
        smoothgrad = import_from(pkg, "keras_smoothgrad");
        gradximage = import_from(pkg, "keras_gradximage");
        gradcam = import_from(pkg, "keras_gradcam");
        guided_gradcam = import_from(pkg, "keras_guided_gradcam");
        occlusion = import_from(pkg, "keras_occlusion_sensitivity");
    }
};

// The arguments every Keras algorithm is called with.
struct KerasCall {
    nb::handle prep_img, target_class, loss_fn, postprocess_fn;
    nb::object model, layers;
    nb::str result_dir{"test"};

    // The gradient maps share one call form.
    auto gradient_map(nb::handle fn) const {
        return [this, fn] {
            return fn("model"_a = model, "img"_a = prep_img, "result_dir"_a = result_dir,
                      "out_class"_a = target_class, "loss"_a = loss_fn);
        };
    }

    // One map per convolution, paired in order with the layer list (the
    // surplus of the longer one dropped).
    auto per_layer(nb::handle fn) const {
        return [this, fn] { return builtin("dict")(builtin("zip")(layers, gradient_map(fn)())); };
    }

    // LIME's image with its regions marked (the mask it also gives is not shown).
    nb::object lime(nb::handle lime_keras) const {
        nb::object pixels =
            call_method(prep_img, KSTR("astype"), nb::getattr(G[KSTR("np")], KSTR("uint8")));
        nb::object pair = lime_keras("model"_a = model, "img_path"_a = pixels,
                                     "result_dir"_a = result_dir, "visualize"_a = true);
        nb::tuple image_and_mask = unpack(pair, 2);
        return nb::object(image_and_mask[0]);
    }
};

void run_keras_steps(const Steps &step, const KerasAlgorithms &a, const KerasCall &c) {
    step.normalized_tile("vbp", "Building vanilla backprop..", "Vanilla Backprop",
                         c.gradient_map(a.vanilla_backprop));
    step.normalized_tile("visbp", "Building smoothed visual backprop..", "Visual Backprop", [&] {
        return a.visual_back_prop("model"_a = c.model, "x"_a = c.prep_img,
                                  "result_dir"_a = c.result_dir, "smoothing"_a = false);
    });
    step.normalized_tile("ig", "Building integrated gradients..", "Integrated Gradients",
                         c.gradient_map(a.integrated_grad));
    step.normalized_tile("sg", "Building smoothed gradients..", "SmoothGrad",
                         c.gradient_map(a.smoothgrad));
    step.normalized_tile("gxi", "Building grad x image..", "Grad x Image", [&] {
        return a.gradximage("model"_a = c.model, "img"_a = c.prep_img,
                            "result_dir"_a = c.result_dir, "out_class"_a = c.target_class,
                            "use_guided_grads"_a = false, "loss"_a = c.loss_fn);
    });
    step.normalized_tile("os", "Building occlusion sensitivity..", "Occlusion Sensitivity", [&] {
        return a.occlusion("model"_a = c.model, "img"_a = c.prep_img,
                           "result_dir"_a = c.result_dir, "out_class"_a = c.target_class,
                           "postprocess_fn"_a = c.postprocess_fn);
    });
    step.tile("lime", "Building LIME..", "LIME", [&] { return c.lime(a.lime_keras); });
    step.normalized_tile("gb", "Building guided backprop..", "Guided Backprop",
                         c.gradient_map(a.guided_backprop));
    step.previews("gcam", "Building gradcam..", "gradcam", c.per_layer(a.gradcam));
    step.previews("ggcam", "Building guided gradcam..", "guided_gradcam",
                  c.per_layer(a.guided_gradcam));
}

// ------------------------------------------------------------ PyTorch

// The PyTorch algorithms, imported in this order when a run starts.
struct TorchAlgorithms {
    nb::object image_generation, vanilla_backprop, guided_backprop, guided_gradcam, gradcam,
        inverted_representation, integrated_gradients, lime_image;

    TorchAlgorithms() {
        const char *pkg = "kestro.explain.torch";
        image_generation = import_from(pkg, "image_generation");
        vanilla_backprop = import_from(pkg, "vanilla_backprop");
        guided_backprop = import_from(pkg, "guided_backprop");
        guided_gradcam = import_from(pkg, "guided_gradcam");
        gradcam = import_from(pkg, "gradcam");
        inverted_representation = import_from(pkg, "inverted_representation");
        integrated_gradients = import_from(pkg, "integrated_gradients");
        lime_image = import_from(pkg, "lime_image");
    }
};

// The arguments the PyTorch algorithms are called with.
struct TorchCall {
    nb::handle prep_img, target_class, class_name, original_image, mean, std, viz_class,
        regularize, smooth;
    nb::object model, layers;
};

// -1 * each item, or 1 / each item, of a list of normalisation values; None
// stays None.
nb::object each(nb::handle values, bool reciprocal) {
    if (values.is_none())
        return nb::none();
    nb::list out;
    for (nb::handle v : values)
        out.append(reciprocal ? nb::int_(1) / v : nb::int_(-1) * v);
    return out;
}

// The image the network's layers see for the prepared one, undoing the
// normalisation.
nb::object inverted(const TorchAlgorithms &a, const TorchCall &c) {
    nb::object inv_mean = each(c.mean, false);
    nb::object inv_std = each(c.std, true);
    return a.inverted_representation(c.model, c.prep_img, inv_mean, inv_std,
                                     "image_size"_a = nb::make_tuple(224, 224),
                                     "layer_list"_a = nb::none());
}

void run_torch_steps(const Steps &step, const TorchAlgorithms &a, const TorchCall &c) {
    step.tile("img_gen", nullptr, "Image Generation",
              [&] { return a.image_generation(c.model, c.viz_class, c.regularize); });
    step.tile("lime", "building LIME...", "LIME", [&] {
        return a.lime_image(c.model, c.original_image, c.target_class, "min_weight"_a = 0.0);
    });
    step.tile("vbp", "building vanilla backprop..", "Vanilla Backprop", [&] {
        return a.vanilla_backprop(c.model, c.prep_img, c.target_class, c.class_name,
                                  "grad_times_image"_a = false);
    });
    step.tile("gxi", "building grad x..", "Grad X Image", [&] {
        return a.vanilla_backprop(c.model, c.prep_img, c.target_class, c.class_name,
                                  "grad_times_image"_a = true);
    });
    step.tile("gbp", "building guided backprop..", "Guided Backprop", [&] {
        return a.guided_backprop(c.model, c.prep_img, c.target_class, c.class_name,
                                 "map_type"_a = "default", "smooth_grad"_a = c.smooth);
    });
    step.previews("gcam", "building gradcam..", "gradcam", [&] {
        return a.gradcam(c.model, c.target_class, c.class_name, c.prep_img, c.original_image,
                         "layer_list"_a = c.layers, "map_type"_a = "heatmap");
    });
    step.previews("ggcam", "building guided gradcam..", "guided_gradcam", [&] {
        return a.guided_gradcam(c.model, c.target_class, c.class_name, c.prep_img,
                                "layer_list"_a = c.layers, "map_type"_a = "grayscale");
    });
    step.tile("inv_rep", "building inverted representation..", "Inverted Representation",
              [&] { return inverted(a, c); });
    step.tile("ig", "building integrated gradients..", "Integrated Gradients", [&] {
        return a.integrated_gradients(c.model, c.target_class, c.class_name, c.prep_img,
                                      "steps"_a = 100);
    });
}

}  // namespace

void compute_xai_keras(nb::handle self, nb::handle prep_img, nb::handle algorithms,
                       nb::handle target_class, nb::handle layer_list, nb::handle loss_fn,
                       nb::handle postprocess_fn) {
    nb::object environ = nb::module_::import_("os").attr("environ");
    if (PyObject_SetItem(environ.ptr(), KSTR("TF_KERAS").ptr(), KSTR("1").ptr()) < 0)
        throw nb::python_error();
    nb::module_::import_("tensorflow");
    KerasAlgorithms a;
    Steps step(self, algorithms, scaled_tile_size(self, prep_img, 0.45));
    nb::object layers = layer_list.is_none() ? nb::getattr(self, KSTR("layer_list"))
                                             : nb::borrow(layer_list);
    KerasCall c{prep_img, target_class, loss_fn, postprocess_fn,
                nb::getattr(self, KSTR("model")), layers};
    run_keras_steps(step, a, c);
}

void compute_xai_torch(nb::handle self, nb::handle prep_img, nb::handle algorithms,
                       nb::handle target_class, nb::handle class_name,
                       nb::handle original_image, nb::handle mean, nb::handle std,
                       nb::handle viz_class, nb::handle regularize, nb::handle smooth) {
    TorchAlgorithms a;
    Steps step(self, algorithms, scaled_tile_size(self, prep_img, 0.4));
    nb::object dashboard_layers = nb::getattr(self, KSTR("layer_list"));
    nb::object layers = truthy(dashboard_layers) ? dashboard_layers : nb::none();
    TorchCall c{prep_img, target_class, class_name, original_image, mean, std,
                viz_class, regularize, smooth, nb::getattr(self, KSTR("model")), layers};
    run_torch_steps(step, a, c);
}

}  // namespace kestro::explain_dashboard
