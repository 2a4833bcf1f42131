// kestro.explain_dashboard: ExplainDashboard, the explainability dashboard.
//
// One constructor call lays out a fixed frame in the engine: a column along
// the left edge of the window holding the input image with its label, the
// five best predictions, a two-column grid of explanation tiles and a strip
// with the form that switches the per-layer previews drawn inside the model
// view. explain_torch and explain_keras fill it for one image: they convert
// the model through the dashboard's Model object, read the converted graph
// back to list its convolution nodes, send the model with its input, run the
// requested explanation algorithms, lay the tiles out and rank the outputs.
//
// ExplainDashboard is an ordinary Python class (metaclass `type`, base
// `object`, state in the instance __dict__), so tiles can live in attributes
// named after algorithm keys and scripts can subclass it. Methods call each
// other through the instance, so overrides run. The module binds `np`,
// Pillow's `Image` and `kst` (the context module) at load and reads them when
// a call runs; torch, tensorflow, onnx, os and the two explanation packages
// are imported inside the methods, so loading the module needs no framework.
// Everything reaches the engine through the scene objects' own update() and
// delete().

#include <utility>

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"
#include "kestro/with.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::compare;
using kestro::py_float;
using kestro::steal_or_throw;
using kestro::truthy;

namespace {

kestro::Globals G;

// ------------------------------------------------------------------ helpers

nb::object get(nb::handle obj, nb::handle name) { return nb::getattr(obj, name); }

// The context object __init__ stores; every engine object (panel, text, image, model view) is made
// through it.
nb::object ctx(nb::handle self) { return get(self, KSTR("kcontext")); }

nb::object import(const char *name) { return nb::module_::import_(name); }

nb::object builtin(const char *name) { return import("builtins").attr(name); }

// True when the attribute lookup succeeds, false when attr_if_present gives back an invalid
// object.
bool has_attr(nb::handle obj, nb::handle name) {
    return kestro::attr_if_present(obj, name).is_valid();
}

// The Python `in` test. A result of -1 means the check itself raised, and that pending error is
// rethrown.
bool contains(nb::handle container, nb::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

using kestro::item;

// Builds slice(start, stop, step) with None at an open end: (0, 0, -1, true, true) is [::-1], and
// (0, n, 1, true, false) is [:n].
nb::object py_slice(Py_ssize_t start, Py_ssize_t stop, Py_ssize_t step, bool open_start,
                    bool open_stop) {
    nb::object a = open_start ? nb::none() : nb::object(nb::int_(start));
    nb::object b = open_stop ? nb::none() : nb::object(nb::int_(stop));
    return steal_or_throw(PySlice_New(a.ptr(), b.ptr(), nb::int_(step).ptr()));
}

// Runs `lookup`; an ordinary error gives `fallback()` instead, an interrupt
// passes to the caller.
template <typename Lookup, typename Fallback>
nb::object or_fallback(Lookup &&lookup, Fallback &&fallback) {
    try {
        return lookup();
    } catch (nb::python_error &e) {
        if (!kestro::is_ordinary_error(e))
            throw;
    }
    return fallback();
}

// "Class " followed by the value written as text.
nb::object class_fallback(nb::handle value) { return nb::str("Class ") + nb::str(value); }

// mapping[key], or "Class <key>" when that lookup fails.
nb::object class_name_or_fallback(nb::handle mapping, nb::handle key) {
    // With class_dict None, or with the key missing, the lookup raises, so key 3 reads "Class 3".
    return or_fallback([&] { return item(mapping, key); }, [&] { return class_fallback(key); });
}

// A title or row text: text(s).font(f).font_size(size).billboard(True)
// .color(color), as one chain.
nb::object styled_text(nb::handle self, nb::handle text, const char *font, nb::handle size,
                       nb::handle color) {
    // Each call in the chain returns the text object. Reassigning t keeps the latest one, which is
    // returned.
    nb::object t = call_method(ctx(self), KSTR("text"), text);
    t = call_method(t, KSTR("font"), nb::str(font));
    t = call_method(t, KSTR("font_size"), size);
    t = call_method(t, KSTR("billboard"), nb::handle(Py_True));
    return call_method(t, KSTR("color"), color);
}

nb::object position(nb::handle obj, nb::handle x, nb::handle y, nb::handle z) {
    return call_method(obj, KSTR("position"), x, y, z);
}

nb::object update(nb::handle obj) { return call_method(obj, KSTR("update")); }

// The four child panels share this chain.
nb::object border_and_fade(nb::object panel) {
    panel = call_method(panel, KSTR("border"), nb::int_(3));
    return call_method(panel, KSTR("set_border_alpha"), py_float(0.05));
}

void set_message(nb::handle self, const char *message) {
    call_method(self, KSTR("_set_notification_message"), nb::str(message));
}

// Tile scale is scale_factor divided by the preprocessed image's size along axis 2, times factor.
// With 60, 224 and 0.4 it is about 0.107.
nb::object scaled_tile_size(nb::handle self, nb::handle prep_img, double factor) {
    nb::object width = item(get(prep_img, KSTR("shape")), 2);
    return get(self, KSTR("scale_factor")) / width * py_float(factor);
}

// ------------------------------------------------------------ node filters
//
// Each takes one ONNX graph node and returns a value tested for truth. They
// are made once, when the module loads, and kept for the life of the process.

PyObject *every_node_filter = nullptr;
// The torch filter is passed by explain_torch.
PyObject *torch_node_filter = nullptr;
// The keras filter is passed by explain_keras. Like the every-node filter, each is made in the
// module init and never released.
PyObject *keras_node_filter = nullptr;

// The default predicate of _populate_xai_layer_list: every node is kept.
nb::object every_node(nb::handle) { return nb::borrow(Py_True); }

// A convolution the opset-12 exporter names after its module ("/0/Conv").
nb::object torch_conv_node(nb::handle node) {
    // op_type is compared in Python. A result that is not true is returned unchanged, so the name
    // is never read for other ops.
    nb::object is_conv = steal_or_throw(
        PyObject_RichCompare(get(node, KSTR("op_type")).ptr(), KSTR("Conv").ptr(), Py_EQ));
    if (!truthy(is_conv))
        return is_conv;
    // The name must also contain "Conv" as a substring: "/features/0/Conv" passes, a node named
    // "conv1" does not.
    return nb::bool_(contains(get(node, KSTR("name")), KSTR("Conv")));
}

// Every convolution: the Keras converter names them after their layers
// ("model/conv2d/Conv2D"), with or without a bias.
nb::object keras_conv_node(nb::handle node) {
    // The name is not looked at; every node whose op_type equals "Conv" passes.
    return steal_or_throw(
        PyObject_RichCompare(get(node, KSTR("op_type")).ptr(), KSTR("Conv").ptr(), Py_EQ));
}

// Wraps f as a Python function named `name` with one parameter, node. make_method then builds the
// object under the module's __name__ with doc. The new reference is released to the caller.
PyObject *make_filter(nb::module_ m, const char *name, nb::object (*f)(nb::handle),
                      const char *doc) {
    nb::object fn = nb::cpp_function(f, nb::name(name), "node"_a);
    nb::object wrapped = kestro::make_method(fn, nb::str(name), nb::handle(),
                                             nb::getattr(m, "__name__"),
                                             kestro::CallableInfo::of("node"_a, doc), nullptr);
    return wrapped.release().ptr();
}

// ------------------------------------------------------------ construction

nb::object new_panel(nb::handle self, const char *name, nb::handle width, nb::handle height,
                     nb::handle screen_x, nb::handle screen_y, const char *navigation) {
    // navigation goes by keyword; name, width, height, screen_x and screen_y go positionally in
    // that order.
    return nb::getattr(ctx(self), KSTR("panel"))(nb::str(name), width, height, screen_x,
                                                  screen_y, "navigation"_a = nb::str(navigation));
}

// Order matters here. kcontext must exist before ctx() is called, and xai_panel is updated before
// its children name it. topk_panel must be stored before _set_topk reads it. The notification
// strip is made last.
void init(nb::handle self, nb::handle model, nb::handle kcontext) {
    nb::setattr(self, KSTR("model"), model);
    if (kcontext.is_none()) {
        // With kcontext None, a new Context is made and launched, and launch's result becomes
        // kcontext.
        nb::object fresh = get(G[KSTR("kst")], KSTR("Context"))();
        nb::setattr(self, KSTR("kcontext"), call_method(fresh, KSTR("launch")));
    } else {
        nb::setattr(self, KSTR("kcontext"), kcontext);
    }
    nb::object kctx = ctx(self);
    // scale_factor is divided by the input's width in each run to size the input image and the
    // tiles.
    nb::setattr(self, KSTR("scale_factor"), nb::int_(60));
    // topk_list and layer_list start empty; _set_topk and _populate_xai_layer_list fill them.
    // images maps each tile's caption object to its image object.
    nb::setattr(self, KSTR("topk_list"), nb::list());
    nb::setattr(self, KSTR("images"), nb::dict());
    nb::setattr(self, KSTR("layer_list"), nb::list());

    nb::object panel_bg_color = nb::make_tuple(10 / 255.0, 10 / 255.0, 20 / 255.0);
    nb::object title_color = nb::make_tuple(163 / 255.0, 162 / 255.0, 172 / 255.0);

    // The root column, sent before any panel that names it as parent.
    nb::object xai_panel = nb::getattr(kctx, KSTR("panel"))(
        "xai_panel", py_float(0.3), py_float(1.0), py_float(0.0), py_float(0.0),
        "navigation"_a = "", "has_border"_a = false);
    // Each setter returns the panel, which is kept so the chain's last result is the one stored
    // and updated.
    xai_panel = call_method(xai_panel, KSTR("set_background_color"), panel_bg_color);
    xai_panel = call_method(xai_panel, KSTR("set_background_alpha"), nb::int_(1));
    xai_panel = update(xai_panel);
    nb::setattr(self, KSTR("xai_panel"), xai_panel);

    // The model view: explain_torch and explain_keras convert into it, and
    // _populate_xai_layer_list reads the converted graph back from it.
    nb::setattr(self, KSTR("kmodel"), call_method(kctx, KSTR("model")));

    // Input image with its title and label.
    nb::object org_img_panel = new_panel(self, "org_img_panel", py_float(0.5), py_float(0.35),
                                         nb::int_(0), py_float(0.65), "");
    org_img_panel = nb::getattr(org_img_panel, KSTR("set_camera"))(
        "position"_a = nb::make_tuple(0.5, -0.7, 11), "aim"_a = nb::make_tuple(0.5, -0.7, 0));
    org_img_panel = call_method(org_img_panel, KSTR("remove_background"));
    org_img_panel = border_and_fade(org_img_panel);
    org_img_panel = call_method(org_img_panel, KSTR("send_to"), xai_panel);
    org_img_panel = update(org_img_panel);
    nb::setattr(self, KSTR("org_img_panel"), org_img_panel);

    nb::object title = styled_text(self, nb::str("Input Image"), "roboto-mono", py_float(0.3),
                                   title_color);
    title = position(title, py_float(-2.72), py_float(3.09), nb::int_(0));
    title = call_method(title, KSTR("align"), nb::str("left"));
    nb::setattr(self, KSTR("ktxt_org_title"), title);
    nb::object label = styled_text(self, nb::str("Label: "), "roboto-mono-bold",
                                   py_float(0.25), title_color);
    label = position(label, py_float(-2.67), py_float(2.51), nb::int_(0));
    label = call_method(label, KSTR("align"), nb::str("left"));
    nb::setattr(self, KSTR("ktxt_org_label"), label);
    // The title and label join the panel before their own update sends them.
    call_method(org_img_panel, KSTR("add_kobj"), title);
    call_method(org_img_panel, KSTR("add_kobj"), label);

    // Made without data; show_input gives it pixels and scale on each run.
    nb::object input_image = call_method(kctx, KSTR("image"));
    input_image = position(input_image, py_float(-2.7), py_float(-3.9), nb::int_(0));
    nb::setattr(self, KSTR("org_input_image"), input_image);
    call_method(org_img_panel, KSTR("add_kobj"), input_image);
    // Updated after add_kobj, so each text goes out already inside its panel.
    update(title);
    update(label);

    // Top predictions.
    nb::object topk_panel = new_panel(self, "topk_panel", py_float(0.5), py_float(0.35),
                                      py_float(0.5), py_float(0.65), "");
    topk_panel = call_method(topk_panel, KSTR("remove_background"));
    topk_panel = border_and_fade(topk_panel);
    topk_panel = call_method(topk_panel, KSTR("send_to"), xai_panel);
    topk_panel = nb::getattr(topk_panel, KSTR("set_camera"))(
        "position"_a = nb::make_tuple(0.5, -1.1, 12), "aim"_a = nb::make_tuple(0.5, -1.1, 0));
    topk_panel = update(topk_panel);
    nb::setattr(self, KSTR("topk_panel"), topk_panel);
    // Called through the instance once topk_panel is stored, because _set_topk adds its rows
    // there; a subclass override runs instead.
    call_method(self, KSTR("_set_topk"));
    title = styled_text(self, nb::str("Top Predictions"), "roboto-mono", py_float(0.3),
                        title_color);
    title = position(title, py_float(-2.3), nb::int_(3), nb::int_(0));
    call_method(topk_panel, KSTR("add_kobj"), title);
    update(title);

    // Explanation tiles.
    nb::object explain_panel = new_panel(self, "explain_panel", py_float(1.0), py_float(0.525),
                                         py_float(0.0), py_float(0.125), "2d");
    explain_panel = call_method(explain_panel, KSTR("set_camera"), nb::make_tuple(2.5, -2.3, 127));
    explain_panel = call_method(explain_panel, KSTR("set_background_alpha"), nb::int_(0));
    explain_panel = border_and_fade(explain_panel);
    explain_panel = call_method(explain_panel, KSTR("send_to"), xai_panel);
    explain_panel = update(explain_panel);
    nb::setattr(self, KSTR("explain_panel"), explain_panel);
    title = styled_text(self, nb::str("Model Explainability"), "roboto-mono", py_float(0.3),
                        title_color);
    title = position(title, py_float(-2.8), py_float(3.1), nb::int_(0));
    call_method(explain_panel, KSTR("add_kobj"), title);
    update(title);

    // The strip holding the form that switches the in-graph previews.
    nb::object radio_panel = new_panel(self, "radio_panel", py_float(1.0), py_float(0.125),
                                       py_float(0.0), py_float(0.0), "");
    radio_panel = call_method(radio_panel, KSTR("remove_background"));
    radio_panel = border_and_fade(radio_panel);
    radio_panel = call_method(radio_panel, KSTR("set_camera"), nb::make_tuple(2.26, -3.22, 12.32));
    radio_panel = call_method(radio_panel, KSTR("send_to"), xai_panel);
    radio_panel = update(radio_panel);
    nb::setattr(self, KSTR("radio_panel"), radio_panel);
    title = styled_text(self, nb::str("Node Explainability (In-graph Visualization)"),
                        "roboto-mono", nb::int_(1), title_color);
    title = position(title, nb::int_(-20), nb::int_(0), nb::int_(0));
    title = call_method(title, KSTR("send_to"), radio_panel);
    title = call_method(title, KSTR("chars_per_line"), nb::int_(50));
    update(title);
    // The radio form is loaded into radio_panel with its path used as given and its API tags left
    // unparsed.
    nb::getattr(kctx, KSTR("load"))("forms/components/xai_radio_buttons.kst", radio_panel,
                                     "parse_api_tags"_a = false,
                                     "resolve_absolute_path"_a = false);

    // Any strip left on the instance is removed first. set_message then builds a fresh strip on
    // top of the finished frame.
    call_method(self, KSTR("_delete_notification_panel"));
    set_message(self, "Initializing Explain Dashboard...");
}

// Takes effect on the next explain_torch or explain_keras call, which read self.model.
void set_model(nb::handle self, nb::handle model) { nb::setattr(self, KSTR("model"), model); }

void set_algorithms(nb::handle self, nb::handle algorithms) {
    nb::setattr(self, KSTR("algorithms"), algorithms);
}

// ------------------------------------------------------------ predictions

void set_topk(nb::handle self, nb::handle k) {
    // The new list replaces topk_list at once and fills as rows are made; _topk fills as many rows
    // as it holds.
    nb::list rows;
    nb::setattr(self, KSTR("topk_list"), rows);
    nb::object pos_y_txt = nb::int_(2), pos_y_class = nb::int_(2);
    // Rows step down 1.2 units: k = 5 puts them at y 2, 0.8, -0.4, -1.6 and -2.8.
    nb::object step = py_float(1.2);
    nb::object green = nb::make_tuple(0, 1, 0);
    nb::object topk_panel = get(self, KSTR("topk_panel"));
    // k goes through Python's range, so k = 0 makes no rows and a negative k makes none either.
    for (nb::handle i : builtin("range")(k)) {
        (void) i;
        nb::object prob = styled_text(self, nb::str(""), "roboto-mono", py_float(0.3), green);
        // The probability sits at x -3 and the class name at x -1, on the same y.
        prob = position(prob, nb::int_(-3), pos_y_txt, nb::int_(0));
        nb::object cls = styled_text(self, nb::str(""), "roboto-mono", py_float(0.3), green);
        cls = position(cls, nb::int_(-1), pos_y_class, nb::int_(0));
        pos_y_class = pos_y_class - step;
        pos_y_txt = pos_y_txt - step;
        call_method(topk_panel, KSTR("add_kobj"), prob);
        call_method(topk_panel, KSTR("add_kobj"), cls);
        update(prob);
        update(cls);
        // Each row is a (probability text, class text) pair, the order _topk reads.
        rows.append(nb::make_tuple(prob, cls));
    }
}

// Each row's exponentials are taken after subtracting the row's maximum, so
// large scores give the same probabilities instead of overflowing.
nb::object softmax(nb::handle, nb::handle x) {
    nb::object np = G[KSTR("np")];
    // Example: scores [1000, 1001] shift to [-1, 0], giving about [0.269, 0.731].
    nb::object shifted = x - np.attr("max")(x, "axis"_a = 1, "keepdims"_a = true);
    nb::object e = np.attr("exp")(shifted);
    // keepdims keeps the sums as a column, so each row is divided by its own sum.
    return e / np.attr("sum")(e, "axis"_a = 1, "keepdims"_a = true);
}

void topk(nb::handle self, nb::handle outputs, nb::handle class_dict, nb::handle label_class) {
    nb::object np = G[KSTR("np")];
    // Row sums are taken for every row, but only the first row's sum decides whether the outputs
    // are already probabilities.
    nb::object sums = np.attr("sum")(outputs, "axis"_a = 1);
    // isclose with numpy's default tolerances: a first row summing to 1 is used as is. Otherwise
    // softmax is applied through the instance, so an override runs.
    nb::object probs = truthy(np.attr("isclose")(item(sums, 0), 1))
                           ? nb::borrow(outputs)
                           : call_method(self, KSTR("softmax"), outputs);
    // Only the first image of the batch is ranked.
    nb::object first = item(probs, 0);
    // argsort ascends; the reversed slice lists class indices from most to least probable.
    nb::object ranking = item(np.attr("argsort")(first), py_slice(0, 0, -1, true, true));
    nb::object rows = get(self, KSTR("topk_list"));
    Py_ssize_t n = nb::len(rows);
    // At most as many indices as rows; fewer when there are fewer classes than rows.
    nb::object ranked = item(ranking, py_slice(0, n, 1, true, false));
    Py_ssize_t filled = nb::len(ranked);
    nb::object label_color = nb::make_tuple(0.8, 0.1, 0.3);
    nb::object other_color = nb::make_tuple(0, 0.8, 0.2);
    // k counts rows. It advances on both paths, so filled rows and emptied rows stay in step with
    // ranked.
    Py_ssize_t k = 0;
    for (nb::handle row : rows) {
        nb::object prob_txt = item(row, 0), class_txt = item(row, 1);
        if (k >= filled) {
            // More rows than classes: the row is emptied.
            update(call_method(prob_txt, KSTR("text"), nb::str("")));
            update(call_method(class_txt, KSTR("text"), nb::str("")));
            ++k;
            continue;
        }
        nb::object idx = item(ranked, k++);
        // A class missing from class_dict, or class_dict None, shows as "Class <index>".
        nb::object class_name = class_name_or_fallback(class_dict, idx);
        // The probability is rounded to three places: 0.73106 shows as 0.731.
        nb::object prob = np.attr("round")(item(first, idx), 3);
        // With label_class None no row takes label_color; otherwise the row whose index equals
        // label_class does.
        bool is_label = !label_class.is_none() && compare(idx, label_class, Py_EQ);
        const nb::object &color = is_label ? label_color : other_color;
        call_method(prob_txt, KSTR("color"), color);
        call_method(class_txt, KSTR("color"), color);
        // The colour is set before the text, so the update sends both.
        update(call_method(prob_txt, KSTR("text"), nb::str(prob)));
        update(call_method(class_txt, KSTR("text"), class_name));
    }
}

// ------------------------------------------------------------ tiles

// (x - min) / (max - min) over all elements; an array whose elements are all
// equal (minimum equal to maximum, infinities included) gives zeros (a black
// tile) in the dtype the division gives, without a warning: the subtraction
// of an infinity from itself, which makes not-a-number, is not reported.
nb::object normalize(nb::handle, nb::handle x) {
    nb::object np = G[KSTR("np")];
    nb::object lo = np.attr("min")(x), hi = np.attr("max")(x);
    if (compare(lo, hi, Py_EQ)) {
        nb::object zeros;
        // errstate silences the invalid-value warning from inf - inf. The division by ones_like
        // makes the zeros in the dtype the ordinary division would give, e.g. float64 for an
        // integer array.
        kestro::with_context(np.attr("errstate")("invalid"_a = "ignore"), [&] {
            nb::object shifted = x - lo;
            nb::object range = hi - lo;
            zeros = np.attr("zeros_like")(shifted / np.attr("ones_like")(range));
        });
        return zeros;
    }
    nb::object shifted = x - lo;
    nb::object range = hi - lo;
    // Example: [2, 4, 6] has min 2 and range 4, giving [0, 0.5, 1].
    return shifted / range;
}

// Tiles are keyed by propname. A second call with the same key reuses the image and caption
// objects rather than making new ones.
void build_block(nb::handle self, nb::handle propname, nb::handle image, nb::handle text,
                 nb::handle scale) {
    nb::object existing = kestro::attr_if_present(self, propname);
    if (existing.is_valid()) {
        // The refreshed image and caption are not sent here; _layout_xai sends them, since the
        // caption stays the images key.
        call_method(existing, KSTR("data"), image);
        // The caption lives under propname + "_txt", e.g. "vbp_txt".
        nb::object caption = get(self, propname + nb::str("_txt"));
        call_method(caption, KSTR("text"), text);
        return;
    }
    nb::object kctx = ctx(self);
    nb::object img = call_method(kctx, KSTR("image"), image);
    img = call_method(img, KSTR("scale"), scale, scale, scale);
    // A starting position only; _layout_xai moves every tile.
    img = position(img, nb::int_(8), nb::int_(-6), nb::int_(0));
    nb::object txt = call_method(kctx, KSTR("text"), text);
    txt = call_method(txt, KSTR("font"), nb::str("roboto-mono"));
    txt = call_method(txt, KSTR("font_size"), py_float(0.25));
    txt = call_method(txt, KSTR("billboard"), nb::handle(Py_True));
    txt = call_method(txt, KSTR("color"), nb::make_tuple(0.7, 0.7, 0.75));
    txt = call_method(txt, KSTR("chars_per_line"), nb::int_(50));
    // Stored under the algorithm key, so self.vbp is the Vanilla Backprop image.
    nb::setattr(self, propname, img);
    nb::setattr(self, propname + nb::str("_txt"), txt);
    nb::object explain_panel = get(self, KSTR("explain_panel"));
    call_method(explain_panel, KSTR("add_kobj"), txt);
    call_method(explain_panel, KSTR("add_kobj"), img);
    nb::object images = get(self, KSTR("images"));
    // Python dicts keep insertion order, so tiles are laid out in the order first made, and reused
    // tiles keep their place.
    if (PyObject_SetItem(images.ptr(), txt.ptr(), img.ptr()) < 0)
        throw nb::python_error();
}

void layout_xai(nb::handle self) {
    // Rows step down 3.5: the first pair's text lands at y 2.3 and its image at -0.8; the third
    // pair's at -1.2 and -4.3.
    double y_txt = 5.8, y_img = 2.7, x_txt = 0, x_img = 0;
    Py_ssize_t i = 0;
    for (nb::handle pair : call_method(get(self, KSTR("images")), KSTR("items"))) {
        // Even positions start a new row on the left (text x -2.8, image x -3.0); odd ones sit at
        // x 4.0 on the same row.
        if (i++ % 2 == 1) {
            x_txt = 4.0;
            x_img = 4.0;
        } else {
            x_txt = -2.8;
            x_img = -3.0;
            y_txt -= 3.5;
            y_img -= 3.5;
        }
        // Each pair is (caption, image); both are moved and sent.
        update(position(item(pair, 0), py_float(x_txt), py_float(y_txt), nb::int_(0)));
        update(position(item(pair, 1), py_float(x_img), py_float(y_img), nb::int_(0)));
    }
}

// ------------------------------------------------------------ algorithm steps

// The algorithm steps' table: each row runs when its key is among the
// requested ones (each at most once, in the order of the rows), prints its
// progress line first, and shows its result as a tile or sends it as
// in-graph previews. Nothing else is sent: new tiles go out with the layout.
class Steps {
  public:
    // self and algorithms are held as borrowed handles and scale is owned, so a Steps must not
    // outlive the call that makes it.
    Steps(nb::handle self, nb::handle algorithms, nb::object scale)
        : self_(self), algorithms_(algorithms), scale_(std::move(scale)) {}

    // The result as the tile `key` with `caption`.
    template <typename Make>
    void tile(const char *key, const char *line, const char *caption, Make &&make) const {
        // make runs only when the key was requested, so unrequested algorithms are never computed.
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
        // An unrequested key returns before make runs.
        if (!start(key, line))
            return;
        nb::object pairs = make();
        nb::object kmodel = get(self_, KSTR("kmodel"));
        // The whole name-to-map mapping goes in one call with its preview type. The single update
        // then sends the model view.
        call_method(kmodel, KSTR("xai_previews"), pairs, nb::str(type));
        update(kmodel);
    }

  private:
    bool start(const char *key, const char *line) const {
        // The key is tested with `in`, so a list, tuple or set of keys all work.
        if (!contains(algorithms_, nb::str(key)))
            return false;
        // A null line skips printing; image generation passes none.
        if (line)
            kestro::print(nb::str(line));
        return true;
    }

    void show(const char *key, nb::handle image, const char *caption) const {
        // Goes through the instance's _build_block with the scale fixed when the Steps was made.
        call_method(self_, KSTR("_build_block"), nb::str(key), image, nb::str(caption), scale_);
    }

    nb::handle self_, algorithms_;
    nb::object scale_;
};

// Imports the Keras algorithm functions, then runs each requested key in the fixed order below.
// Most results become normalised tiles; gcam and ggcam become per-layer previews.
void compute_xai_keras(nb::handle self, nb::handle prep_img, nb::handle algorithms,
                       nb::handle target_class, nb::handle layer_list, nb::handle loss_fn,
                       nb::handle postprocess_fn) {
    nb::object environ = import("os").attr("environ");
    // TF_KERAS is set in the process environment before tensorflow or any algorithm module is
    // imported, and it stays set afterwards.
    if (PyObject_SetItem(environ.ptr(), KSTR("TF_KERAS").ptr(), KSTR("1").ptr()) < 0)
        throw nb::python_error();
    import("tensorflow");
    const char *pkg = "kestro.explain.keras";
    nb::object vanilla_backprop = kestro::import_from(pkg, "keras_vanilla_backprop");
    nb::object guided_backprop = kestro::import_from(pkg, "keras_guided_backprop");
    nb::object integrated_grad = kestro::import_from(pkg, "keras_integrated_grad");
    nb::object visual_back_prop = kestro::import_from(pkg, "keras_visual_back_prop");
    kestro::import_from(pkg, "keras_gradcam_gb");
    nb::object lime_keras = kestro::import_from(pkg, "lime_keras");
    nb::object smoothgrad = kestro::import_from(pkg, "keras_smoothgrad");
    nb::object gradximage = kestro::import_from(pkg, "keras_gradximage");
    nb::object gradcam = kestro::import_from(pkg, "keras_gradcam");
    nb::object guided_gradcam = kestro::import_from(pkg, "keras_guided_gradcam");
    nb::object occlusion = kestro::import_from(pkg, "keras_occlusion_sensitivity");

    // Keras tiles scale at 0.45 of the base size; Torch tiles use 0.4.
    Steps step(self, algorithms, scaled_tile_size(self, prep_img, 0.45));
    // layer_list None falls back to the list _populate_xai_layer_list filled; explain_keras always
    // passes None.
    nb::object layers = layer_list.is_none() ? get(self, KSTR("layer_list"))
                                             : nb::borrow(layer_list);
    nb::object model = get(self, KSTR("model"));
    // Every algorithm gets the result_dir "test".
    nb::str result_dir("test");
    // The gradient maps share one call form.
    auto gradient_map = [&](nb::handle fn) {
        // Captures by reference. This works because every step runs before compute_xai_keras
        // returns.
        return [&, fn] {
            return fn("model"_a = model, "img"_a = prep_img, "result_dir"_a = result_dir,
                      "out_class"_a = target_class, "loss"_a = loss_fn);
        };
    };
    // One map per convolution, paired in order with the layer list (the
    // surplus of the longer one dropped).
    auto per_layer = [&](nb::handle fn) {
        // Example: layers ["a", "b"] with maps [m1, m2, m3] give {"a": m1, "b": m2}.
        return [&, fn] { return builtin("dict")(builtin("zip")(layers, gradient_map(fn)())); };
    };

    step.normalized_tile("vbp", "Building vanilla backprop..", "Vanilla Backprop",
                         gradient_map(vanilla_backprop));
    step.normalized_tile("visbp", "Building smoothed visual backprop..", "Visual Backprop", [&] {
        return visual_back_prop("model"_a = model, "x"_a = prep_img, "result_dir"_a = result_dir,
                                "smoothing"_a = false);
    });
    step.normalized_tile("ig", "Building integrated gradients..", "Integrated Gradients",
                         gradient_map(integrated_grad));
    step.normalized_tile("sg", "Building smoothed gradients..", "SmoothGrad",
                         gradient_map(smoothgrad));
    step.normalized_tile("gxi", "Building grad x image..", "Grad x Image", [&] {
        return gradximage("model"_a = model, "img"_a = prep_img, "result_dir"_a = result_dir,
                          "out_class"_a = target_class, "use_guided_grads"_a = false,
                          "loss"_a = loss_fn);
    });
    step.normalized_tile("os", "Building occlusion sensitivity..", "Occlusion Sensitivity", [&] {
        return occlusion("model"_a = model, "img"_a = prep_img, "result_dir"_a = result_dir,
                         "out_class"_a = target_class, "postprocess_fn"_a = postprocess_fn);
    });
    step.tile("lime", "Building LIME..", "LIME", [&] {
        nb::object pixels =
            call_method(prep_img, KSTR("astype"), get(G[KSTR("np")], KSTR("uint8")));
        nb::object pair = lime_keras("model"_a = model, "img_path"_a = pixels,
                                     "result_dir"_a = result_dir, "visualize"_a = true);
        // The result must unpack into exactly two items, image first.
        nb::tuple image_and_mask = kestro::unpack(pair, 2);
        return nb::object(image_and_mask[0]);  // the mask is not shown
    });
    step.normalized_tile("gb", "Building guided backprop..", "Guided Backprop",
                         gradient_map(guided_backprop));
    // gcam and ggcam go to the model view as previews of the named type, not into the tile grid.
    step.previews("gcam", "Building gradcam..", "gradcam", per_layer(gradcam));
    step.previews("ggcam", "Building guided gradcam..", "guided_gradcam",
                  per_layer(guided_gradcam));
}

// -1 * each item, or 1 / each item, of a list of normalisation values; None
// stays None.
nb::object each(nb::handle values, bool reciprocal) {
    // Inverse normalisation values: mean [0.5, 0.25] gives [-0.5, -0.25], and std [0.5, 0.25]
    // gives [2.0, 4.0]. A zero in std raises ZeroDivisionError.
    if (values.is_none())
        return nb::none();
    nb::list out;
    for (nb::handle v : values)
        out.append(reciprocal ? nb::int_(1) / v : nb::int_(-1) * v);
    return out;
}

void compute_xai_torch(nb::handle self, nb::handle prep_img, nb::handle algorithms,
                       nb::handle target_class, nb::handle class_name,
                       nb::handle original_image, nb::handle mean, nb::handle std,
                       nb::handle viz_class, nb::handle regularize, nb::handle smooth) {
    const char *pkg = "kestro.explain.torch";
    nb::object image_generation = kestro::import_from(pkg, "image_generation");
    nb::object vanilla_backprop = kestro::import_from(pkg, "vanilla_backprop");
    nb::object guided_backprop = kestro::import_from(pkg, "guided_backprop");
    nb::object guided_gradcam = kestro::import_from(pkg, "guided_gradcam");
    nb::object gradcam = kestro::import_from(pkg, "gradcam");
    nb::object inverted_representation = kestro::import_from(pkg, "inverted_representation");
    nb::object integrated_gradients = kestro::import_from(pkg, "integrated_gradients");
    nb::object lime_image = kestro::import_from(pkg, "lime_image");

    Steps step(self, algorithms, scaled_tile_size(self, prep_img, 0.4));
    nb::object dashboard_layers = get(self, KSTR("layer_list"));
    // An empty layer list becomes None before it reaches gradcam and guided_gradcam.
    nb::object layers = truthy(dashboard_layers) ? dashboard_layers : nb::none();
    nb::object model = get(self, KSTR("model"));

    // img_gen has no progress line and uses viz_class and regularize. It is not among
    // explain_torch's default keys, so it runs only when asked for.
    step.tile("img_gen", nullptr, "Image Generation",
              [&] { return image_generation(model, viz_class, regularize); });
    step.tile("lime", "building LIME...", "LIME", [&] {
        // LIME explains original_image, not the preprocessed tensor, with min_weight 0.0.
        return lime_image(model, original_image, target_class, "min_weight"_a = 0.0);
    });
    // vbp and gxi both call vanilla_backprop and differ only in grad_times_image.
    step.tile("vbp", "building vanilla backprop..", "Vanilla Backprop", [&] {
        return vanilla_backprop(model, prep_img, target_class, class_name,
                                "grad_times_image"_a = false);
    });
    step.tile("gxi", "building grad x..", "Grad X Image", [&] {
        return vanilla_backprop(model, prep_img, target_class, class_name,
                                "grad_times_image"_a = true);
    });
    step.tile("gbp", "building guided backprop..", "Guided Backprop", [&] {
        // smooth is _compute_xai_torch's own parameter, False unless a caller passes it.
        return guided_backprop(model, prep_img, target_class, class_name,
                               "map_type"_a = "default", "smooth_grad"_a = smooth);
    });
    step.previews("gcam", "building gradcam..", "gradcam", [&] {
        return gradcam(model, target_class, class_name, prep_img, original_image,
                       "layer_list"_a = layers, "map_type"_a = "heatmap");
    });
    step.previews("ggcam", "building guided gradcam..", "guided_gradcam", [&] {
        return guided_gradcam(model, target_class, class_name, prep_img,
                              "layer_list"_a = layers, "map_type"_a = "grayscale");
    });
    step.tile("inv_rep", "building inverted representation..", "Inverted Representation", [&] {
        // With mean or std None, None is passed on.
        nb::object inv_mean = each(mean, false);
        nb::object inv_std = each(std, true);
        // image_size is fixed at (224, 224) whatever the input's size, and no layer list is
        // passed.
        return inverted_representation(model, prep_img, inv_mean, inv_std,
                                       "image_size"_a = nb::make_tuple(224, 224),
                                       "layer_list"_a = nb::none());
    });
    step.tile("ig", "building integrated gradients..", "Integrated Gradients", [&] {
        // steps is fixed at 100.
        return integrated_gradients(model, target_class, class_name, prep_img, "steps"_a = 100);
    });
}

// ------------------------------------------------------------ runs

nb::object default_keys(std::initializer_list<const char *> keys) {
    // A fresh list on each call, so one run cannot change the defaults of the next.
    nb::list list;
    for (const char *key : keys)
        list.append(nb::str(key));
    return list;
}

// Shows the input image at `scale` with `pixels` (values 0..1) and the label
// "Label: <class name>" under it.
void show_input(nb::handle self, nb::handle scale, nb::handle pixels, nb::handle class_dict,
                nb::handle label_class) {
    nb::object image = get(self, KSTR("org_input_image"));
    // The same scale goes on all three axes before the data is sent.
    image = call_method(image, KSTR("scale"), scale, scale, scale);
    nb::getattr(image, KSTR("update"))("data"_a = pixels);
    // label_class None, with or without class_dict, reads "Label: Class None".
    nb::object label = class_name_or_fallback(class_dict, label_class);
    nb::object text = nb::str("Label: ") + label;
    update(call_method(get(self, KSTR("ktxt_org_label")), KSTR("text"), text));
}

// Runs in order: prepare and show the image, convert the model and list its Conv nodes, run the
// model and pick the target class. It then computes the algorithms, lays out the tiles and fills
// the top-k rows.
void explain_torch(nb::handle self, nb::handle img_data, nb::handle target_class_arg,
                   nb::handle label_class, nb::handle class_dict, nb::handle algorithms_arg,
                   nb::handle mean, nb::handle std, nb::handle opset_version) {
    nb::object preprocess_image = kestro::import_from("kestro.explain.torch", "preprocess_image");
    set_message(self, "Executing Torch model...");
    nb::object torch = import("torch");
    // Default keys when algorithms is None; img_gen and inv_rep run only on request.
    nb::object algorithms = algorithms_arg.is_none()
                                ? default_keys({"vbp", "gxi", "ig", "lime", "gbp", "gcam", "ggcam"})
                                : nb::borrow(algorithms_arg);
    nb::object model = get(self, KSTR("model"));
    // The preprocessed image is moved to the device of the model's first parameter.
    nb::object device =
        get(kestro::first_item(call_method(model, KSTR("parameters"))), KSTR("device"));

    nb::object np = G[KSTR("np")], pil = G[KSTR("Image")];
    nb::object original_image, width;
    // A str is opened as an image file; converting to RGB gives three channels for grayscale or
    // RGBA files too.
    if (PyUnicode_Check(img_data.ptr())) {
        original_image = call_method(call_method(pil, KSTR("open"), img_data), KSTR("convert"),
                                     nb::str("RGB"));
        width = get(original_image, KSTR("width"));
    } else if (nb::isinstance(img_data, get(np, KSTR("ndarray"))) ||
               nb::isinstance(img_data, get(torch, KSTR("Tensor")))) {
        // An ndarray is taken into torch and back out, so arrays and tensors share one path.
        nb::object tensor = nb::isinstance(img_data, get(np, KSTR("ndarray")))
                                ? call_method(torch, KSTR("from_numpy"), img_data)
                                : nb::borrow(img_data);
        nb::object array = call_method(call_method(call_method(tensor, KSTR("detach")),
                                                   KSTR("cpu")),
                                       KSTR("numpy"));
        // (C, H, W) becomes (H, W, C): a (3, 224, 224) array becomes a 224 by 224 image.
        array = call_method(array, KSTR("transpose"), nb::int_(1), nb::int_(2), nb::int_(0));
        array = call_method(array, KSTR("astype"), get(np, KSTR("uint8")));
        original_image = call_method(call_method(pil, KSTR("fromarray"), array), KSTR("convert"),
                                     nb::str("RGB"));
        // For a (C, H, W) input, item 2 of the shape is the width.
        width = item(get(img_data, KSTR("shape")), 2);
    } else if (nb::isinstance(img_data, get(pil, KSTR("Image")))) {
        original_image = nb::borrow(img_data);
        width = get(original_image, KSTR("width"));
    } else {
        PyErr_Format(PyExc_TypeError,
                     "img_data must be a path to an image file, a numpy array, a torch tensor "
                     "or a PIL image, not %.200s",
                     Py_TYPE(img_data.ptr())->tp_name);
        throw nb::python_error();
    }

    // resize_im=False keeps the image's own size; the result goes to the model's device.
    nb::object prep_img = nb::getattr(preprocess_image(original_image, mean, std,
                                                       "resize_im"_a = false),
                                      KSTR("to"))(device);
    // Example: scale_factor 60 and width 300 give 0.2.
    nb::object scale = get(self, KSTR("scale_factor")) / width;
    // The 0..255 pixels become floats in 0..1.
    nb::object pixels = np.attr("array")(original_image) / nb::int_(255);
    show_input(self, scale, pixels, class_dict, label_class);

    // The layer list is read from the converted model before the send that
    // clears it from the message.
    nb::object kmodel = get(self, KSTR("kmodel"));
    // The model is converted into the view with prep_img as its example input, at opset_version
    // (12 by default).
    nb::getattr(kmodel, KSTR("torch"))(model, prep_img, "opset_version"_a = opset_version,
                                        "name"_a = nb::none());
    nb::getattr(self, KSTR("_populate_xai_layer_list"))(
        "predicate"_a = nb::handle(torch_node_filter));
    // The model view is moved to (0, 4, 0) and sent.
    update(position(kmodel, nb::int_(0), nb::int_(4), nb::int_(0)));

    nb::object outputs = model(prep_img);
    nb::object target_class = nb::borrow(target_class_arg);
    if (target_class.is_none())
        target_class = call_method(call_method(torch, KSTR("argmax"), outputs), KSTR("item"));
    // With class_dict None, the name is the index as text, e.g. "207". A class_dict without that
    // key raises here.
    nb::object class_name = class_dict.is_none() ? nb::object(nb::str(target_class))
                                                 : item(class_dict, target_class);
    set_message(self, "Computing XAI algorithms...");
    // viz_class is the target class; regularize and smooth keep their defaults.
    nb::getattr(self, KSTR("_compute_xai_torch"))(prep_img, algorithms, target_class, class_name,
                                                   original_image, mean, std,
                                                   "viz_class"_a = target_class);
    call_method(self, KSTR("_layout_xai"));
    // _topk works on a numpy array, so the outputs are brought to the CPU and detached first.
    nb::object cpu_outputs = call_method(
        call_method(call_method(outputs, KSTR("cpu")), KSTR("detach")), KSTR("numpy"));
    call_method(self, KSTR("_topk"), cpu_outputs, class_dict, label_class);
    kestro::print(nb::str("done"));
    set_message(self, "XAI done!");
}

// A single (H, W, C) image gets a leading batch axis: (224, 224, 3) becomes (1, 224, 224, 3).
// Other ranks pass unchanged.
nb::object with_batch_axis(nb::handle array) {
    nb::object a = nb::borrow(array);
    if (compare(get(a, KSTR("ndim")), nb::int_(3), Py_EQ))
        a = G[KSTR("np")].attr("expand_dims")(a, 0);
    return a;
}

void explain_keras(nb::handle self, nb::handle img_data_arg, nb::handle target_class_arg,
                   nb::handle label_class, nb::handle class_dict, nb::handle algorithms_arg,
                   nb::handle loss_fn, nb::handle postprocess_fn) {
    nb::object load_image = kestro::import_from("kestro.explain.keras", "load_image");
    set_message(self, "Executing Keras model...");
    // Default keys when algorithms is None.
    nb::object algorithms =
        algorithms_arg.is_none()
            ? default_keys({"vbp", "ig", "lime", "sg", "gxi", "os", "gb", "gcam", "ggcam"})
            : nb::borrow(algorithms_arg);

    nb::object np = G[KSTR("np")], pil = G[KSTR("Image")];
    nb::object img_data = nb::borrow(img_data_arg);
    nb::object original_image, prep_img;
    if (PyUnicode_Check(img_data.ptr())) {
        nb::object rgb_image = call_method(call_method(pil, KSTR("open"), img_data),
                                           KSTR("convert"), nb::str("RGB"));
        // original_image keeps the file's own size plus a batch axis; prep_img is loaded at 224 by
        // 224.
        original_image = np.attr("expand_dims")(np.attr("array")(rgb_image), 0);
        prep_img = with_batch_axis(load_image(img_data, "size"_a = nb::make_tuple(224, 224)));
    } else {
        if (!nb::isinstance(img_data, get(np, KSTR("ndarray"))))
            img_data = call_method(img_data, KSTR("numpy"));
        img_data = with_batch_axis(img_data);
        // The array is read as values in 0..1: prep_img is the array times 255, and original_image
        // is the same cast to uint8.
        prep_img = img_data * nb::int_(255);
        original_image = call_method(img_data * nb::int_(255), KSTR("astype"),
                                     get(np, KSTR("uint8")));
    }
    nb::object shape = get(prep_img, KSTR("shape"));
    // The shape is (N, H, W, C), so item 1 is the height; with 224, the scale is 60 / 224, about
    // 0.268.
    nb::object scale = get(self, KSTR("scale_factor")) / item(shape, 1);
    nb::object pixels = np.attr("array")(item(original_image, 0)) / nb::int_(255);
    show_input(self, scale, pixels, class_dict, label_class);

    nb::object kmodel = get(self, KSTR("kmodel"));
    call_method(kmodel, KSTR("visualize_inputs"), nb::handle(Py_False));
    nb::object tf = import("tensorflow");
    // The batch size is left open as None; the spec is named "input".
    nb::object signature = nb::make_tuple(nb::none(), item(shape, 1), item(shape, 2),
                                          item(shape, 3));
    nb::list spec;
    spec.append(nb::getattr(tf, KSTR("TensorSpec"))(signature, get(tf, KSTR("float32")),
                                                    "name"_a = "input"));
    // No output path is given; the Conv nodes are listed right after the conversion.
    nb::getattr(kmodel, KSTR("keras"))(get(self, KSTR("model")), spec,
                                        "output_path"_a = nb::none());
    nb::getattr(self, KSTR("_populate_xai_layer_list"))(
        "predicate"_a = nb::handle(keras_node_filter));
    // prep_img is sent as the model view's input.
    update(call_method(kmodel, KSTR("inputs"), prep_img));

    nb::object outputs = call_method(get(self, KSTR("model")), KSTR("predict"), prep_img);
    nb::object target_class = nb::borrow(target_class_arg);
    // np.argmax flattens, so for a (1, classes) output it gives the class index.
    if (target_class.is_none())
        target_class = np.attr("argmax")(outputs);
    set_message(self, "Computing XAI algorithms...");
    // layer_list None makes _compute_xai_keras use the list just populated.
    nb::getattr(self, KSTR("_compute_xai_keras"))(prep_img, algorithms, target_class,
                                                   "layer_list"_a = nb::none(),
                                                   "loss_fn"_a = loss_fn,
                                                   "postprocess_fn"_a = postprocess_fn);
    call_method(self, KSTR("_layout_xai"));
    // Top predictions are filled only for ndarray outputs; otherwise the rows keep what they
    // showed before.
    if (nb::isinstance(outputs, get(np, KSTR("ndarray"))))
        call_method(self, KSTR("_topk"), outputs, class_dict, label_class);
    set_message(self, "XAI done!");
}

// ------------------------------------------------------------ notification strip

void set_notification_message(nb::handle self, nb::handle message) {
    // message must be a str and is checked before the strip is made.
    kestro::check_str_arg(message, "message");
    // The strip is made only when it is missing, so repeated messages reuse one text object.
    call_method(self, KSTR("_make_notification_panel"));
    nb::object text = get(self, KSTR("ktxt_notification"));
    update(call_method(text, KSTR("text"), message));
}

// The strip is made first, so the form always has a panel to load into.
void load_into_strip(nb::handle self, const char *form) {
    call_method(self, KSTR("_make_notification_panel"));
    nb::getattr(ctx(self), KSTR("load"))(form, get(self, KSTR("notification_panel")),
                                          "parse_api_tags"_a = false,
                                          "resolve_absolute_path"_a = false);
}

void start_border_animation(nb::handle self) {
    load_into_strip(self, "forms/components/panel/animate_border.kst");
}

void stop_border_animation(nb::handle self) {
    load_into_strip(self, "forms/components/panel/stop_animate_border.kst");
}

void delete_notification_panel(nb::handle self) {
    // The text goes before the panel. A missing one is skipped, so a partial or absent strip is
    // handled. delattr lets has_attr see each one gone.
    for (nb::handle name : {KSTR("ktxt_notification"), KSTR("notification_panel")}) {
        nb::object obj = kestro::attr_if_present(self, name);
        if (!obj.is_valid())
            continue;
        call_method(obj, KSTR("delete"));
        nb::delattr(self, name);
    }
}

void make_notification_panel(nb::handle self) {
    // When both parts exist nothing is made. When one is missing, the other is deleted and both
    // are rebuilt.
    if (has_attr(self, KSTR("ktxt_notification")) && has_attr(self, KSTR("notification_panel")))
        return;
    call_method(self, KSTR("_delete_notification_panel"));
    nb::object kctx = ctx(self);
    // Unlike the frame panels, size and screen position go by keyword.
    nb::object panel = nb::getattr(kctx, KSTR("panel"))(
        "notification_panel", "width"_a = 0.265, "height"_a = 0.0347, "screen_x"_a = 0.4,
        "screen_y"_a = 0.95, "has_border"_a = false, "navigation"_a = "");
    panel = call_method(panel, KSTR("set_background_color"), nb::make_tuple(0.04, 0.04, 0.06));
    panel = call_method(panel, KSTR("set_background_alpha"), py_float(0.5));
    panel = call_method(panel, KSTR("border"), nb::int_(2));
    panel = call_method(panel, KSTR("set_border_color"), nb::make_tuple(0.01, 0.01, 0.02));
    nb::setattr(self, KSTR("notification_panel"), panel);
    update(panel);

    nb::object text = call_method(kctx, KSTR("text"), nb::str("Loading..."));
    text = call_method(text, KSTR("align"), nb::str("center"));
    text = call_method(text, KSTR("font"), nb::str("roboto-mono"));
    text = call_method(text, KSTR("font_size"), nb::int_(2));
    text = call_method(text, KSTR("color"), nb::make_tuple(0.7, 0.7, 0.8));
    nb::setattr(self, KSTR("ktxt_notification"), text);
    // The text goes into the panel and is sent after it.
    update(call_method(text, KSTR("send_to"), panel));
}

// ------------------------------------------------------------ layer list

void populate_xai_layer_list(nb::handle self, nb::handle predicate) {
    // onnx is imported only when this method runs, so loading the module needs no onnx.
    nb::object onnx = import("onnx");
    // A file path is used when it is set and not empty; otherwise the serialized bytes are parsed.
    nb::object sub = kestro::sub_msg(get(self, KSTR("kmodel")), KSTR("onnx"));
    nb::object path = get(sub, KSTR("onnx_filepath"));
    nb::object model = truthy(path) ? call_method(onnx, KSTR("load"), path)
                                    : call_method(onnx, KSTR("load_from_string"),
                                                  get(sub, KSTR("onnx_bytes")));
    nb::list names;
    // layer_list is replaced with the new list before filling, so a predicate that raises leaves
    // it partly filled.
    nb::setattr(self, KSTR("layer_list"), names);
    // Nodes come in graph order, which is the order per_layer pairs names with maps.
    for (nb::handle node : get(get(model, KSTR("graph")), KSTR("node")))
        if (truthy(nb::borrow(predicate)(node)))
            names.append(get(node, KSTR("name")));
}

}  // namespace

// The filters are made before the class, since _populate_xai_layer_list takes the every-node
// filter as its default.
KESTRO_MODULE(explain_dashboard, m) {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("Image") = nb::module_::import_("PIL.Image");
    m.attr("kst") = nb::module_::import_("kestro.context");
    G.bind(m);

    every_node_filter = make_filter(m, "every_node", &every_node, "Accept every graph node.");
    torch_node_filter = make_filter(m, "torch_conv_node", &torch_conv_node,
                                    "Accept a Conv node whose name contains \"Conv\".");
    keras_node_filter =
        make_filter(m, "keras_conv_node", &keras_conv_node, "Accept every Conv node.");

    kestro::ClassBuilder c(m, "ExplainDashboard");
    c.set("__doc__",
          nb::str("Explainability dashboard: shows a model, its input, its top predictions "
                  "and a grid of explanation images in the engine."));
    // Both arguments accept None; kcontext None launches a new context.
    c.def("__init__", &init, "model"_a.none(), "kcontext"_a.none(),
          "Lay out the dashboard's frame on the context (a new launched one when None).");
    c.def("set_model", &set_model, "model"_a.none(), "Replace the model the next run explains.");
    c.def("set_algorithms", &set_algorithms, "algorithms"_a.none(),
          "Store a list of algorithm keys.");
    c.def("normalize", &normalize, "x"_a.none(),
          "Rescale an array to 0..1 by (x - min) / (max - min) over all elements.");
    // k defaults to 5, the five prediction rows.
    c.def("_set_topk", &set_topk, "k"_a.none() = 5,
          "Make and send `k` empty rows of top predictions.");
    c.def("softmax", &softmax, "x"_a.none(), "Probabilities from scores, classes along axis 1.");
    c.def("_topk", &topk, "outputs"_a.none(), "class_dict"_a.none(), "label_class"_a.none(),
          "Fill and send the top-prediction rows from the model's outputs.");
    // text defaults to empty and scale to 0.11 when not given.
    c.def("_build_block", &build_block, "propname"_a.none(), "image"_a.none(),
          "text"_a.none() = "", "scale"_a.none() = 0.11,
          "Create the result tile `propname`, or refresh its data and caption.");
    c.def("_compute_xai_keras", &compute_xai_keras, "prep_img"_a.none(), "algorithms"_a.none(),
          "target_class"_a.none(), "layer_list"_a.none() = nb::none(),
          "loss_fn"_a.none() = nb::none(), "postprocess_fn"_a.none() = nb::none(),
          "Run the requested Keras algorithms into tiles and in-graph previews.");
    c.def("_compute_xai_torch", &compute_xai_torch, "prep_img"_a.none(), "algorithms"_a.none(),
          "target_class"_a.none() = nb::none(), "class_name"_a.none() = nb::none(),
          "original_image"_a.none() = nb::none(), "mean"_a.none() = nb::none(),
          "std"_a.none() = nb::none(), "viz_class"_a.none() = nb::none(),
          "regularize"_a.none() = true, "smooth"_a.none() = false,
          "Run the requested PyTorch algorithms into tiles and in-graph previews.");
    c.def("_layout_xai", &layout_xai, "Place and send every tile, two to a row.");
    // opset_version defaults to 12, the exporter whose Conv names torch_conv_node matches.
    c.def("explain_torch", &explain_torch, "img_data"_a.none(),
          "target_class"_a.none() = nb::none(), "label_class"_a.none() = nb::none(),
          "class_dict"_a.none() = nb::none(), "algorithms"_a.none() = nb::none(),
          "mean"_a.none() = nb::none(), "std"_a.none() = nb::none(),
          "opset_version"_a.none() = 12, "Explain one image for a PyTorch classifier.");
    c.def("explain_keras", &explain_keras, "img_data"_a.none(),
          "target_class"_a.none() = nb::none(), "label_class"_a.none() = nb::none(),
          "class_dict"_a.none() = nb::none(), "algorithms"_a.none() = nb::none(),
          "loss_fn"_a.none() = nb::none(), "postprocess_fn"_a.none() = nb::none(),
          "Explain one image for a Keras classifier.");
    c.def("_set_notification_message", &set_notification_message, "message"_a.none(),
          "Show `message` in the notification strip, making the strip when missing.");
    c.def("_start_notification_border_animation", &start_border_animation,
          "Have the engine animate the notification strip's border.");
    c.def("_stop_notification_border_animation", &stop_border_animation,
          "Have the engine stop animating the notification strip's border.");
    c.def("_delete_notification_panel", &delete_notification_panel,
          "Remove the notification strip's text and panel from the engine.");
    c.def("_make_notification_panel", &make_notification_panel,
          "Make and send the notification strip unless it is complete.");
    // The default is the filter object made above, so it must exist before this line runs.
    c.def("_populate_xai_layer_list", &populate_xai_layer_list,
          "predicate"_a.none() = nb::handle(every_node_filter),
          "List the names of the converted model's nodes that `predicate` accepts.");
    c.finish();
}
