// kestro.render.panel: Panel, the scene object that reserves an area of the
// engine's screen (a 2D or 3D navigable space) for other scene objects.
//
// Every setting is one-shot: it goes out with the next send and is then
// cleared from the message; the engine keeps the panel's state.

#include "kestro/module.h"
#include "kestro/numbers.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::check_str_arg;
using kestro::check_tuple_arg;
using kestro::compare;
using kestro::py_float;
using kestro::set_value;
using kestro::set_xyz;

namespace {

// Filled by G.bind(m) in the module body; the Kobj, Panel and chained lookups below read from it.
kestro::Globals G;

// The envelope's panel sub-message.
nb::object panel_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("panel")); }

// self.<attr> = value, then panel.<field>.value = value.
void store_and_set(nb::handle self, nb::handle attr, nb::handle field, nb::handle value) {
    kestro::store_and_set(self, attr, panel_msg(self), field, value);
}

// The setters run in a fixed order, and each goes through call_method, so each applies its own
// None and clamping rules. For example, navigation=None leaves the mode unsent, and a negative
// width is sent as 0.0.
void panel_init(nb::handle self, nb::handle nsocket, nb::handle name, nb::handle width,
                nb::handle height, nb::handle screen_x, nb::handle screen_y,
                nb::handle navigation, nb::handle depth_priority, nb::handle is_dynamic,
                nb::handle has_border, nb::handle light) {
    // Runs before the setters, which all write into the panel sub-message reached through self.
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Panel")], nsocket);
    call_method(self, KSTR("set_panel_name"), name);
    call_method(self, KSTR("set_width"), width);
    call_method(self, KSTR("set_height"), height);
    // The method name carries a capital X, matching the name it is bound under below.
    call_method(self, KSTR("set_screen_X"), screen_x);
    call_method(self, KSTR("set_screen_Y"), screen_y);
    call_method(self, KSTR("set_navigation_mode"), navigation);
    call_method(self, KSTR("set_depth_order"), depth_priority);
    call_method(self, KSTR("dynamic"), is_dynamic);
    // Only a truthy has_border sends a 1-pixel border. A false one sends no thickness at all
    // rather than 0.
    if (kestro::truthy(has_border))
        call_method(self, KSTR("border"), py_float(1.0));
    call_method(self, KSTR("content_brightness"), light);
    // Every new panel gets its camera at (0, 0, 10); the aim stays unsent because it defaults to
    // None.
    call_method(self, KSTR("set_camera"), nb::make_tuple(0, 0, 10));
}

void set_panel_name(nb::handle self, nb::handle name) {
    nb::setattr(self, KSTR("name"), name);
    nb::setattr(panel_msg(self), KSTR("name"), name);  // a plain string field
}

// Width and height: the attribute keeps the argument, the message gets 0.0
// for a negative one.
void set_extent(nb::handle self, nb::handle attr, nb::handle value) {
    // The attribute keeps the argument as given. For example, set_width(-5) leaves self.width ==
    // -5 while the message gets 0.0.
    nb::setattr(self, attr, value);
    nb::object zero = py_float(0.0);
    // 0 and positive values pass through as the same object, so 640 goes out as int 640. Only
    // something less than 0.0 is replaced, by the float 0.0.
    nb::handle sent = compare(value, zero, Py_LT) ? nb::handle(zero) : value;
    // attr is both the attribute name on self and the message field name ("width" or "height").
    set_value(panel_msg(self), attr, sent);
}

void set_width(nb::handle self, nb::handle width) { set_extent(self, KSTR("width"), width); }

void set_height(nb::handle self, nb::handle height) { set_extent(self, KSTR("height"), height); }

void set_screen_x(nb::handle self, nb::handle screen_x) {
    // The attribute is screen_X with a capital letter, while the message field is screen_x.
    store_and_set(self, KSTR("screen_X"), KSTR("screen_x"), screen_x);
}

void set_screen_y(nb::handle self, nb::handle screen_y) {
    store_and_set(self, KSTR("screen_Y"), KSTR("screen_y"), screen_y);
}

void set_navigation_mode(nb::handle self, nb::handle mode) {
    // The type check comes before the None test. None then sends nothing and leaves
    // self.navigation_mode as it was.
    check_str_arg(mode, "mode");
    if (mode.is_none())
        return;
    // Stored on self as navigation_mode, but written to the message field navigation.
    store_and_set(self, KSTR("navigation_mode"), KSTR("navigation"), mode);
}

void set_depth_order(nb::handle self, nb::handle priority) {
    store_and_set(self, KSTR("depth_priority"), KSTR("depth_priority"), priority);
}

void dynamic(nb::handle self, nb::handle is_dynamic) {
    // Only the message is written; no attribute is kept on self. The same holds for movable and
    // maximizable.
    set_value(panel_msg(self), KSTR("dynamic"), is_dynamic);
}

void movable(nb::handle self, nb::handle movable) {
    set_value(panel_msg(self), KSTR("movable"), movable);
}

void maximizable(nb::handle self, nb::handle maximizable) {
    set_value(panel_msg(self), KSTR("maximizable"), maximizable);
}

void set_background_color(nb::handle self, nb::handle rgb) {
    check_tuple_arg(rgb, "rgb");
    // None leaves both self.bg_color and the message untouched.
    if (rgb.is_none())
        return;
    nb::setattr(self, KSTR("bg_color"), rgb);
    // The tuple is kept whole on self, while set_xyz spreads its three components into the
    // bg_color sub-field.
    set_xyz(nb::getattr(panel_msg(self), KSTR("bg_color")), rgb);
}

void set_background_gradient(nb::handle self, nb::handle top_left, nb::handle top_right,
                             nb::handle bottom_left, nb::handle bottom_right) {
    const nb::handle corners[] = {top_left, top_right, bottom_left, bottom_right};
    // Each entry doubles as the argument name for the check and as the gradient sub-field name, so
    // both arrays must keep the same corner order.
    const char *names[] = {"top_left", "top_right", "bottom_left", "bottom_right"};
    // All four corners go through the check before any of them is written.
    for (int i = 0; i < 4; ++i)
        check_tuple_arg(corners[i], names[i]);
    nb::object gradient;
    for (int i = 0; i < 4; ++i) {
        if (corners[i].is_none())
            continue;
        // The bg_gradient sub-field is fetched only when the first non-None corner is reached, so
        // a call with all four corners None never touches it.
        if (!gradient.is_valid())
            gradient = nb::getattr(panel_msg(self), KSTR("bg_gradient"));
        // For example, top_left=(1, 0, 0) with the other corners None writes only
        // bg_gradient.top_left.
        set_xyz(nb::getattr(gradient, names[i]), corners[i]);
    }
}

void set_background_image(nb::handle self, nb::handle image_path) {
    check_str_arg(image_path, "image_path");
    if (image_path.is_none())
        return;
    store_and_set(self, KSTR("bg_image"), KSTR("bg_image"), image_path);
}

// alpha arrives already converted to a double, because the binding has no .none(); None is refused
// before this runs.
void set_background_alpha(nb::handle self, double alpha) {
    // Clamping examples: 1.5 becomes 1.0 and -0.2 becomes 0.0. NaN fails both tests and is sent
    // unchanged.
    if (alpha < 0.0)
        alpha = 0.0;
    if (alpha > 1.0)
        alpha = 1.0;
    // The result is always sent as a float, unlike set_border_alpha, which can pass through the
    // caller's own object.
    nb::object value = py_float(alpha);
    store_and_set(self, KSTR("bg_alpha"), KSTR("bg_alpha"), value);
}

void remove_background(nb::handle self) {
    // Always sends True. No call here sends False; the field only goes away through the one-shot
    // clear.
    set_value(panel_msg(self), KSTR("bg_removed"), nb::handle(Py_True));
}

void border(nb::handle self, nb::handle pixels) {
    // None sends nothing; the bound default is 1.0 pixel.
    if (pixels.is_none())
        return;
    store_and_set(self, KSTR("border_thickness"), KSTR("border_thickness"), pixels);
}

void set_border_color(nb::handle self, nb::handle rgb) {
    // None leaves both the attribute and the message field unchanged.
    if (rgb.is_none())
        return;
    nb::setattr(self, KSTR("border_color"), rgb);
    set_xyz(nb::getattr(panel_msg(self), KSTR("border_color")), rgb);
}

// Clamped to [0, 1] by comparison: an in-range value stays the object given.
void set_border_alpha(nb::handle self, nb::handle alpha) {
    nb::object zero = py_float(0.0), one = py_float(1.0);
    // The test reads as 0 > alpha. Examples: -1 becomes 0.0, 2 becomes 1.0, and int 1 or 0.5 stay
    // as given. NaN fails both tests and passes through.
    nb::object value = compare(zero, alpha, Py_GT) ? zero : nb::borrow(alpha);
    if (compare(one, value, Py_LT))
        value = one;
    store_and_set(self, KSTR("border_alpha"), KSTR("border_alpha"), value);
}

void set_camera(nb::handle self, nb::handle position, nb::handle aim) {
    check_tuple_arg(position, "position");
    check_tuple_arg(aim, "aim");
    // When both arguments are None, the camera sub-field is not even fetched.
    if (position.is_none() && aim.is_none())
        return;
    nb::object camera = nb::getattr(panel_msg(self), KSTR("camera"));
    // Position and aim are written independently, so set_camera(aim=(0, 0, 0)) moves only the aim.
    if (!position.is_none())
        set_xyz(nb::getattr(camera, KSTR("position")), position);
    if (!aim.is_none())
        set_xyz(nb::getattr(camera, KSTR("aim")), aim);
}

void content_brightness(nb::handle self, nb::handle intensity) {
    // Not stored on self; the argument goes only to the light_intensity field.
    set_value(panel_msg(self), KSTR("light_intensity"), intensity);
}

nb::object update(nb::handle self, nb::handle debug) {
    // Whatever the base update returns is dropped, and self is returned so the caller keeps the
    // panel.
    nb::getattr(G[KSTR("Kobj")], KSTR("update"))(self, debug);
    return nb::borrow(self);
}

}  // namespace

KESTRO_MODULE(panel, m,
              "Panel, an area of the engine's screen that holds other scene objects.\n\n"
              "A panel is a 2D or 3D navigable space with its background, border and camera: make "
              "it, send it with update(), then place objects in it with their send_to(panel).") {
    // The scene base is placed in the module before the globals are bound, and G is then read for
    // chained and Kobj.
    kestro::bind_scene_base(m);
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    kestro::ClassBuilder c(m, "Panel", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A screen area holding a 2D or 3D navigable space for scene objects."));
    // nsocket through depth_priority have no defaults and must be passed. is_dynamic, has_border
    // and light default to true, true and 1.0.
    c.def("__init__", &panel_init, "nsocket"_a.none(), "name"_a.none(), "width"_a.none(),
          "height"_a.none(), "screen_x"_a.none(), "screen_y"_a.none(), "navigation"_a.none(),
          "depth_priority"_a.none(), "is_dynamic"_a.none() = true,
          "has_border"_a.none() = true, "light"_a.none() = 1.0,
          "A screen panel: name, size, screen position, navigation mode and depth.");
    c.def_decorated("set_panel_name", chained, &set_panel_name, "name"_a.none(),
          "Set the name shown on the panel.");
    c.def_decorated("set_width", chained, &set_width, "width"_a.none(),
          "Set the width (a negative one is sent as 0).");
    c.def_decorated("set_height", chained, &set_height, "height"_a.none(),
          "Set the height (a negative one is sent as 0).");
    c.def_decorated("set_screen_X", chained, &set_screen_x, "screen_x"_a.none() = 0.0,
          "Set the horizontal screen position.");
    c.def_decorated("set_screen_Y", chained, &set_screen_y, "screen_y"_a.none() = 0.0,
          "Set the vertical screen position.");
    c.def_decorated("set_navigation_mode", chained, &set_navigation_mode,
                    "mode"_a.none() = nb::none(),
          "Set the navigation mode ('2D' or '3D').");
    c.def_decorated("set_depth_order", chained, &set_depth_order, "priority"_a.none() = 0,
          "Set the drawing priority among overlapping panels.");
    c.def_decorated("dynamic", chained, &dynamic, "is_dynamic"_a.none() = true,
          "Let the panel's content move or keep it fixed.");
    c.def_decorated("movable", chained, &movable, "movable"_a.none() = false,
          "Let the user move the panel.");
    c.def_decorated("maximizable", chained, &maximizable, "maximizable"_a.none() = false,
          "Let the user maximise the panel.");
    c.def_decorated("set_background_color", chained, &set_background_color,
                    "rgb"_a.none() = nb::none(),
          "Set a plain background colour (r, g, b).");
    c.def_decorated("set_background_gradient", chained, &set_background_gradient,
                    "top_left"_a.none() = nb::none(), "top_right"_a.none() = nb::none(),
                    "bottom_left"_a.none() = nb::none(), "bottom_right"_a.none() = nb::none(),
          "Set a background gradient from its four corner colours.");
    c.def_decorated("set_background_image", chained, &set_background_image,
                    "image_path"_a.none() = nb::none(),
          "Set a background image file.");
    // This argument has no .none(), unlike the others, matching the double parameter of
    // set_background_alpha.
    c.def_decorated("set_background_alpha", chained, &set_background_alpha, "alpha"_a = 1.0,
          "Set the background opacity, clamped to [0, 1].");
    c.def_decorated("remove_background", chained, &remove_background,
          "Draw the panel without a background.");
    c.def_decorated("border", chained, &border, "pixels"_a.none() = 1.0,
          "Set the border thickness in pixels.");
    c.def_decorated("set_border_color", chained, &set_border_color, "rgb"_a.none() = nb::none(),
          "Set the border colour (r, g, b).");
    c.def_decorated("set_border_alpha", chained, &set_border_alpha, "alpha"_a.none() = 1.0,
          "Set the border opacity, clamped to [0, 1].");
    c.def_decorated("set_camera", chained, &set_camera, "position"_a.none() = nb::none(),
                    "aim"_a.none() = nb::none(),
          "Set the camera position and the point it aims at.");
    c.def_decorated("content_brightness", chained, &content_brightness,
                    "intensity"_a.none() = 1.0,
          "Set the light intensity of the panel's content.");
    // Bound with def, not through chained; the function itself returns self.
    c.def("update", &update, "debug"_a.none() = false,
          "Send what was set since the last send and return the panel.");
    // The fields named here are cleared from the panel message after a send. A field newly written
    // by a setter needs its name in this list to go out only once.
    kestro::def_one_shot(c, "panel",
                         {"name", "width", "height", "screen_x", "screen_y", "navigation",
                          "depth_priority", "dynamic", "border_thickness", "border_color",
                          "border_alpha", "light_intensity", "camera", "movable", "resizable",
                          "maximizable", "bg_color", "bg_image", "bg_gradient", "bg_alpha",
                          "bg_removed"});
    c.finish();
}
