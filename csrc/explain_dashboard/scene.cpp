// The scene-object chains and small look-ups every part of the dashboard uses.

#include "dashboard.h"

namespace kestro::explain_dashboard {

nb::object ctx(nb::handle self) { return nb::getattr(self, KSTR("kcontext")); }

nb::object update(nb::handle obj) { return call_method(obj, KSTR("update")); }

nb::object position(nb::handle obj, nb::handle x, nb::handle y, nb::handle z) {
    return call_method(obj, KSTR("position"), x, y, z);
}

// Each call's return value is the receiver of the next, so the chain needs every method to return
// the text object; billboard is switched on here for every styled text.
nb::object styled_text(nb::handle self, nb::handle text, const char *font, nb::handle size,
                       nb::handle color) {
    nb::object t = call_method(ctx(self), KSTR("text"), text);
    t = call_method(t, KSTR("font"), nb::str(font));
    t = call_method(t, KSTR("font_size"), size);
    t = call_method(t, KSTR("billboard"), nb::handle(Py_True));
    return call_method(t, KSTR("color"), color);
}

// The border is set to width 3 and then faded to alpha 0.05.
nb::object border_and_fade(nb::object panel) {
    panel = call_method(panel, KSTR("border"), nb::int_(3));
    return call_method(panel, KSTR("set_border_alpha"), py_float(0.05));
}

void set_message(nb::handle self, const char *message) {
    call_method(self, KSTR("_set_notification_message"), nb::str(message));
}

// Any error other than an ordinary lookup failure propagates. For key 7 missing from the mapping,
// the result is "Class 7".
nb::object class_name_or_fallback(nb::handle mapping, nb::handle key) {
    try {
        return item(mapping, key);
    } catch (nb::python_error &e) {
        if (!is_ordinary_error(e))
            throw;
    }
    return nb::str("Class ") + nb::str(key);
}

// The tile scale is scale_factor divided by the image's width, taken as shape[2], times factor.
// For example, scale_factor 10, shape (1, 224, 224, 3) and factor 0.45 give 10 / 224 * 0.45 ≈
// 0.0201.
nb::object scaled_tile_size(nb::handle self, nb::handle prep_img, double factor) {
    nb::object width = item(nb::getattr(prep_img, KSTR("shape")), 2);
    return nb::getattr(self, KSTR("scale_factor")) / width * py_float(factor);
}

nb::object key_list(std::initializer_list<const char *> keys) {
    nb::list list;
    for (const char *key : keys)
        list.append(nb::str(key));
    return list;
}

}  // namespace kestro::explain_dashboard
