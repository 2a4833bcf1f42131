// The dashboard's frame: the column along the left edge of the window with its
// four panels (input image, top predictions, explanation tiles, the strip of
// the in-graph preview form), made and sent by the constructor in that order;
// and the notification strip at the top of the window.

#include "dashboard.h"

namespace kestro::explain_dashboard {

using namespace nb::literals;

namespace {

// What the construction steps share: the dashboard, its context, the root
// column the panels are sent to, and the titles' colour.
struct Frame {
    // The dashboard instance. Every panel and text this file makes is stored on it as an
    // attribute, and later calls read them back from there.
    nb::handle self;
    // The context that set_model_and_context returns. new_panel reads the context again through
    // ctx(f.self) instead of using this copy.
    nb::object kctx;
    // Null until init fills it with make_root_column's result. Each make_*_panel function sends
    // its panel here, so they must all run after that assignment.
    nb::object xai_panel;
    nb::object title_color;
};

// Arguments are passed positionally as name, width, height, screen_x, screen_y, with navigation as
// a keyword. An empty string means no navigation and "2d" means 2D navigation.
nb::object new_panel(const Frame &f, const char *name, nb::handle width, nb::handle height,
                     nb::handle screen_x, nb::handle screen_y, const char *navigation) {
    return nb::getattr(ctx(f.self), KSTR("panel"))(nb::str(name), width, height, screen_x,
                                                   screen_y, "navigation"_a = nb::str(navigation));
}

// set_camera(position=..., aim=...): the camera looks straight at (x, y).
nb::object aim_camera(nb::handle panel, double x, double y, int z) {
    // The camera sits z units above the plane and aims at the same (x, y) at height 0. For
    // example, the input panel's camera is at (0.5, -0.7, 11) and aims at (0.5, -0.7, 0).
    return nb::getattr(panel, KSTR("set_camera"))("position"_a = nb::make_tuple(x, y, z),
                                                  "aim"_a = nb::make_tuple(x, y, 0));
}

// A panel title in the titles' style at (x, y, 0), added to the panel and sent.
void add_title(const Frame &f, nb::handle panel, const char *text, nb::handle x, nb::handle y) {
    // Every title made here uses size 0.3 in roboto-mono. Only the position and the text change
    // from one call to the next.
    nb::object title = styled_text(f.self, nb::str(text), "roboto-mono", py_float(0.3),
                                   f.title_color);
    title = position(title, x, y, nb::int_(0));
    call_method(panel, KSTR("add_kobj"), title);
    update(title);
}

// The root column, sent before any panel that names it as parent.
nb::object make_root_column(nb::handle kctx) {
    // The division is in floating point because of the 255.0, so each channel is about 0.039, a
    // near-black blue.
    nb::object panel_bg_color = nb::make_tuple(10 / 255.0, 10 / 255.0, 20 / 255.0);
    // The column is 0.3 wide and 1.0 high at (0, 0), with no border. The panels below give their
    // sizes and positions as fractions of this column.
    nb::object xai_panel = nb::getattr(kctx, KSTR("panel"))(
        "xai_panel", py_float(0.3), py_float(1.0), py_float(0.0), py_float(0.0),
        "navigation"_a = "", "has_border"_a = false);
    // Each chained call returns the object, so the result is reassigned. The last one, update, is
    // what gets returned.
    xai_panel = call_method(xai_panel, KSTR("set_background_color"), panel_bg_color);
    xai_panel = call_method(xai_panel, KSTR("set_background_alpha"), nb::int_(1));
    return update(xai_panel);
}

// A left-aligned text of the input panel, stored as attribute `attr`.
nb::object input_text(const Frame &f, const char *attr, const char *text, const char *font,
                      double size, double x, double y) {
    // Every input text uses the titles' colour. Only the font, size and place vary.
    nb::object t = styled_text(f.self, nb::str(text), font, py_float(size), f.title_color);
    t = position(t, py_float(x), py_float(y), nb::int_(0));
    t = call_method(t, KSTR("align"), nb::str("left"));
    nb::setattr(f.self, nb::str(attr), t);
    return t;
}

// The input image with its title and label.
void make_input_panel(const Frame &f) {
    // The panels stack inside the column. The radio strip spans 0 to 0.125, the explanation tiles
    // 0.125 to 0.125 + 0.525 = 0.65, and this panel and the top-predictions panel share 0.65 to
    // 1.0. They sit side by side at x 0 and 0.5, each 0.5 wide.
    nb::object panel = new_panel(f, "org_img_panel", py_float(0.5), py_float(0.35), nb::int_(0),
                                 py_float(0.65), "");
    panel = aim_camera(panel, 0.5, -0.7, 11);
    panel = call_method(panel, KSTR("remove_background"));
    panel = border_and_fade(panel);
    panel = call_method(panel, KSTR("send_to"), f.xai_panel);
    panel = update(panel);
    nb::setattr(f.self, KSTR("org_img_panel"), panel);

    // The label is kept as ktxt_org_label because show_input in the runs replaces its text with
    // "Label: <class name>".
    nb::object title =
        input_text(f, "ktxt_org_title", "Input Image", "roboto-mono", 0.3, -2.72, 3.09);
    nb::object label =
        input_text(f, "ktxt_org_label", "Label: ", "roboto-mono-bold", 0.25, -2.67, 2.51);
    call_method(panel, KSTR("add_kobj"), title);
    call_method(panel, KSTR("add_kobj"), label);

    // The image starts with no data. show_input scales it and sets its pixels on each run through
    // org_input_image.
    nb::object input_image = call_method(f.kctx, KSTR("image"));
    input_image = position(input_image, py_float(-2.7), py_float(-3.9), nb::int_(0));
    nb::setattr(f.self, KSTR("org_input_image"), input_image);
    call_method(panel, KSTR("add_kobj"), input_image);
    // The title and label are sent only after all three objects have been added to the panel.
    update(title);
    update(label);
}

// The top predictions, with their empty rows.
void make_topk_panel(const Frame &f) {
    nb::object panel = new_panel(f, "topk_panel", py_float(0.5), py_float(0.35), py_float(0.5),
                                 py_float(0.65), "");
    panel = call_method(panel, KSTR("remove_background"));
    panel = border_and_fade(panel);
    panel = call_method(panel, KSTR("send_to"), f.xai_panel);
    panel = aim_camera(panel, 0.5, -1.1, 12);
    panel = update(panel);
    nb::setattr(f.self, KSTR("topk_panel"), panel);
    // This is called through the instance, so an override runs. It uses the default of five empty
    // rows.
    call_method(f.self, KSTR("_set_topk"));
    add_title(f, panel, "Top Predictions", py_float(-2.3), nb::int_(3));
}

// The explanation tiles.
void make_explain_panel(const Frame &f) {
    nb::object panel = new_panel(f, "explain_panel", py_float(1.0), py_float(0.525),
                                 py_float(0.0), py_float(0.125), "2d");
    // Here the camera is given as a single positional position tuple instead of the position and
    // aim keywords that aim_camera uses.
    panel = call_method(panel, KSTR("set_camera"), nb::make_tuple(2.5, -2.3, 127));
    // The background is kept but made fully transparent, where the other panels call
    // remove_background instead.
    panel = call_method(panel, KSTR("set_background_alpha"), nb::int_(0));
    panel = border_and_fade(panel);
    panel = call_method(panel, KSTR("send_to"), f.xai_panel);
    panel = update(panel);
    nb::setattr(f.self, KSTR("explain_panel"), panel);
    add_title(f, panel, "Model Explainability", py_float(-2.8), py_float(3.1));
}

// The strip holding the form that switches the in-graph previews.
void make_radio_panel(const Frame &f) {
    nb::object panel = new_panel(f, "radio_panel", py_float(1.0), py_float(0.125), py_float(0.0),
                                 py_float(0.0), "");
    panel = call_method(panel, KSTR("remove_background"));
    panel = border_and_fade(panel);
    panel = call_method(panel, KSTR("set_camera"), nb::make_tuple(2.26, -3.22, 12.32));
    panel = call_method(panel, KSTR("send_to"), f.xai_panel);
    panel = update(panel);
    nb::setattr(f.self, KSTR("radio_panel"), panel);
    // Unlike the other titles, this one uses font size 1. chars_per_line caps each line at 50
    // characters.
    nb::object title = styled_text(f.self, nb::str("Node Explainability (In-graph Visualization)"),
                                   "roboto-mono", nb::int_(1), f.title_color);
    title = position(title, nb::int_(-20), nb::int_(0), nb::int_(0));
    title = call_method(title, KSTR("send_to"), panel);
    title = call_method(title, KSTR("chars_per_line"), nb::int_(50));
    update(title);
    // The preview-switch form is loaded into this strip by a relative path. Absolute-path
    // resolution and API-tag parsing are both turned off.
    nb::getattr(f.kctx, KSTR("load"))("forms/components/xai_radio_buttons.kst", panel,
                                      "parse_api_tags"_a = false,
                                      "resolve_absolute_path"_a = false);
}

// Stores the model and the context (a new launched one when None); returns
// the context as the dashboard reads it back.
nb::object set_model_and_context(nb::handle self, nb::handle model, nb::handle kcontext) {
    nb::setattr(self, KSTR("model"), model);
    // With None, a new Context is taken from the kst module bound at load. The value stored is the
    // result of its launch(), not the bare Context.
    if (kcontext.is_none()) {
        nb::object fresh = nb::getattr(G[KSTR("kst")], KSTR("Context"))();
        nb::setattr(self, KSTR("kcontext"), call_method(fresh, KSTR("launch")));
    } else {
        nb::setattr(self, KSTR("kcontext"), kcontext);
    }
    // The context is read back through ctx(self) rather than returning the object just stored.
    return ctx(self);
}

// The empty state the runs fill, before anything is sent.
void set_empty_state(nb::handle self) {
    // The runs divide this by the input width. A 224-pixel-wide image is scaled by 60 / 224, about
    // 0.27.
    nb::setattr(self, KSTR("scale_factor"), nb::int_(60));
    nb::setattr(self, KSTR("topk_list"), nb::list());
    nb::setattr(self, KSTR("images"), nb::dict());
    nb::setattr(self, KSTR("layer_list"), nb::list());
}

// The strip is made first, or left as it is when both of its parts already exist. The form is then
// loaded into notification_panel.
void load_into_strip(nb::handle self, const char *form) {
    call_method(self, KSTR("_make_notification_panel"));
    nb::getattr(ctx(self), KSTR("load"))(form, nb::getattr(self, KSTR("notification_panel")),
                                         "parse_api_tags"_a = false,
                                         "resolve_absolute_path"_a = false);
}

}  // namespace

void init(nb::handle self, nb::handle model, nb::handle kcontext) {
    // xai_panel starts empty and is filled after the state is set. The title colour is (163, 162,
    // 172) / 255, a light grey.
    Frame f{self, set_model_and_context(self, model, kcontext), nb::object(),
            nb::make_tuple(163 / 255.0, 162 / 255.0, 172 / 255.0)};
    // The empty lists and dict are in place before any panel is made or _set_topk runs.
    set_empty_state(self);
    f.xai_panel = make_root_column(f.kctx);
    nb::setattr(self, KSTR("xai_panel"), f.xai_panel);
    // kmodel is the context's model object. Both runs convert and send their models through it.
    nb::setattr(self, KSTR("kmodel"), call_method(f.kctx, KSTR("model")));
    make_input_panel(f);
    make_topk_panel(f);
    make_explain_panel(f);
    make_radio_panel(f);
    // Any strip left from earlier is removed before the first message is shown.
    call_method(self, KSTR("_delete_notification_panel"));
    set_message(self, "Initializing Explain Dashboard...");
}

// This only replaces the attribute. The model is converted and sent to kmodel on the next explain
// run.
void set_model(nb::handle self, nb::handle model) { nb::setattr(self, KSTR("model"), model); }

void set_algorithms(nb::handle self, nb::handle algorithms) {
    nb::setattr(self, KSTR("algorithms"), algorithms);
}

// ------------------------------------------------------------ notification strip

void set_notification_message(nb::handle self, nb::handle message) {
    check_str_arg(message, "message");
    // The strip is rebuilt when either part is missing, so a message can follow
    // _delete_notification_panel.
    call_method(self, KSTR("_make_notification_panel"));
    nb::object text = nb::getattr(self, KSTR("ktxt_notification"));
    // text() returns the object, so the update sends the new message.
    update(call_method(text, KSTR("text"), message));
}

void start_border_animation(nb::handle self) {
    load_into_strip(self, "forms/components/panel/animate_border.kst");
}

void stop_border_animation(nb::handle self) {
    load_into_strip(self, "forms/components/panel/stop_animate_border.kst");
}

void delete_notification_panel(nb::handle self) {
    // Each part is removed on its own, and a missing one is skipped. delattr runs after delete, so
    // make_notification_panel then finds the part absent and rebuilds it.
    for (nb::handle name : {KSTR("ktxt_notification"), KSTR("notification_panel")}) {
        nb::object obj = attr_if_present(self, name);
        if (!obj.is_valid())
            continue;
        call_method(obj, KSTR("delete"));
        nb::delattr(self, name);
    }
}

void make_notification_panel(nb::handle self) {
    // The early return happens only when both parts exist. If one is missing, both are deleted and
    // made again, so the text is never left without its panel.
    if (attr_if_present(self, KSTR("ktxt_notification")).is_valid() &&
        attr_if_present(self, KSTR("notification_panel")).is_valid())
        return;
    call_method(self, KSTR("_delete_notification_panel"));
    nb::object kctx = ctx(self);
    // This panel is made from the context, not inside the column. It sits near the top of the
    // window at screen_x 0.4 and screen_y 0.95, is 0.265 wide and about 0.035 high.
    nb::object panel = nb::getattr(kctx, KSTR("panel"))(
        "notification_panel", "width"_a = 0.265, "height"_a = 0.0347, "screen_x"_a = 0.4,
        "screen_y"_a = 0.95, "has_border"_a = false, "navigation"_a = "");
    panel = call_method(panel, KSTR("set_background_color"), nb::make_tuple(0.04, 0.04, 0.06));
    panel = call_method(panel, KSTR("set_background_alpha"), py_float(0.5));
    panel = call_method(panel, KSTR("border"), nb::int_(2));
    panel = call_method(panel, KSTR("set_border_color"), nb::make_tuple(0.01, 0.01, 0.02));
    nb::setattr(self, KSTR("notification_panel"), panel);
    update(panel);

    // "Loading..." stays until set_notification_message replaces it.
    nb::object text = call_method(kctx, KSTR("text"), nb::str("Loading..."));
    text = call_method(text, KSTR("align"), nb::str("center"));
    text = call_method(text, KSTR("font"), nb::str("roboto-mono"));
    text = call_method(text, KSTR("font_size"), nb::int_(2));
    text = call_method(text, KSTR("color"), nb::make_tuple(0.7, 0.7, 0.8));
    nb::setattr(self, KSTR("ktxt_notification"), text);
    // The text is stored before it is sent, so delete_notification_panel can find it even if the
    // send fails.
    update(call_method(text, KSTR("send_to"), panel));
}

}  // namespace kestro::explain_dashboard
