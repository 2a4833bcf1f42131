// kestro.predict_dashboard: the prediction dashboard.
//
// `Predict_Dashboard` shows inference, training and validation runs of a
// Keras or PyTorch image classifier in the engine. It is given the
// classifier, a context (whose factories make the panels, texts and images)
// and a `Model` scene object (the engine's model view). The inference
// methods fill one input/output row: a container panel over the left third
// of the window holds a row panel with a bar across its top, an input panel
// (the sample's image) and an output panel (the five best classes and the
// target). The training methods re-send the model view and print progress.
//
// `Metric`, the base class, makes the ten texts and the image of one row.
//
// Both are ordinary Python classes built with type(). Every name the module
// binds at load (`os`, `np`, `time`, the two classes) is looked up in the
// module when a method runs, so tests and scripts can replace it there. The
// frameworks are imported by the methods that need them: PyTorch by the
// PyTorch methods, TensorFlow by the Keras methods, so loading the module
// needs neither.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/setters.h"
#include "kestro/with.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::compare;
using kestro::unpack;
using kestro::py_float;
using kestro::steal_or_throw;
using kestro::truthy;

namespace {

kestro::Globals G;

// ---------------------------------------------------------------------------
// Small Python operations.

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

nb::object py_int(Py_ssize_t v) { return steal_or_throw(PyLong_FromSsize_t(v)); }

using kestro::item;

// obj[[index]]: one sample of an array or tensor, kept as a batch of one.
nb::object one_sample(nb::handle obj, nb::handle index) {
    nb::list key;
    key.append(index);
    return item(obj, key);
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0)
        throw nb::python_error();
    return n;
}

// An integer argument as the interpreter's range() takes it.
Py_ssize_t as_count(nb::handle value) {
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    Py_ssize_t n = PyNumber_AsSsize_t(index.ptr(), PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred())
        throw nb::python_error();
    return n;
}

nb::object true_divide(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}

nb::object str_of(nb::handle value) { return steal_or_throw(PyObject_Str(value.ptr())); }

nb::object concat(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}

nb::object rgb(double r, double g, double b) {
    return nb::make_tuple(py_float(r), py_float(g), py_float(b));
}

nb::object rgb255(int r, int g, int b) { return rgb(r / 255.0, g / 255.0, b / 255.0); }

nb::object np() { return G[KSTR("np")]; }

nb::object context(nb::handle self) { return nb::getattr(self, KSTR("kcontext")); }

// self.<name>[0]: the object of row 0 kept in one of the per-row lists.
nb::object row0(nb::handle self, nb::handle list_name) {
    return item(nb::getattr(self, list_name), 0);
}

// ---------------------------------------------------------------------------
// Metric: the objects of one row.

void metric_init(nb::handle self) {
    // Written through os.environ, which also updates the process environment, so TensorFlow
    // imported later by the Keras methods in this process can see the variable.
    nb::object environ = nb::getattr(G[KSTR("os")], KSTR("environ"));
    if (PyObject_SetItem(environ.ptr(), KSTR("TF_KERAS").ptr(), nb::str("1").ptr()) < 0)
        throw nb::python_error();
    // super(Metric, self).__init__() with Metric read from the module at call time, so
    // initialisation continues along the instance's method resolution order past Metric.
    nb::object super = nb::module_::import_("builtins").attr("super");
    call_method(super(G[KSTR("Metric")], self), KSTR("__init__"));
}

// One of the eight texts of the output panel, made from the empty string.
nb::object output_text(nb::handle ctx, double x, double y, double z, const char *font,
                       nb::handle colour) {
    // Each setter is called on what the previous one returned, so the chain works whether the
    // engine's setters return the same text or a new one; the last result is what the row keeps.
    nb::object t = call_method(ctx, KSTR("text"), nb::str(""));
    t = call_method(t, KSTR("position"), py_float(x), py_float(y), py_float(z));
    t = call_method(t, KSTR("font"), nb::str(font));
    t = call_method(t, KSTR("font_size"), py_float(0.18));
    return call_method(t, KSTR("color"), colour);
}

nb::object metric_initialization(nb::handle self) {
    // Channel values on the 0..255 scale: the best line is a yellow-green, the other lines a
    // grey-brown, and the titles and the file path darker greys.
    nb::object top_clr = rgb255(150, 180, 60), other_clr = rgb255(120, 110, 100),
               target_clr = rgb255(130, 130, 80), title_clr = rgb255(90, 90, 100),
               filepath_clr = rgb255(50, 50, 60);
    nb::object ctx = context(self);

    // The five ranking lines share x=-3.5 and step down from y=1.5 to -0.5 by 0.5; the two titles
    // sit above at y=2 and the target column at x=2. All are at depth 4, in front of the output
    // panel's camera at z=8.1.
    nb::object ktxt_1 = output_text(ctx, -3.5, 1.5, 4, "roboto-mono-bold", top_clr);
    nb::object ktxt_2 = output_text(ctx, -3.5, 1.0, 4, "roboto-mono", other_clr);
    nb::object ktxt_3 = output_text(ctx, -3.5, 0.5, 4, "roboto-mono", other_clr);
    nb::object ktxt_4 = output_text(ctx, -3.5, 0.0, 4, "roboto-mono", other_clr);
    nb::object ktxt_5 = output_text(ctx, -3.5, -0.5, 4, "roboto-mono", other_clr);
    nb::object ktxt_target = output_text(ctx, 2, 1.5, 4, "roboto-mono-bold", target_clr);
    nb::object ktxt_prediction = output_text(ctx, -3.5, 2, 4, "roboto-mono-bold", title_clr);
    nb::object ktxt_output = output_text(ctx, 2, 2, 4, "roboto-mono-bold", title_clr);

    // The two bar texts are made with no initial string, and unlike the output texts they are
    // placed at depth 9, one at the bar's left (x=-7.5) and one at its right (x=7.5,
    // right-aligned).
    nb::object time_ktxt = call_method(ctx, KSTR("text"));
    time_ktxt = call_method(time_ktxt, KSTR("position"), py_float(-7.5), py_float(0), py_float(9));
    time_ktxt = call_method(time_ktxt, KSTR("font"), nb::str("roboto-mono"));
    time_ktxt = call_method(time_ktxt, KSTR("font_size"), py_float(0.18));
    nb::object gradient = nb::make_tuple(rgb255(140, 140, 144), rgb255(180, 180, 190),
                                         rgb255(180, 180, 190));
    time_ktxt = nb::getattr(time_ktxt, KSTR("gradient"))("color_list"_a = gradient);
    // The prefix stays in front of whatever show_texts later writes, which is "#" and the sample
    // index; precision 5 is passed to the engine as given.
    time_ktxt = call_method(time_ktxt, KSTR("prefix"), nb::str("Debugging Model Input"));
    time_ktxt = call_method(time_ktxt, KSTR("postfix"), nb::str(""));
    time_ktxt = call_method(time_ktxt, KSTR("precision"), nb::int_(5));

    nb::object ktxt_input = call_method(ctx, KSTR("text"));
    ktxt_input = call_method(ktxt_input, KSTR("position"), py_float(7.5), py_float(0), py_float(9));
    ktxt_input = call_method(ktxt_input, KSTR("align"), nb::str("right"));
    ktxt_input = call_method(ktxt_input, KSTR("font"), nb::str("roboto-mono"));
    ktxt_input = call_method(ktxt_input, KSTR("font_size"), py_float(0.18));
    ktxt_input = call_method(ktxt_input, KSTR("color"), filepath_clr);
    ktxt_input = call_method(ktxt_input, KSTR("prefix"), nb::str("#"));

    // The image starts without data; show_image later sets its scale, position and pixels on row
    // 0.
    nb::object kimg = call_method(ctx, KSTR("image"));

    // PyTuple_SET_ITEM steals the reference released from each nb::object, so the tuple becomes
    // the sole owner. The order is what generate_io_panels unpacks by position: 0..7 the output
    // texts, 8 the time text, 9 the image, 10 the input text. Reordering the array means changing
    // those indices too.
    nb::object row = steal_or_throw(PyTuple_New(11));
    nb::object order[] = {ktxt_1,          ktxt_2,      ktxt_3,    ktxt_4,
                          ktxt_5,          ktxt_target, ktxt_prediction,
                          ktxt_output,     time_ktxt,   kimg,      ktxt_input};
    for (int i = 0; i < 11; ++i)
        PyTuple_SET_ITEM(row.ptr(), i, order[i].release().ptr());
    return row;
}

// ---------------------------------------------------------------------------
// Panels.

// The per-row lists, in the order they are (re)made; all_ktxt_input exists
// only once a row has been generated.
const char *const kRowLists[] = {
    "all_panel_io",     "all_panel_bar", "all_panel_input", "all_panel_output",
    "all_ktxt_1",       "all_ktxt_2",    "all_ktxt_3",      "all_ktxt_4",
    "all_ktxt_5",       "all_ktxt_target", "all_ktxt_prediction", "all_ktxt_output",
    "all_ktxt_input",   "all_images",    "all_time_ktxt"};

// Plain lists take the direct C path; any other object a script stored in the attribute must have
// its own append method.
void append_to(nb::handle self, const char *list_name, nb::handle value) {
    nb::object list = nb::getattr(self, list_name);
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    } else {
        call_method(list, KSTR("append"), value);
    }
}

// The three attributes are set before _initialize runs, because it reads kcontext to make the
// container; calling _initialize through the instance lets a subclass override it.
void dashboard_init(nb::handle self, nb::handle model, nb::handle kcontext, nb::handle kmodel) {
    nb::setattr(self, KSTR("model"), model);
    nb::setattr(self, KSTR("kcontext"), kcontext);
    nb::setattr(self, KSTR("kmodel"), kmodel);
    call_method(self, KSTR("_initialize"));
}

// all_ktxt_input is skipped, so before the first row is made the attribute does not exist, and
// after a reset it still holds the last row's text until _generate_io_panels replaces all fifteen
// lists.
void initialize(nb::handle self) {
    for (const char *name : kRowLists)
        if (std::string(name) != "all_ktxt_input")
            nb::setattr(self, name, nb::list());
    // A container from an earlier call is deleted before its replacement is made, so it is not
    // left behind in the engine.
    nb::object old = kestro::attr_or_none(self, KSTR("super_panel"));
    if (!old.is_none())
        call_method(old, KSTR("delete"));
    // The first positional argument is the panel's name; the container has no border and its
    // background is removed right after.
    nb::object container = nb::getattr(context(self), KSTR("panel"))(
        "super_panel", "width"_a = 0.33, "height"_a = 1.0, "screen_x"_a = 0.0,
        "screen_y"_a = 0, "has_border"_a = false);
    nb::setattr(self, KSTR("super_panel"), container);
    call_method(container, KSTR("remove_background"));
    // Reset so the next inference call builds a fresh row inside the new container instead of
    // writing to panels of the old one.
    nb::setattr(self, KSTR("panels_were_created"), nb::bool_(false));
}

void delete_io_panels(nb::handle self) {
    nb::object old = kestro::attr_or_none(self, KSTR("super_panel"));
    if (!old.is_none())
        call_method(old, KSTR("delete"));
    // _initialize also resets panels_were_created, so the following inference call makes the row
    // again.
    call_method(self, KSTR("_initialize"));
}

nb::object panel_initialization(nb::handle self) {
    nb::object panel = nb::getattr(context(self), KSTR("panel"));
    nb::str empty("");

    // Sizes are fractions: the bar is the top 17.5% (screen_y 0.825 up to 1.0), while input and
    // output are 0.825 high and split the width 0.45 + 0.55, the output starting at x=0.45 where
    // the input ends.
    nb::object bar = panel("bar", "width"_a = 1.0, "height"_a = 0.175, "screen_x"_a = 0.0,
                           "screen_y"_a = 0.825, "navigation"_a = empty);
    bar = nb::getattr(bar, KSTR("set_background_color"))("rgb"_a = rgb(0.07, 0.07, 0.1));
    bar = call_method(bar, KSTR("set_border_alpha"), py_float(0.1));
    bar = call_method(bar, KSTR("border"), nb::int_(0));

    nb::object input = panel("input", "width"_a = 0.45, "height"_a = 0.825, "screen_x"_a = 0.0,
                             "navigation"_a = empty);
    input = nb::getattr(input, KSTR("set_background_color"))("rgb"_a = rgb(0.02, 0.02, 0.03));
    input = call_method(input, KSTR("set_border_alpha"), py_float(0.2));
    input = call_method(input, KSTR("border"), nb::int_(0));

    nb::object output = panel("output", "width"_a = 0.55, "height"_a = 0.825, "screen_x"_a = 0.45,
                              "navigation"_a = empty);
    output = nb::getattr(output, KSTR("set_background_color"))("rgb"_a = rgb(0.025, 0.02, 0.025));
    output = call_method(output, KSTR("set_border_alpha"), py_float(0.2));
    // The camera sits at z=8.1 looking at the origin, both lifted to y=0.75, the middle of the
    // text block that spans y=-0.5 to 2 ((-0.5 + 2) / 2 = 0.75).
    output = nb::getattr(output, KSTR("set_camera"))(
        "position"_a = nb::make_tuple(0, 0.75, 8.1), "aim"_a = nb::make_tuple(0, 0.75, 0));
    output = call_method(output, KSTR("border"), nb::int_(0));

    return nb::make_tuple(bar, input, output);
}

void generate_io_panels(nb::handle self, nb::handle panel_count, nb::handle panel_height) {
    nb::object container = nb::getattr(self, KSTR("super_panel"));
    // The container is updated before any row is sent into it.
    call_method(container, KSTR("update"));
    // Every list, including all_ktxt_input, is replaced, so rows from an earlier call drop out of
    // the lists; their engine objects are not deleted here.
    for (const char *name : kRowLists)
        nb::setattr(self, name, nb::list());

    // range() takes panel_count as it takes any count: zero or a negative count makes no rows, and
    // a float raises TypeError.
    nb::object rows = nb::module_::import_("builtins").attr("range")(panel_count);
    nb::object panel = nb::getattr(context(self), KSTR("panel"));
    // pos_y starts at the top and drops by panel_height before each row, so row k gets screen_y 1
    // - (k+1)·h: with h=0.2 the rows sit at 0.8, 0.6, 0.4 and so on, the first touching the top
    // edge.
    nb::object pos_y = py_float(1.0);
    for (nb::handle unused : rows) {
        (void) unused;
        pos_y = steal_or_throw(PyNumber_Subtract(pos_y.ptr(), panel_height.ptr()));
        nb::object row = panel("io_panel", "width"_a = 1, "height"_a = panel_height,
                               "screen_y"_a = pos_y, "has_border"_a = false);
        row = call_method(row, KSTR("remove_background"));
        row = call_method(row, KSTR("send_to"), container);
        row = call_method(row, KSTR("update"));

        // Called through the instance so an override is used; its result is expected to unpack
        // into exactly the bar, input and output panels.
        nb::tuple panels = unpack(call_method(self, KSTR("_panel_initialization")), 3);
        nb::object bar = panels[0], input = panels[1], output = panels[2];
        // Each panel goes into the row and is updated there, and only then do the texts and the
        // image below go into the panels.
        for (nb::handle p : {bar, input, output})
            call_method(call_method(p, KSTR("send_to"), row), KSTR("update"));
        append_to(self, "all_panel_io", row);
        append_to(self, "all_panel_bar", bar);
        append_to(self, "all_panel_input", input);
        append_to(self, "all_panel_output", output);

        // Indices follow the tuple order fixed by _metric_initialization; objs[0..7] are the
        // output panel's texts.
        nb::tuple objs = unpack(call_method(self, KSTR("_metric_initialization")), 11);
        nb::object time_ktxt = objs[8], kimg = objs[9], ktxt_input = objs[10];
        append_to(self, "all_time_ktxt", time_ktxt);
        const char *texts[] = {"all_ktxt_1", "all_ktxt_2", "all_ktxt_3", "all_ktxt_4",
                               "all_ktxt_5", "all_ktxt_target", "all_ktxt_prediction",
                               "all_ktxt_output"};
        for (int k = 0; k < 8; ++k)
            append_to(self, texts[k], objs[k]);
        append_to(self, "all_ktxt_input", ktxt_input);
        append_to(self, "all_images", kimg);

        call_method(kimg, KSTR("send_to"), input);
        for (int k = 0; k < 8; ++k)
            call_method(objs[k], KSTR("send_to"), output);
        call_method(time_ktxt, KSTR("send_to"), bar);
        call_method(ktxt_input, KSTR("send_to"), bar);
    }
}

// ---------------------------------------------------------------------------
// Ranking.

nb::object softmax(nb::handle, nb::handle x) {
    // The input is flattened, so a batch of scores becomes a single distribution over all its
    // elements. Subtracting the maximum keeps exp from overflowing without changing the result:
    // [1000, 1001] becomes exp([-1, 0]) = [0.368, 1], normalised to [0.269, 0.731].
    nb::object flat = call_method(x, KSTR("reshape"), nb::int_(-1));
    nb::object e_x = call_method(np(), KSTR("exp"),
                                 flat - call_method(np(), KSTR("max"), flat));
    return true_divide(e_x, nb::getattr(e_x, KSTR("sum"))("axis"_a = 0));
}

// Whether a flat array of scores already is a probability distribution:
// every value in [0, 1] and a sum close to 1 (numpy.isclose's default
// tolerances). A softmax layer's output must not go through softmax again.
bool is_probability_row(nb::handle flat) {
    // An empty array is not a distribution, so postprocess sends it to softmax.
    if (length(flat) == 0)
        return false;
    // Each reduction is a method call on the array; the numpy scalar it returns converts through
    // __float__.
    auto value = [&](const char *reduction) {
        nb::object v = call_method(flat, nb::str(reduction));
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        return d;
    };
    // Written as negated comparisons so that a NaN minimum or maximum, for which every comparison
    // is false, also rejects the row.
    if (!(value("min") >= 0.0) || !(value("max") <= 1.0))
        return false;
    double sum = value("sum");
    // 1e-8 + 1e-5 is isclose's absolute tolerance plus its relative tolerance times the reference
    // 1.0: a sum of 0.99999 passes (difference 1e-5), 0.999 does not.
    return std::isfinite(sum) && std::fabs(sum - 1.0) <= 1e-8 + 1e-5;
}

// Descending order of a flat probability array: (classes, probabilities).
nb::object rank(nb::handle prob) {
    // The slice [::-1] turns both ascending results into descending order: for [0.1, 0.7, 0.2],
    // classes [1, 2, 0] and probabilities [0.7, 0.2, 0.1].
    nb::object reverse = steal_or_throw(PySlice_New(nullptr, nullptr, py_int(-1).ptr()));
    nb::object sorted = item(call_method(np(), KSTR("sort"), prob), reverse);
    nb::object classes = item(call_method(np(), KSTR("argsort"), prob), reverse);
    return nb::make_tuple(classes, sorted);
}

nb::object postprocess(nb::handle self, nb::handle scores) {
    nb::object flat = call_method(scores, KSTR("reshape"), nb::int_(-1));
    // A model whose last layer already gives probabilities is ranked as it is; raw scores go
    // through softmax, which flattens them as well.
    nb::object prob = is_probability_row(flat) ? flat : call_method(self, KSTR("softmax"), scores);
    return rank(call_method(np(), KSTR("squeeze"), prob));
}

nb::object key_list(nb::handle image_table) {
    // The key list follows the table's iteration order, so a class number c from the model names
    // keys[c].
    return steal_or_throw(PySequence_List(call_method(image_table, KSTR("keys")).ptr()));
}

nb::object image_map(nb::handle, nb::handle classes, nb::handle image_table, nb::handle N) {
    nb::object keys = key_list(image_table);
    nb::list names;
    // N goes through as_count, so N=0 gives an empty list and a float N raises TypeError; classes
    // shorter than N raise IndexError, and a negative class number counts from the end of the key
    // list.
    Py_ssize_t n = as_count(N);
    for (Py_ssize_t i = 0; i < n; ++i)
        names.append(item(keys, item(classes, i)));
    return names;
}

// ---------------------------------------------------------------------------
// The row of the inference methods.

// What row 0 shows of one sample: its best classes' names (at most five,
// best first), their probabilities (an array, best first), and its target.
struct Shown {
    // The names of the best classes, best first, one for each ranking line to be filled.
    std::vector<nb::object> names;
    // The whole descending probability array; only as many entries as there are names are printed.
    nb::object probs;
    // The key of the sample's target class, shown in the target column.
    nb::object target_name;
    bool top_is_target;
};

void ensure_row(nb::handle self) {
    // The row is made once; later inference calls reuse row 0 and overwrite its texts and image.
    if (truthy(nb::getattr(self, KSTR("panels_were_created"))))
        return;
    // One row of height 0.2, which generate_io_panels places at screen_y 0.8, the top fifth of the
    // container.
    nb::getattr(self, KSTR("_generate_io_panels"))("panel_count"_a = 1, "panel_height"_a = 0.2);
    nb::setattr(self, KSTR("panels_were_created"), nb::bool_(true));
}

void show_image(nb::handle self, nb::handle image, nb::handle width, double y) {
    // The scale is 120 / width, so width times scale is always 120: a 28-pixel-wide image gets
    // about 4.29, a 224-pixel one about 0.536.
    nb::object f = true_divide(nb::int_(120), width);
    nb::object img = row0(self, KSTR("all_images"));
    img = call_method(img, KSTR("scale"), f, f, f);
    // Only y depends on the caller: the Keras path passes -5.5, the PyTorch path -5.
    img = call_method(img, KSTR("position"), nb::int_(-3), py_float(y), nb::int_(-10));
    nb::getattr(img, KSTR("update"))("data"_a = image);
}

void set_and_send(nb::handle self, nb::handle list_name, nb::handle text,
                  nb::handle colour = nb::handle()) {
    nb::object t = call_method(row0(self, list_name), KSTR("text"), text);
    if (colour.is_valid())
        t = call_method(t, KSTR("color"), colour);
    call_method(t, KSTR("update"));
}

// The texts of row 0: the ranking lines, best first, as many as the sample
// has names (up to five; the others empty), `sep` between a name and its
// probability, line 1 in the colour of a right or wrong prediction.
void show_texts(nb::handle self, const Shown &shown, const char *sep, nb::handle index) {
    nb::object colour = shown.top_is_target ? rgb(0.6, 0.7, 0.24) : rgb(0.9, 0.3, 0.3);
    set_and_send(self, KSTR("all_ktxt_prediction"), nb::str("PREDICTED"));
    nb::handle lines[] = {KSTR("all_ktxt_1"), KSTR("all_ktxt_2"), KSTR("all_ktxt_3"),
                          KSTR("all_ktxt_4"), KSTR("all_ktxt_5")};
    nb::str separator(sep);
    for (size_t p = 0; p < 5; ++p) {
        nb::object line = nb::str("");
        if (p < shown.names.size()) {
            nb::object prob = str_of(item(shown.probs, (Py_ssize_t) p));
            line = concat(concat(str_of(shown.names[p]), separator), prob);
        }
        set_and_send(self, lines[p], line, p == 0 ? nb::handle(colour) : nb::handle());
    }
    set_and_send(self, KSTR("all_ktxt_output"), nb::str("TARGET"));
    set_and_send(self, KSTR("all_ktxt_target"), shown.target_name);
    // The bar's time text keeps its "Debugging Model Input" prefix, with "#" and the debug index
    // after it.
    set_and_send(self, KSTR("all_time_ktxt"), concat(nb::str("#"), str_of(index)));
}

// The names of ranked classes [0, count) through the class table's key list.
std::vector<nb::object> ranked_names(nb::handle keys, nb::handle classes, Py_ssize_t count) {
    // count must not exceed the ranked classes, and each class number must be a valid position in
    // keys, or item raises.
    std::vector<nb::object> names;
    for (Py_ssize_t e = 0; e < count; ++e)
        names.push_back(item(keys, item(classes, e)));
    return names;
}

// Keys are unique, so two positions of the key list name the same class
// exactly when they give the very same key object; this also holds for
// negative positions and for indices given as numpy scalars or 0-d arrays.
bool same_class(nb::handle keys, nb::handle a, nb::handle b) {
    return item(keys, a).ptr() == item(keys, b).ptr();
}

// ---------------------------------------------------------------------------
// Keras.

// The model view: the Keras model converted for a batch like `sample`
// (written to the file `model_name`), with `sample` as its input, sent.
void send_keras_view(nb::handle kmodel, nb::handle model, nb::handle sample,
                     nb::handle model_name) {
    nb::module_ tf = nb::module_::import_("tensorflow");
    // For samples of shape (1, 28, 28) the batch shape is (None, 28, 28): the leading axis is
    // dropped and replaced with None so the signature takes any batch size, and nb::tuple turns
    // whatever sequence .shape gives into a tuple that concat can join.
    nb::object shape = nb::getattr(sample, KSTR("shape"));
    nb::object rest = steal_or_throw(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
    nb::object batch_shape = concat(nb::make_tuple(nb::none()), nb::tuple(rest));
    nb::object spec = tf.attr("TensorSpec")(batch_shape, tf.attr("float32"), "name"_a = "input");
    nb::list signature;
    signature.append(spec);
    nb::object view = nb::getattr(kmodel, KSTR("keras"))(model, signature,
                                                         "output_path"_a = model_name);
    view = call_method(view, KSTR("inputs"), sample);
    call_method(view, KSTR("update"));
}

bool is_classification(nb::handle model_type) {
    // Case-insensitive: "Classification" matches; for any other type keras_training returns None
    // without training and keras_inference is not affected.
    nb::object upper = call_method(model_type, KSTR("upper"));
    return compare(upper, nb::str("CLASSIFICATION"), Py_EQ);
}

nb::object keras_training(nb::handle self, nb::handle data, nb::handle data_id, nb::handle,
                          nb::handle model_type, nb::handle model_name,
                          nb::handle validation_split, nb::handle batch_size, nb::handle epochs,
                          nb::handle verbose) {
    if (!is_classification(model_type))
        return nb::none();
    nb::object model = nb::getattr(self, KSTR("model"));
    // epochs goes through as_count, so epochs=0 returns the model untrained and a float raises
    // TypeError.
    Py_ssize_t passes = as_count(epochs);
    for (Py_ssize_t i = 0; i < passes; ++i) {
        // Each pass is one call to fit with shuffling on.
        nb::getattr(model, KSTR("fit"))(data, data_id, "batch_size"_a = batch_size,
                                        "verbose"_a = verbose,
                                        "validation_split"_a = validation_split,
                                        "shuffle"_a = true);
        // Pass i shows training sample i, wrapping round when there are
        // more passes than samples.
        nb::object index = steal_or_throw(
            PyNumber_Remainder(py_int(i).ptr(), py_int(length(data)).ptr()));
        // The view is rebuilt and sent after every pass, so the engine shows the model as it
        // stands after that pass.
        send_keras_view(nb::getattr(self, KSTR("kmodel")), model, one_sample(data, index),
                        model_name);
    }
    return model;
}

// The ranked classes of one sample, checked against the class table as
// naming each of the table's ranking positions would: the i-th ranked class
// must exist and be a position of the key list. Raises what that naming
// raises.
void check_ranking(nb::handle keys, Py_ssize_t n_keys, nb::handle classes) {
    // tolist turns numpy integers into plain ints so most entries take the fast path below; an
    // object without tolist is used as given.
    nb::object listed = kestro::attr_or_none(classes, KSTR("tolist"));
    listed = listed.is_none() ? nb::borrow(classes) : listed();
    // A list of our own: what the lookups below run (an index's __index__)
    // cannot shrink it under the loop.
    listed = steal_or_throw(PySequence_List(listed.ptr()));
    Py_ssize_t n_ranked = PyList_GET_SIZE(listed.ptr());
    // Only ints in [-n_keys, n_keys) are valid positions and skip the lookup; anything else,
    // including an int too large for Py_ssize_t (its error is cleared first), is indexed into the
    // list so the caller sees the same error a real lookup would give.
    for (Py_ssize_t j = 0; j < std::min(n_keys, n_ranked); ++j) {
        PyObject *cls = PyList_GET_ITEM(listed.ptr(), j);
        if (PyLong_CheckExact(cls)) {
            Py_ssize_t c = PyLong_AsSsize_t(cls);
            if (c == -1 && PyErr_Occurred())
                PyErr_Clear();
            else if (c >= -n_keys && c < n_keys)
                continue;
        }
        item(keys, cls);  // raises the list's own error
    }
    // With ten keys and only eight ranked classes, classes[8] raises here, as naming the ninth
    // ranking position would.
    if (n_ranked < n_keys)
        item(classes, n_ranked);  // raises the array's own IndexError
}

nb::object keras_inference(nb::handle self, nb::handle test_data, nb::handle test_data_id,
                           nb::handle image_table, nb::handle model_name, nb::handle,
                           nb::handle debug_data_index) {
    nb::object model = nb::getattr(self, KSTR("model"));
    nb::object shape = nb::getattr(test_data, KSTR("shape"));
    // The number of samples is the first axis of test_data; a float there raises TypeError.
    Py_ssize_t n = as_count(item(shape, 0));
    nb::object keys = key_list(image_table);  // once per call
    Py_ssize_t n_keys = length(keys);

    // What the row may show of each sample: (classes, probabilities, target).
    nb::list ranked;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object index = py_int(i);
        nb::object sample = one_sample(test_data, index);
        // Only the sample at debug_data_index is sent to the model view, once, during the pass;
        // comparing with Py_EQ lets an int-like index such as a numpy integer match.
        if (compare(index, debug_data_index, Py_EQ))
            send_keras_view(nb::getattr(self, KSTR("kmodel")), model, sample, model_name);
        nb::object scores = call_method(model, KSTR("predict"), sample);
        nb::tuple result = unpack(call_method(self, KSTR("postprocess"), scores), 2);
        nb::object target = item(test_data_id, index);
        item(keys, target);  // a target outside the table fails here, during the pass
        // Every sample is checked before anything is shown, so a bad target or ranking raises
        // before row 0 changes.
        check_ranking(keys, n_keys, result[0]);
        ranked.append(nb::make_tuple(result[0], result[1], target));
    }

    // The row is made after all predictions, so a failing pass leaves the panels untouched.
    ensure_row(self);
    nb::object d = nb::borrow(debug_data_index);
    // squeeze drops every axis of length 1: a (1, 28, 28, 1) sample becomes (28, 28); dividing by
    // 255 maps 0..255 pixels to 0..1.
    nb::object image = call_method(np(), KSTR("squeeze"), one_sample(test_data, d));
    image = call_method(image, KSTR("astype"), nb::getattr(np(), KSTR("float32")));
    image = true_divide(image, py_float(255.0));
    // shape[2] is the image width for batches laid out as (batch, height, width, channels).
    show_image(self, image, item(shape, 2), -5.5);

    // ranked is a list, so a negative debug_data_index counts from the end and one past the last
    // sample raises IndexError.
    nb::tuple chosen = unpack(item(ranked, d), 3);
    nb::object classes = chosen[0], probs = chosen[1], target = chosen[2];
    Shown shown;
    // Fewer than five keys means fewer ranking lines; the rest are written empty.
    shown.names = ranked_names(keys, classes, std::min<Py_ssize_t>(5, n_keys));
    shown.probs = nb::borrow(probs);
    shown.target_name = item(keys, target);
    shown.top_is_target = same_class(keys, item(classes, 0), target);
    kestro::print("This is top prediction", str_of(shown.names[0]));
    show_texts(self, shown, ": ", d);
    return model;
}

// ---------------------------------------------------------------------------
// PyTorch.

struct Torch {
    // Each PyTorch method makes one of these; the first import loads the modules and later ones
    // get them from the interpreter's module cache.
    nb::module_ torch, functional;
    Torch()
        : torch(nb::module_::import_("torch")),
          functional(nb::module_::import_("torch.nn.functional")) {}
};

nb::object to_device(nb::handle tensor, nb::handle device) {
    return call_method(tensor, KSTR("to"), device);
}

nb::object to_numpy(nb::handle tensor) {
    return call_method(call_method(tensor, KSTR("cpu")), KSTR("numpy"));
}

// How many samples of a batch the network classifies right.
long long count_correct(const Torch &t, nb::handle output, nb::handle targets) {
    // torch.max along dimension 1 returns (values, indices); the indices are each row's best
    // class. For outputs [[0.1, 0.9], [0.8, 0.2]] and targets [1, 1], predicted is [1, 0] and the
    // count is 1.
    nb::object best = t.torch.attr("max")(nb::getattr(output, KSTR("data")), 1);
    nb::object predicted = item(best, 1);
    nb::object hits = steal_or_throw(
        PyObject_RichCompare(predicted.ptr(), targets.ptr(), Py_EQ));
    nb::object count = call_method(call_method(hits, KSTR("sum")), KSTR("item"));
    return nb::cast<long long>(count);
}

nb::object pytorch_test_loss(nb::handle self, nb::handle device, nb::handle test_loader,
                             nb::handle loss_criteria) {
    Torch t;
    nb::object model = nb::getattr(self, KSTR("model"));
    // eval mode is set before the loop and not reset afterwards, so callers that go on training
    // must call train themselves, as pytorch_train does.
    call_method(model, KSTR("eval"));
    nb::object test_loss = nb::int_(0);
    long long correct = 0;
    Py_ssize_t batch_count = 0;
    // The loop runs inside torch.no_grad(), so the validation forward passes build no gradient
    // graph.
    kestro::with_context(t.torch.attr("no_grad")(), [&] {
        for (nb::handle batch : test_loader) {
            batch_count += 1;
            nb::tuple pair = unpack(batch, 2);
            nb::object inputs = to_device(pair[0], device), targets = to_device(pair[1], device);
            nb::object output = model(inputs);
            nb::object loss = loss_criteria(output, targets);
            test_loss = concat(test_loss, call_method(loss, KSTR("item")));
            correct += count_correct(t, output, targets);
        }
    });
    // An empty loader would otherwise divide by zero batches below.
    if (batch_count == 0)
        raise(PyExc_ValueError, "test_loader yielded no batches to validate on");
    // The loss is averaged per batch and accuracy per sample over len(dataset): losses 0.3, 0.6
    // and 0.9 over three batches give 0.6, and 90 correct of 100 samples give 0.9 and 90%.
    nb::object size = py_int(length(nb::getattr(test_loader, KSTR("dataset"))));
    nb::object n_correct = nb::int_(correct);
    nb::object avg_loss = true_divide(test_loss, py_int(batch_count));
    nb::object test_acc = true_divide(n_correct, size);
    nb::object percent = true_divide(
        steal_or_throw(PyNumber_Multiply(py_float(100.0).ptr(), n_correct.ptr())), size);
    kestro::print(nb::str("Validation set: Average loss: {:.6f}, Accuracy: {}/{} ({:.0f}%)\n")
                      .attr("format")(avg_loss, n_correct, size, percent));
    return nb::make_tuple(avg_loss, test_acc);
}

nb::object pytorch_train(nb::handle self, nb::handle device, nb::handle train_loader,
                         nb::handle optimizer, nb::handle epochs, nb::handle loss_criteria,
                         nb::handle test_loader, nb::handle, nb::handle model_name,
                         nb::handle model_type, nb::handle opset_version) {
    Torch t;
    nb::object model = nb::getattr(self, KSTR("model"));
    // For any type other than classification the model is returned untrained.
    if (!is_classification(model_type))
        return model;
    call_method(model, KSTR("train"));
    nb::object train_loss = nb::int_(0);
    long long running_corrects = 0;
    Py_ssize_t batches = 0;
    // Holds the final batch, which the exports below use after the loop.
    nb::object last_inputs;
    nb::str batch_line("\tTraining batch {} Loss: {:.6f}");
    for (nb::handle batch : train_loader) {
        nb::tuple pair = unpack(batch, 2);
        nb::object inputs = to_device(pair[0], device), targets = to_device(pair[1], device);
        // zero_grad clears the previous batch's gradients before backward accumulates new ones,
        // and step must follow backward to apply them.
        call_method(optimizer, KSTR("zero_grad"));
        nb::object output = model(inputs);
        nb::object loss = loss_criteria(output, targets);
        train_loss = concat(train_loss, call_method(loss, KSTR("item")));
        call_method(loss, KSTR("backward"));
        call_method(optimizer, KSTR("step"));
        running_corrects += count_correct(t, output, targets);
        batches += 1;
        kestro::print(batch_line.attr("format")(py_int(batches), call_method(loss, KSTR("item"))));
        last_inputs = inputs;
    }
    // Raising here also keeps last_inputs from being used while still empty.
    if (batches == 0)
        raise(PyExc_ValueError, "train_loader yielded no batches to train on");

    nb::object avg_loss = true_divide(train_loss, py_int(batches));
    nb::object train_acc = true_divide(
        nb::int_(running_corrects), py_int(length(nb::getattr(train_loader, KSTR("dataset")))));
    kestro::print(nb::str("Training set: Average loss: {:.6f}").attr("format")(avg_loss));
    kestro::print(nb::str("Training set: Average Accuracy: {:.6f}").attr("format")(train_acc));
    kestro::print("Training on", device);

    // Epoch number e shows sample e of the last training batch (wrapping
    // round in a short batch); the export's example input is sample 1, or
    // sample 0 of a batch of one.
    Py_ssize_t n = as_count(item(nb::getattr(last_inputs, KSTR("shape")), 0));
    // The training loop above runs exactly once; epochs only sets how many times validation and
    // the export run afterwards.
    Py_ssize_t steps = as_count(epochs);
    nb::object example = one_sample(last_inputs, py_int(n >= 2 ? 1 : 0));
    for (Py_ssize_t e = 1; e <= steps; ++e) {
        // Through the instance, so an override of pytorch_test_loss is used; its printed result
        // reflects the same weights each time, because nothing trains between repeats.
        call_method(self, KSTR("pytorch_test_loss"), device, test_loader, loss_criteria);
        nb::object view = nb::getattr(nb::getattr(self, KSTR("kmodel")), KSTR("torch"))(
            model, "inputs"_a = example, "name"_a = model_name, "opset_version"_a = opset_version);
        // e % n picks the shown sample: with a batch of 8 and epochs=3, samples 1, 2 and 3.
        view = call_method(view, KSTR("inputs"),
                           to_numpy(one_sample(last_inputs, py_int(n > 0 ? e % n : e))));
        call_method(view, KSTR("update"));
    }
    return model;
}

// Sample l of a batch ranked: a probability row is taken as it is, scores go
// through the softmax over the classes (dimension 1).
nb::object torch_probabilities(const Torch &t, nb::handle output) {
    nb::object row = to_numpy(output);
    // The whole output, flattened, decides: a row already summing to 1 is kept; otherwise softmax
    // runs over dimension 1, the classes of a (1, C) output.
    if (!is_probability_row(call_method(row, KSTR("reshape"), nb::int_(-1))))
        row = to_numpy(t.functional.attr("softmax")(output, "dim"_a = 1));
    return call_method(np(), KSTR("squeeze"), row);
}

nb::object pytorch_inference(nb::handle self, nb::handle device, nb::handle test_loader,
                             nb::handle, nb::handle image_table, nb::handle model_name,
                             nb::handle debug_data_index, nb::handle opset_version) {
    Torch t;
    nb::object model = nb::getattr(self, KSTR("model"));
    call_method(model, KSTR("eval"));
    nb::object keys = key_list(image_table);
    nb::object d = nb::borrow(debug_data_index);
    // as_count turns a non-integer debug index into a TypeError before any batch runs.
    Py_ssize_t shown_at = as_count(d);
    bool shown_any = false;

    kestro::with_context(t.torch.attr("no_grad")(), [&] {
        Py_ssize_t batch_number = 0;
        for (nb::handle batch : test_loader) {
            nb::tuple pair = unpack(batch, 2);
            nb::object inputs = to_device(pair[0], device), targets = to_device(pair[1], device);
            nb::object kmodel = nb::getattr(self, KSTR("kmodel"));
            // One export per call, sent with the next debug-sample send.
            if (batch_number++ == 0)
                nb::getattr(kmodel, KSTR("torch"))(model, "inputs"_a = one_sample(inputs, py_int(0)),
                                                   "name"_a = model_name,
                                                   "opset_version"_a = opset_version);
            // Every sample of every batch runs through the model one at a time, even in batches
            // that will not be shown.
            Py_ssize_t n = as_count(item(nb::getattr(inputs, KSTR("shape")), 0));
            nb::object target_data = nb::getattr(targets, KSTR("data"));
            std::vector<Shown> samples;
            for (Py_ssize_t l = 0; l < n; ++l) {
                nb::object index = py_int(l);
                nb::object sample = one_sample(inputs, index);
                nb::object output = model(sample);
                // Only a non-negative debug index equal to a sample position sends that sample to
                // the model view.
                if (compare(index, d, Py_EQ))
                    call_method(call_method(kmodel, KSTR("inputs"), to_numpy(sample)),
                                KSTR("update"));
                nb::tuple ranking = unpack(rank(torch_probabilities(t, output)), 2);
                // The target is made a numpy value so it can index the key list through __index__.
                nb::object target = to_numpy(item(target_data, index));
                Shown s;
                s.target_name = item(keys, target);
                // Up to five names, fewer when the model ranks fewer classes.
                s.names = ranked_names(keys, ranking[0],
                                       std::min<Py_ssize_t>(5, length(ranking[0])));
                s.probs = ranking[1];
                s.top_is_target = same_class(keys, item(ranking[0], 0), target);
                samples.push_back(std::move(s));
            }
            // A batch without a sample at debug_data_index (a short last
            // batch) is run but not shown.
            if (shown_at < -n || shown_at >= n)
                continue;
            ensure_row(self);
            // A channels-first sample (3, 32, 32) is transposed to (32, 32, 3) for the image;
            // shape[2] of the (batch, channels, height, width) batch is the height, equal to the
            // width for square images.
            nb::object image = call_method(to_numpy(item(inputs, d)), KSTR("transpose"),
                                           nb::int_(1), nb::int_(2), nb::int_(0));
            show_image(self, image, item(nb::getattr(inputs, KSTR("shape")), 2), -5);
            // A negative index counts from the end of this batch: -1 in a batch of 8 shows sample
            // 7.
            show_texts(self, samples[(size_t) (shown_at < 0 ? shown_at + n : shown_at)], ":", d);
            shown_any = true;
        }
    });
    // With batches of 32, 32, 32 and 4 and debug_data_index 40, no batch holds the index, so every
    // batch runs and then this raises.
    if (!shown_any) {
        nb::object message = nb::str("debug_data_index {} is outside every batch of test_loader")
                                 .attr("format")(d);
        PyErr_SetObject(PyExc_IndexError, message.ptr());
        throw nb::python_error();
    }
    return model;
}

}  // namespace

KESTRO_MODULE(predict_dashboard, m) {
    // The module attributes are set before G.bind and before the classes are built, so every
    // lookup through G finds them.
    m.attr("os") = nb::module_::import_("os");
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("time") = nb::module_::import_("time");
    G.bind(m);

    // Metric is built and finished first, because Predict_Dashboard reads it through G as its base
    // class.
    kestro::ClassBuilder metric(m, "Metric");
    metric.set("__doc__", nb::str("The texts and the image of one input/output row of the "
                                  "prediction dashboard."));
    metric.def("__init__", &metric_init, "Set TF_KERAS to \"1\" in the environment.");
    metric.def("_metric_initialization", &metric_initialization,
               "Make and style the ten texts and the image of one row; place and send none.");
    metric.finish();

    kestro::ClassBuilder c(m, "Predict_Dashboard", G[KSTR("Metric")]);
    c.set("__doc__", nb::str("Shows inference, training and validation runs of a Keras or "
                             "PyTorch image classifier in the engine."));
    // .none() lets each argument be passed as None.
    c.def("__init__", &dashboard_init, "model"_a.none(), "kcontext"_a.none(), "kmodel"_a.none(),
          "Keep the classifier, the context and the Model object; start with no row.");
    c.def("_initialize", &initialize,
          "Empty the row lists and make a new, unsent container panel.");
    // N defaults to 1, giving just the best class's name.
    c.def("image_map", &image_map, "classes"_a.none(), "image_table"_a.none(), "N"_a.none() = 1,
          "Return the class names (keys of image_table) of the first N classes.");
    c.def("softmax", &softmax, "x"_a.none(),
          "Return the softmax over every element of x, flattened.");
    c.def("postprocess", &postprocess, "scores"_a.none(),
          "Return (classes, probabilities), most probable first.");
    c.def("_panel_initialization", &panel_initialization,
          "Make the bar, input and output panels of one row; send none.");
    c.def("_delete_io_panels", &delete_io_panels,
          "Remove the container in the engine and start afresh.");
    c.def("_generate_io_panels", &generate_io_panels, "panel_count"_a.none(),
          "panel_height"_a.none() = 0.2,
          "Send the container and panel_count rows of panel_height, stacked from the top.");
    // classes is accepted for a uniform call signature with the other methods, alongside the
    // defaults that apply when they are omitted.
    c.def("keras_training", &keras_training, "data"_a.none(), "data_id"_a.none(),
          "classes"_a.none(), "model_type"_a.none() = "classification",
          "model_name"_a.none() = "keras_model", "validation_split"_a.none() = 0.2,
          "batch_size"_a.none() = 8, "epochs"_a.none() = 1, "verbose"_a.none() = 1,
          "Train the Keras classifier pass by pass, sending the model view after each.");
    c.def("keras_inference", &keras_inference, "test_data"_a.none(), "test_data_id"_a.none(),
          "image_table"_a.none(), "model_name"_a.none() = "keras_model",
          "verbose"_a.none() = 1, "debug_data_index"_a.none() = 0,
          "Predict every test sample and show the debug sample in the model view and the row.");
    c.def("pytorch_train", &pytorch_train, "device"_a.none(), "train_loader"_a.none(),
          "optimizer"_a.none(), "epochs"_a.none(), "loss_criteria"_a.none(),
          "test_loader"_a.none(), "classes"_a.none(), "model_name"_a.none() = "pytorch_model",
          "model_type"_a.none() = "classification", "opset_version"_a.none() = 12,
          "Train one pass, then validate and send the model view once per epoch number.");
    c.def("pytorch_test_loss", &pytorch_test_loss, "device"_a.none(), "test_loader"_a.none(),
          "loss_criteria"_a.none(),
          "Validate without gradients; print and return (average loss, accuracy).");
    c.def("pytorch_inference", &pytorch_inference, "device"_a.none(), "test_loader"_a.none(),
          "loss_criteria"_a.none(), "image_table"_a.none(),
          "model_name"_a.none() = "pytorch_model", "debug_data_index"_a.none() = 0,
          "opset_version"_a.none() = 12,
          "Classify every batch and show each batch's debug sample in the model view and the row.");
    c.finish();
}
