// kestro.render.text: Text, a string or a number shown in the engine with its
// font, size, colours, alignment and number formatting.
//
// Every setting is one-shot: it goes out with the next send and is then
// cleared from the message.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"
#include "kestro/scene.h"
#include "kestro/send_cycle.h"
#include "kestro/setters.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;
using kestro::set_value;
using kestro::set_vec;

namespace {

// Name lookups into this module. They resolve only after G.bind(m) in the module body, so Number
// must be set on the module before that call.
kestro::Globals G;

// The "text" sub-message of this object's message. Every setter below writes into it.
nb::object text_msg(nb::handle self) { return kestro::sub_msg(self, KSTR("text")); }

// fixed and billboard go out as the strings "true" or "false" by Python truthiness. For example,
// 0, "" and [] give "false", and [0] gives "true".
nb::object true_or_false(nb::handle value) {
    return nb::borrow(kestro::truthy(value) ? KSTR("true") : KSTR("false"));
}

// isinstance against numbers.Number, so int, float and also True and False count as numbers.
bool is_number(nb::handle value) { return kestro::is_instance(value, G[KSTR("Number")]); }

void text_init(nb::handle self, nb::handle nsocket, nb::handle text) {
    kestro::init_kobj(self, G[KSTR("Kobj")], G[KSTR("Text")], nsocket);
    // The number test is needed because 0 is falsy. Text(ns, 0) still sets the text, while None or
    // "" sets nothing.
    if (kestro::truthy(text) || is_number(text))
        call_method(self, KSTR("text"), text);
}

// Used as a property getter, so reading t.scale raises an AttributeError that points to font_size
// instead of returning a value.
nb::object scale(nb::handle) {
    PyErr_SetString(PyExc_AttributeError,
                    "'Text' has no attribute 'scale'. Try 'font_size' instead.");
    throw nb::python_error();
}

void color(nb::handle self, nb::handle color_l) {
    // Only the first three unpacked items are used, as r, g, b.
    nb::tuple rgb = kestro::unpack(color_l, 3);
    nb::object r = rgb[0], g = rgb[1], b = rgb[2];
    set_vec(text_msg(self), KSTR("color"), {r, g, b});
}

// Three items give r, g, b with alpha 0, four give r, g, b, a; any other
// length gives 0 for all four.
void highlight(nb::handle self, nb::handle highlight_l) {
    Py_ssize_t n = kestro::length(highlight_l);
    nb::object zero = nb::int_(0);
    nb::object c[4] = {zero, zero, zero, zero};
    // Example: (1, 0.5, 0) gives (1, 0.5, 0, 0), and (1, 0.5) gives (0, 0, 0, 0).
    if (n == 3 || n == 4) {
        nb::tuple items = kestro::unpack(highlight_l, n);
        for (Py_ssize_t i = 0; i < n; ++i)
            c[i] = items[i];
    }
    set_vec(text_msg(self), KSTR("highlight"), {c[0], c[1], c[2], c[3]});
}

// Replaces the whole list: one colour per item, from its items 0, 1 and 2.
void gradient(nb::handle self, nb::handle color_list) {
    nb::object msg = text_msg(self);
    // Clearing first makes each call replace the list rather than add to the colours of an earlier
    // call. An empty color_list therefore leaves an empty gradient.
    kestro::clear_field(msg, KSTR("gradient"));
    // The add method of the repeated field is looked up once, after the clear, and reused for
    // every colour.
    nb::object add = nb::getattr(nb::getattr(msg, KSTR("gradient")), KSTR("add"));
    for (nb::handle colour : nb::iter(color_list)) {
        // Items past index 2 of a colour are ignored. For example, (1, 0, 0, 0.5) adds x=1, y=0,
        // z=0.
        nb::object x = kestro::item(colour, 0), y = kestro::item(colour, 1),
                   z = kestro::item(colour, 2);
        add("x"_a = x, "y"_a = y, "z"_a = z);
    }
}

// These setters pass their argument to set_value unchanged, with no check of type or range here.
void font(nb::handle self, nb::handle font) { set_value(text_msg(self), KSTR("font"), font); }

void font_size(nb::handle self, nb::handle font_size) {
    set_value(text_msg(self), KSTR("font_size"), font_size);
}

void prefix(nb::handle self, nb::handle prefix) {
    set_value(text_msg(self), KSTR("prefix"), prefix);
}

void postfix(nb::handle self, nb::handle postfix) {
    set_value(text_msg(self), KSTR("postfix"), postfix);
}

void precision(nb::handle self, nb::handle precision) {
    set_value(text_msg(self), KSTR("precision"), precision);
}

void chars_per_line(nb::handle self, nb::handle num) {
    set_value(text_msg(self), KSTR("chars_per_line"), num);
}

void fixed(nb::handle self, nb::handle fixed) {
    // The flag is converted to "true" or "false" before it is stored.
    set_value(text_msg(self), KSTR("fixed"), true_or_false(fixed));
}

void billboard(nb::handle self, nb::handle billboard) {
    set_value(text_msg(self), KSTR("billboard"), true_or_false(billboard));
}

// Writes `alignment` into the field when it is exactly one of `accepted`.
void set_alignment(nb::handle self, nb::handle field, nb::handle alignment,
                   std::initializer_list<const char *> accepted, const char *refusal) {
    kestro::check_str_arg(alignment, "alignment");
    // None skips the loop and is refused. Matching is exact and case-sensitive, so "Left" is
    // refused. On a refusal the field is not written, so the earlier alignment stays in the
    // message.
    if (!alignment.is_none())
        for (const char *word : accepted)
            if (PyUnicode_CompareWithASCIIString(alignment.ptr(), word) == 0) {
                set_value(text_msg(self), field, alignment);
                return;
            }
    throw nb::value_error(refusal);
}

void align(nb::handle self, nb::handle alignment) {
    // The empty string is an accepted value and is written like the others. It is also the default
    // of align() and valign().
    set_alignment(self, KSTR("align"), alignment, {"", "left", "right", "center"},
                  "alignment can only be one of '', 'left', 'center', or 'right'");
}

void valign(nb::handle self, nb::handle alignment) {
    set_alignment(self, KSTR("valign"), alignment, {"", "top", "middle", "bottom"},
                  "alignment can only be one of '', 'top', 'middle', or 'bottom'");
}

// A string is shown as it is, a number as a number; anything else is
// reported and changes nothing.
void text(nb::handle self, nb::handle text) {
    // Strings are tested first, so "3" goes to str_text as text and not to num_text. A bool passes
    // is_number and goes to num_text.
    if (PyUnicode_Check(text.ptr())) {
        nb::setattr(text_msg(self), KSTR("str_text"), text);
    } else if (is_number(text)) {
        nb::setattr(text_msg(self), KSTR("num_text"), text);
    } else {
        // The report names the type of the argument, e.g. <class 'list'>. No exception is raised,
        // so a chained call goes on.
        nb::object type = nb::borrow((PyObject *) Py_TYPE(text.ptr()));
        kestro::print(nb::str("Could not handle text with type {}").format(type));
    }
}

// A shallow copy: the same message, connection and name.
nb::object text_clone(nb::handle self) { return kestro::shallow_copy(self); }

}  // namespace

KESTRO_MODULE(text, m,
              "Text, a string or a number shown in the engine.\n\n"
              "Text(nsocket, \"hello\").font_size(0.2).update() sends it with its font, size, "
              "colours, alignment and number formatting; every setting goes out with the next send "
              "only.") {
    kestro::bind_scene_base(m);
    // numbers.Number is placed on the module before G.bind so that is_number can find it.
    m.attr("Number") = nb::module_::import_("numbers").attr("Number");
    kestro::import_all(m, "kestro.socket");
    G.bind(m);
    nb::object chained = G[KSTR("chained")];

    // Text derives from Kobj. Its own methods are added below, and the class is completed only by
    // c.finish().
    kestro::ClassBuilder c(m, "Text", G[KSTR("Kobj")]);
    c.set("__doc__", nb::str("A string or a number shown in the engine, with its styling."));
    c.def("__init__", &text_init, "nsocket"_a.none(), "text"_a.none() = nb::none(),
          "Make a text object on the connection, holding `text` when given.");
    nb::object getter = c.method("scale", &scale, "Refused: the size of a text is its font_size.");
    // Wrapping the method in a property makes a plain attribute read of scale call it and raise.
    c.set("scale", nb::handle((PyObject *) &PyProperty_Type)(getter));
    // Called with no argument, color() sets black, highlight() sets all zeros and gradient() sets
    // black to white.
    c.def_decorated("color", chained, &color, "color_l"_a.none() = nb::make_tuple(0, 0, 0),
                    "Set the base colour from three values r, g, b.");
    c.def_decorated("highlight", chained, &highlight,
                    "highlight_l"_a.none() = nb::make_tuple(0, 0, 0, 0),
                    "Set the highlight colour from r, g, b (alpha 0) or r, g, b, a.");
    c.def_decorated("gradient", chained, &gradient,
                    "color_list"_a.none() =
                        nb::make_tuple(nb::make_tuple(0, 0, 0), nb::make_tuple(1, 1, 1)),
                    "Set the colours laid over the text from left to right.");
    c.def_decorated("font", chained, &font, "font"_a.none(), "Set the font by name.");
    c.def_decorated("font_size", chained, &font_size, "font_size"_a.none(),
                    "Set the size of the font.");
    c.def_decorated("prefix", chained, &prefix, "prefix"_a.none(),
                    "Set a string put before the text.");
    c.def_decorated("postfix", chained, &postfix, "postfix"_a.none(),
                    "Set a string put after the text.");
    c.def_decorated("precision", chained, &precision, "precision"_a.none(),
                    "Set the precision of numbers.");
    // chars_per_line() with no argument sets 20.
    c.def_decorated("chars_per_line", chained, &chars_per_line, "num"_a.none() = 20,
                    "Set the largest number of characters per line.");
    c.def_decorated("fixed", chained, &fixed, "fixed"_a.none() = true,
                    "Switch the fixed precision of numbers on or off.");
    c.def_decorated("billboard", chained, &billboard, "billboard"_a.none() = true,
                    "Make the characters always face the camera, or not.");
    c.def_decorated("align", chained, &align, "alignment"_a.none() = "",
                    "Align horizontally: '', 'left', 'center' or 'right'.");
    c.def_decorated("valign", chained, &valign, "alignment"_a.none() = "",
                    "Align vertically: '', 'top', 'middle' or 'bottom'.");
    // text has no default, so calling it requires an argument.
    c.def_decorated("text", chained, &text, "text"_a.none(), "Set the string or number shown.");
    c.def("clone", &text_clone, "A copy that shares this object's message and name.");
    // Every field the setters write is listed here: str_text, num_text and the thirteen styling
    // fields. Each setting is therefore cleared after the send. A setter writing a new field needs
    // its name added here too.
    kestro::def_one_shot(c, "text",
                         {"str_text", "num_text", "color", "highlight", "gradient", "font",
                          "font_size", "prefix", "postfix", "precision", "chars_per_line", "fixed",
                          "billboard", "align", "valign"},
                         "Clear every text setting after a send.");
    // finish comes after every def and set on the builder.
    c.finish();
}
