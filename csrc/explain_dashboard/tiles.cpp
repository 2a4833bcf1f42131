// What a run shows: the rows of top predictions, and the result tiles laid
// out two to a row in the explanation panel.

#include "dashboard.h"
#include "kestro/with.h"

namespace kestro::explain_dashboard {

using namespace nb::literals;

// ------------------------------------------------------------ predictions

void set_topk(nb::handle self, nb::handle k) {
    // The list is stored on topk_list before it is filled, and rows are appended to that same
    // object. So topk_list ends up holding k (probability, class) text pairs, both texts empty and
    // green.
    nb::list rows;
    nb::setattr(self, KSTR("topk_list"), rows);
    nb::object pos_y_txt = nb::int_(2), pos_y_class = nb::int_(2);
    nb::object step = py_float(1.2);
    nb::object green = nb::make_tuple(0, 1, 0);
    nb::object topk_panel = nb::getattr(self, KSTR("topk_panel"));
    // The loop counts k rows starting at y = 2, each 1.2 lower: k = 3 gives rows at 2, 0.8 and
    // -0.4. The probability text sits at x = -3 and the class text at x = -1.
    for (nb::handle i : builtin("range")(k)) {
        (void) i;
        nb::object prob = styled_text(self, nb::str(""), "roboto-mono", py_float(0.3), green);
        prob = position(prob, nb::int_(-3), pos_y_txt, nb::int_(0));
        nb::object cls = styled_text(self, nb::str(""), "roboto-mono", py_float(0.3), green);
        cls = position(cls, nb::int_(-1), pos_y_class, nb::int_(0));
        pos_y_class = pos_y_class - step;
        pos_y_txt = pos_y_txt - step;
        call_method(topk_panel, KSTR("add_kobj"), prob);
        call_method(topk_panel, KSTR("add_kobj"), cls);
        update(prob);
        update(cls);
        rows.append(nb::make_tuple(prob, cls));
    }
}

// Each row's exponentials are taken after subtracting the row's maximum, so
// large scores give the same probabilities instead of overflowing.
nb::object softmax(nb::handle, nb::handle x) {
    nb::object np = G[KSTR("np")];
    // keepdims keeps the row maximum and the sum at shape (rows, 1), so they broadcast against
    // each (rows, classes) row.
    nb::object shifted = x - np.attr("max")(x, "axis"_a = 1, "keepdims"_a = true);
    nb::object e = np.attr("exp")(shifted);
    return e / np.attr("sum")(e, "axis"_a = 1, "keepdims"_a = true);
}

namespace {

// Both texts of a row get `color` and are sent with their new text.
void fill_row(nb::handle prob_txt, nb::handle class_txt, nb::handle prob,
              nb::handle class_name, nb::handle color) {
    call_method(prob_txt, KSTR("color"), color);
    call_method(class_txt, KSTR("color"), color);
    update(call_method(prob_txt, KSTR("text"), nb::str(prob)));
    update(call_method(class_txt, KSTR("text"), class_name));
}

}  // namespace

// Only the first row of outputs is ranked. If that row already sums to about 1, it is used as
// probabilities as it is; otherwise it goes through self's softmax.
void topk(nb::handle self, nb::handle outputs, nb::handle class_dict, nb::handle label_class) {
    nb::object np = G[KSTR("np")];
    nb::object sums = np.attr("sum")(outputs, "axis"_a = 1);
    nb::object probs = truthy(np.attr("isclose")(item(sums, 0), 1))
                           ? nb::borrow(outputs)
                           : call_method(self, KSTR("softmax"), outputs);
    nb::object first = item(probs, 0);
    // argsort sorts ascending, and the [::-1] slice reverses it, so the most probable class index
    // comes first.
    nb::object ranking =
        item(np.attr("argsort")(first), nb::slice(nb::none(), nb::none(), nb::int_(-1)));
    nb::object rows = nb::getattr(self, KSTR("topk_list"));
    Py_ssize_t n = nb::len(rows);
    // The slice takes at most as many indices as there are rows. With fewer classes than rows, the
    // slice is shorter, and the remaining rows are emptied below.
    nb::object ranked = item(ranking, nb::slice(nb::none(), nb::int_(n), nb::int_(1)));
    Py_ssize_t filled = nb::len(ranked);
    nb::object label_color = nb::make_tuple(0.8, 0.1, 0.3);
    nb::object other_color = nb::make_tuple(0, 0.8, 0.2);
    Py_ssize_t k = -1;
    for (nb::handle row : rows) {
        ++k;
        nb::object prob_txt = item(row, 0), class_txt = item(row, 1);
        if (k >= filled) {
            // More rows than classes: the row is emptied.
            update(call_method(prob_txt, KSTR("text"), nb::str("")));
            update(call_method(class_txt, KSTR("text"), nb::str("")));
            continue;
        }
        nb::object idx = item(ranked, k);
        nb::object class_name = class_name_or_fallback(class_dict, idx);
        // The probability shown is the first row's value at that class, rounded to 3 decimals.
        nb::object prob = np.attr("round")(item(first, idx), 3);
        // The labelled class is drawn in (0.8, 0.1, 0.3) and every other row in (0, 0.8, 0.2). A
        // None label_class colours no row as the label.
        bool is_label = !label_class.is_none() && compare(idx, label_class, Py_EQ);
        fill_row(prob_txt, class_txt, prob, class_name, is_label ? label_color : other_color);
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
        with_context(np.attr("errstate")("invalid"_a = "ignore"), [&] {
            nb::object shifted = x - lo;
            nb::object range = hi - lo;
            // Dividing by ones_like(range) leaves the values unchanged but gives the result the
            // dtype the ordinary division would have, before zeros_like blanks it.
            zeros = np.attr("zeros_like")(shifted / np.attr("ones_like")(range));
        });
        return zeros;
    }
    nb::object shifted = x - lo;
    nb::object range = hi - lo;
    return shifted / range;
}

namespace {

// The caption under a tile.
nb::object tile_caption(nb::handle kctx, nb::handle text) {
    // Captions are grey (0.7, 0.7, 0.75), smaller than the prediction texts, and wrapped at 50
    // characters per line.
    nb::object txt = call_method(kctx, KSTR("text"), text);
    txt = call_method(txt, KSTR("font"), nb::str("roboto-mono"));
    txt = call_method(txt, KSTR("font_size"), py_float(0.25));
    txt = call_method(txt, KSTR("billboard"), nb::handle(Py_True));
    txt = call_method(txt, KSTR("color"), nb::make_tuple(0.7, 0.7, 0.75));
    return call_method(txt, KSTR("chars_per_line"), nb::int_(50));
}

}  // namespace

// A tile that already exists as attribute propname only gets its image data and caption text
// replaced, so it is neither added to the panel again nor re-entered in images. A new tile is
// scaled uniformly and parked at (8, -6, 0) until layout_xai places it. It is stored as propname,
// with its caption as propname + "_txt". The images mapping, which layout_xai walks, maps the
// caption to the image.
void build_block(nb::handle self, nb::handle propname, nb::handle image, nb::handle text,
                 nb::handle scale) {
    nb::object existing = attr_if_present(self, propname);
    if (existing.is_valid()) {
        call_method(existing, KSTR("data"), image);
        nb::object caption = nb::getattr(self, propname + nb::str("_txt"));
        call_method(caption, KSTR("text"), text);
        return;
    }
    nb::object kctx = ctx(self);
    nb::object img = call_method(kctx, KSTR("image"), image);
    img = call_method(img, KSTR("scale"), scale, scale, scale);
    img = position(img, nb::int_(8), nb::int_(-6), nb::int_(0));
    nb::object txt = tile_caption(kctx, text);
    nb::setattr(self, propname, img);
    nb::setattr(self, propname + nb::str("_txt"), txt);
    nb::object explain_panel = nb::getattr(self, KSTR("explain_panel"));
    call_method(explain_panel, KSTR("add_kobj"), txt);
    call_method(explain_panel, KSTR("add_kobj"), img);
    nb::object images = nb::getattr(self, KSTR("images"));
    if (PyObject_SetItem(images.ptr(), txt.ptr(), img.ptr()) < 0)
        throw nb::python_error();
}

void layout_xai(nb::handle self) {
    // The starting values sit one row above the first row, because every even-indexed pair first
    // steps down 3.5. The first row therefore lands at y 2.3 for text and -0.8 for the image, the
    // second at -1.2 and -4.3.
    double y_txt = 5.8, y_img = 2.7, x_txt = 0, x_img = 0;
    Py_ssize_t i = 0;
    for (nb::handle pair : call_method(nb::getattr(self, KSTR("images")), KSTR("items"))) {
        // Even indices start a new row in the left column, with text at x -2.8 and the image at
        // -3.0. Odd indices fill the right column at x 4.0 on the same row.
        if (i++ % 2 == 1) {
            x_txt = 4.0;
            x_img = 4.0;
        } else {
            x_txt = -2.8;
            x_img = -3.0;
            y_txt -= 3.5;
            y_img -= 3.5;
        }
        // Each item of images is (caption, image), so the caption gets the text position and the
        // image the image position.
        update(position(item(pair, 0), py_float(x_txt), py_float(y_txt), nb::int_(0)));
        update(position(item(pair, 1), py_float(x_img), py_float(y_img), nb::int_(0)));
    }
}

}  // namespace kestro::explain_dashboard
