// The layout: a container panel over the left third of the window, holding
// input/output rows. Each row is a row panel with a bar across its top, an
// input panel (the sample's image) and an output panel (the ranking texts);
// the dashboard keeps every object of every row in per-row lists.

#include "predict_dashboard.h"

namespace predict_dashboard {

namespace {

// ---------------------------------------------------------------------------
// The texts and the image of one row (Metric).

// The eight texts of the output panel, in the order the row tuple holds
// them; each is made from the empty string.
struct OutputText {
    double x, y;
    const char *font;
    int colour;  // into the colours of metric_initialization
};
enum { kTop, kOther, kTarget, kTitle };
const OutputText kOutputTexts[] = {
    {-3.5, 1.5, "roboto-mono-bold", kTop},     // ranking line 1
    {-3.5, 1.0, "roboto-mono", kOther},        // ranking lines 2 to 5
    {-3.5, 0.5, "roboto-mono", kOther},
    {-3.5, 0.0, "roboto-mono", kOther},
    {-3.5, -0.5, "roboto-mono", kOther},
    {2, 1.5, "roboto-mono-bold", kTarget},     // the target's name
    {-3.5, 2, "roboto-mono-bold", kTitle},     // "PREDICTED"
    {2, 2, "roboto-mono-bold", kTitle},        // "TARGET"
};

nb::object output_text(nb::handle ctx, const OutputText &row, nb::handle colour) {
    nb::object t = call_method(ctx, KSTR("text"), nb::str(""));
    t = call_method(t, KSTR("position"), py_float(row.x), py_float(row.y), py_float(4));
    t = call_method(t, KSTR("font"), nb::str(row.font));
    t = call_method(t, KSTR("font_size"), py_float(0.18));
    return call_method(t, KSTR("color"), colour);
}

// The bar's left text: the debug sample's number.
nb::object time_text(nb::handle ctx) {
    nb::object t = call_method(ctx, KSTR("text"));
    t = call_method(t, KSTR("position"), py_float(-7.5), py_float(0), py_float(9));
    t = call_method(t, KSTR("font"), nb::str("roboto-mono"));
    t = call_method(t, KSTR("font_size"), py_float(0.18));
    nb::object gradient = nb::make_tuple(rgb255(140, 140, 144), rgb255(180, 180, 190),
                                         rgb255(180, 180, 190));
    t = nb::getattr(t, KSTR("gradient"))("color_list"_a = gradient);
    t = call_method(t, KSTR("prefix"), nb::str("Debugging Model Input"));
    t = call_method(t, KSTR("postfix"), nb::str(""));
    return call_method(t, KSTR("precision"), nb::int_(5));
}

// The bar's right text.
nb::object input_text(nb::handle ctx) {
    nb::object t = call_method(ctx, KSTR("text"));
    t = call_method(t, KSTR("position"), py_float(7.5), py_float(0), py_float(9));
    t = call_method(t, KSTR("align"), nb::str("right"));
    t = call_method(t, KSTR("font"), nb::str("roboto-mono"));
    t = call_method(t, KSTR("font_size"), py_float(0.18));
    t = call_method(t, KSTR("color"), rgb255(50, 50, 60));
    return call_method(t, KSTR("prefix"), nb::str("#"));
}

// ---------------------------------------------------------------------------
// The panels of one row.

// A row's panel made by the context's factory and given its background and
// border alpha; a negative screen_y leaves the factory's default.
nb::object styled_panel(nb::handle factory, const char *name, double width, double height,
                        double screen_x, double screen_y, nb::handle background,
                        double border_alpha) {
    nb::str empty("");
    nb::object p = screen_y < 0
                       ? factory(name, "width"_a = width, "height"_a = height,
                                 "screen_x"_a = screen_x, "navigation"_a = empty)
                       : factory(name, "width"_a = width, "height"_a = height,
                                 "screen_x"_a = screen_x, "screen_y"_a = screen_y,
                                 "navigation"_a = empty);
    p = nb::getattr(p, KSTR("set_background_color"))("rgb"_a = background);
    return call_method(p, KSTR("set_border_alpha"), py_float(border_alpha));
}

// ---------------------------------------------------------------------------
// The rows.

// The per-row lists, in the order they are (re)made; all_ktxt_input exists
// only once a row has been generated.
const char *const kRowLists[] = {
    "all_panel_io",     "all_panel_bar", "all_panel_input", "all_panel_output",
    "all_ktxt_1",       "all_ktxt_2",    "all_ktxt_3",      "all_ktxt_4",
    "all_ktxt_5",       "all_ktxt_target", "all_ktxt_prediction", "all_ktxt_output",
    "all_ktxt_input",   "all_images",    "all_time_ktxt"};

// The lists of the eight output texts, in the order of the row tuple.
const char *const kOutputTextLists[] = {
    "all_ktxt_1",      "all_ktxt_2",          "all_ktxt_3",     "all_ktxt_4",
    "all_ktxt_5",      "all_ktxt_target",     "all_ktxt_prediction", "all_ktxt_output"};

void append_to(nb::handle self, const char *list_name, nb::handle value) {
    nb::object list = nb::getattr(self, list_name);
    if (PyList_Check(list.ptr())) {
        if (PyList_Append(list.ptr(), value.ptr()) < 0)
            throw nb::python_error();
    } else {
        call_method(list, KSTR("append"), value);
    }
}

// The row panel of a new row, sent into the container.
nb::object row_panel(nb::handle factory, nb::handle container, nb::handle height,
                     nb::handle pos_y) {
    nb::object row = factory("io_panel", "width"_a = 1, "height"_a = height,
                             "screen_y"_a = pos_y, "has_border"_a = false);
    row = call_method(row, KSTR("remove_background"));
    row = call_method(row, KSTR("send_to"), container);
    return call_method(row, KSTR("update"));
}

// The bar, input and output panels of a new row, sent into it; the row and
// they are kept in the lists.
nb::tuple add_row_panels(nb::handle self, nb::handle row) {
    nb::tuple panels = unpack(call_method(self, KSTR("_panel_initialization")), 3);
    for (nb::handle p : panels)
        call_method(call_method(p, KSTR("send_to"), row), KSTR("update"));
    append_to(self, "all_panel_io", row);
    append_to(self, "all_panel_bar", panels[0]);
    append_to(self, "all_panel_input", panels[1]);
    append_to(self, "all_panel_output", panels[2]);
    return panels;
}

// The texts and image of a new row, kept in the lists and sent into its
// panels: the image into the input panel, the eight texts into the output
// panel, the two others into the bar.
void add_row_objects(nb::handle self, nb::handle bar, nb::handle input, nb::handle output) {
    nb::tuple objs = unpack(call_method(self, KSTR("_metric_initialization")), 11);
    nb::object time_ktxt = objs[8], kimg = objs[9], ktxt_input = objs[10];
    append_to(self, "all_time_ktxt", time_ktxt);
    for (int k = 0; k < 8; ++k)
        append_to(self, kOutputTextLists[k], objs[k]);
    append_to(self, "all_ktxt_input", ktxt_input);
    append_to(self, "all_images", kimg);

    call_method(kimg, KSTR("send_to"), input);
    for (int k = 0; k < 8; ++k)
        call_method(objs[k], KSTR("send_to"), output);
    call_method(time_ktxt, KSTR("send_to"), bar);
    call_method(ktxt_input, KSTR("send_to"), bar);
}

}  // namespace

nb::object metric_initialization(nb::handle self) {
    nb::object colours[] = {rgb255(150, 180, 60), rgb255(120, 110, 100), rgb255(130, 130, 80),
                            rgb255(90, 90, 100)};
    nb::object ctx = context(self);
    nb::object objs[11];
    for (int i = 0; i < 8; ++i)
        objs[i] = output_text(ctx, kOutputTexts[i], colours[kOutputTexts[i].colour]);
    objs[8] = time_text(ctx);
    objs[10] = input_text(ctx);
    objs[9] = call_method(ctx, KSTR("image"));

    nb::object row = steal_or_throw(PyTuple_New(11));
    for (int i = 0; i < 11; ++i)
        PyTuple_SET_ITEM(row.ptr(), i, objs[i].release().ptr());
    return row;
}

void initialize(nb::handle self) {
    for (const char *name : kRowLists)
        if (std::string(name) != "all_ktxt_input")
            nb::setattr(self, name, nb::list());
    nb::object old = kestro::attr_or_none(self, KSTR("super_panel"));
    if (!old.is_none())
        call_method(old, KSTR("delete"));
    nb::object container = nb::getattr(context(self), KSTR("panel"))(
        "super_panel", "width"_a = 0.33, "height"_a = 1.0, "screen_x"_a = 0.0,
        "screen_y"_a = 0, "has_border"_a = false);
    nb::setattr(self, KSTR("super_panel"), container);
    call_method(container, KSTR("remove_background"));
    nb::setattr(self, KSTR("panels_were_created"), nb::bool_(false));
}

void delete_io_panels(nb::handle self) {
    nb::object old = kestro::attr_or_none(self, KSTR("super_panel"));
    if (!old.is_none())
        call_method(old, KSTR("delete"));
    call_method(self, KSTR("_initialize"));
}

nb::object panel_initialization(nb::handle self) {
    nb::object factory = nb::getattr(context(self), KSTR("panel"));

    nb::object bar =
        styled_panel(factory, "bar", 1.0, 0.175, 0.0, 0.825, rgb(0.07, 0.07, 0.1), 0.1);
    bar = call_method(bar, KSTR("border"), nb::int_(0));

    nb::object input =
        styled_panel(factory, "input", 0.45, 0.825, 0.0, -1, rgb(0.02, 0.02, 0.03), 0.2);
    input = call_method(input, KSTR("border"), nb::int_(0));

    nb::object output =
        styled_panel(factory, "output", 0.55, 0.825, 0.45, -1, rgb(0.025, 0.02, 0.025), 0.2);
    output = nb::getattr(output, KSTR("set_camera"))(
        "position"_a = nb::make_tuple(0, 0.75, 8.1), "aim"_a = nb::make_tuple(0, 0.75, 0));
    output = call_method(output, KSTR("border"), nb::int_(0));

    return nb::make_tuple(bar, input, output);
}

void generate_io_panels(nb::handle self, nb::handle panel_count, nb::handle panel_height) {
    nb::object container = nb::getattr(self, KSTR("super_panel"));
    call_method(container, KSTR("update"));
    for (const char *name : kRowLists)
        nb::setattr(self, name, nb::list());

    nb::object rows = kestro::builtin("range")(panel_count);
    nb::object factory = nb::getattr(context(self), KSTR("panel"));
    nb::object pos_y = py_float(1.0);
    for (nb::handle unused : rows) {
        (void) unused;
        pos_y = steal_or_throw(PyNumber_Subtract(pos_y.ptr(), panel_height.ptr()));
        nb::object row = row_panel(factory, container, panel_height, pos_y);
        nb::tuple panels = add_row_panels(self, row);
        add_row_objects(self, panels[0], panels[1], panels[2]);
    }
}

}  // namespace predict_dashboard
