// From a classifier's scores to the ranked classes and their names in the
// class table (image_table, whose keys name the classes in order).

#include "predict_dashboard.h"

#include <algorithm>
#include <cmath>

namespace predict_dashboard {

nb::object softmax(nb::handle, nb::handle x) {
    nb::object flat = call_method(x, KSTR("reshape"), nb::int_(-1));
    nb::object e_x = call_method(np(), KSTR("exp"),
                                 flat - call_method(np(), KSTR("max"), flat));
    return true_divide(e_x, nb::getattr(e_x, KSTR("sum"))("axis"_a = 0));
}

// Whether a flat array of scores already is a probability distribution:
// every value in [0, 1] and a sum close to 1 (numpy.isclose's default
// tolerances). A softmax layer's output must not go through softmax again.
bool is_probability_row(nb::handle flat) {
    if (length(flat) == 0)
        return false;
    auto value = [&](const char *reduction) {
        nb::object v = call_method(flat, nb::str(reduction));
        double d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        return d;
    };
    if (!(value("min") >= 0.0) || !(value("max") <= 1.0))
        return false;
    double sum = value("sum");
    return std::isfinite(sum) && std::fabs(sum - 1.0) <= 1e-8 + 1e-5;
}

// Descending order of a flat probability array: (classes, probabilities).
nb::object rank(nb::handle prob) {
    nb::object reverse = steal_or_throw(PySlice_New(nullptr, nullptr, py_int(-1).ptr()));
    nb::object sorted = item(call_method(np(), KSTR("sort"), prob), reverse);
    nb::object classes = item(call_method(np(), KSTR("argsort"), prob), reverse);
    return nb::make_tuple(classes, sorted);
}

nb::object postprocess(nb::handle self, nb::handle scores) {
    nb::object flat = call_method(scores, KSTR("reshape"), nb::int_(-1));
    nb::object prob = is_probability_row(flat) ? flat : call_method(self, KSTR("softmax"), scores);
    return rank(call_method(np(), KSTR("squeeze"), prob));
}

nb::object key_list(nb::handle image_table) {
    return steal_or_throw(PySequence_List(call_method(image_table, KSTR("keys")).ptr()));
}

nb::object image_map(nb::handle, nb::handle classes, nb::handle image_table, nb::handle N) {
    nb::object keys = key_list(image_table);
    nb::list names;
    Py_ssize_t n = as_index(N);
    for (Py_ssize_t i = 0; i < n; ++i)
        names.append(item(keys, item(classes, i)));
    return names;
}

// The names of ranked classes [0, count) through the class table's key list.
std::vector<nb::object> ranked_names(nb::handle keys, nb::handle classes, Py_ssize_t count) {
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

// The ranked classes of one sample, checked against the class table as
// naming each of the table's ranking positions would: the i-th ranked class
// must exist and be a position of the key list. Raises what that naming
// raises.
void check_ranking(nb::handle keys, Py_ssize_t n_keys, nb::handle classes) {
    nb::object listed = kestro::attr_or_none(classes, KSTR("tolist"));
    listed = listed.is_none() ? nb::borrow(classes) : listed();
    // A tuple of our own: what the lookups below run (an index's __index__)
    // cannot shrink it under the loop, as it could a list (which
    // gc.get_referrers finds); copied so that a gc callback that empties the
    // list while the tuple is allocated frees nothing being read (it raises
    // RuntimeError instead: kestro/inside_calls.h).
    listed = kestro::tuple_of(listed);
    Py_ssize_t n_ranked = PyTuple_GET_SIZE(listed.ptr());
    for (Py_ssize_t j = 0; j < std::min(n_keys, n_ranked); ++j) {
        PyObject *cls = PyTuple_GET_ITEM(listed.ptr(), j);
        if (PyLong_CheckExact(cls)) {
            Py_ssize_t c = PyLong_AsSsize_t(cls);
            if (c == -1 && PyErr_Occurred())
                PyErr_Clear();
            else if (c >= -n_keys && c < n_keys)
                continue;
        }
        item(keys, cls);  // raises the list's own error
    }
    if (n_ranked < n_keys)
        item(classes, n_ranked);  // raises the array's own IndexError
}

}  // namespace predict_dashboard
