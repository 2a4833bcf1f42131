// What the inference methods show in row 0: the debug sample's image in the
// input panel, its ranking and target in the output panel, its number in the
// bar. The row is generated the first time it is needed.

#include "predict_dashboard.h"

namespace predict_dashboard {

namespace {

void set_and_send(nb::handle self, nb::handle list_name, nb::handle text,
                  nb::handle colour = nb::handle()) {
    nb::object t = call_method(row0(self, list_name), KSTR("text"), text);
    if (colour.is_valid())
        t = call_method(t, KSTR("color"), colour);
    call_method(t, KSTR("update"));
}

}  // namespace

void ensure_row(nb::handle self) {
    if (truthy(nb::getattr(self, KSTR("panels_were_created"))))
        return;
    nb::getattr(self, KSTR("_generate_io_panels"))("panel_count"_a = 1, "panel_height"_a = 0.2);
    nb::setattr(self, KSTR("panels_were_created"), nb::bool_(true));
}

void show_image(nb::handle self, nb::handle image, nb::handle width, double y) {
    nb::object f = true_divide(nb::int_(120), width);
    nb::object img = row0(self, KSTR("all_images"));
    img = call_method(img, KSTR("scale"), f, f, f);
    img = call_method(img, KSTR("position"), nb::int_(-3), py_float(y), nb::int_(-10));
    nb::getattr(img, KSTR("update"))("data"_a = image);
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
            line = add(add(str_of(shown.names[p]), separator), prob);
        }
        set_and_send(self, lines[p], line, p == 0 ? nb::handle(colour) : nb::handle());
    }
    set_and_send(self, KSTR("all_ktxt_output"), nb::str("TARGET"));
    set_and_send(self, KSTR("all_ktxt_target"), shown.target_name);
    set_and_send(self, KSTR("all_time_ktxt"), add(nb::str("#"), str_of(index)));
}

}  // namespace predict_dashboard
