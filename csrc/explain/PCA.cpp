// kestro.explain.PCA: the class `pca_class`, whose method pca(dataset, ...)
// projects a data set onto its principal components with scikit-learn's
// PCA, every setting handed through. `PCA` is looked up when a call runs.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

// Looked up through at call time: each G[...] below reads the name from this module when pca runs,
// so rebinding the module's PCA changes the class used.
kestro::Globals G;

// The first parameter is the pca_class instance, which pca never reads. Each call builds a fresh
// PCA from the eight settings and fits it to dataset, so nothing fitted is kept between calls.
nb::object pca(nb::handle, nb::handle dataset, nb::handle n_components, nb::handle copy,
               nb::handle whiten, nb::handle svd_solver, nb::handle tol,
               nb::handle iterated_power, nb::handle random_state) {
    // Every setting goes in by keyword, and None stays None, so PCA's own handling of each value
    // applies unchanged.
    nb::object transform = G[KSTR("PCA")](
        "n_components"_a = n_components, "copy"_a = copy, "whiten"_a = whiten,
        "svd_solver"_a = svd_solver, "tol"_a = tol, "iterated_power"_a = iterated_power,
        "random_state"_a = random_state);
    // fit_transform fits and projects in one step; its result is returned as it is.
    return call_method(transform, KSTR("fit_transform"), dataset);
}

}  // namespace

KESTRO_MODULE(PCA, m,
              "pca_class, a projection of a data set onto its principal components.\n\n"
              "pca_class().pca(X, n_components=2) runs scikit-learn's PCA on X (samples x "
              "features), every setting handed through, and returns the projection.") {
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("PCA") = kestro::import_from("sklearn.decomposition", "PCA");
    G.bind(m);

    kestro::ClassBuilder c(m, "pca_class");
    c.set("__doc__", nb::str("Holds pca, a projection onto principal components."));
    // Each argument also takes None. The defaults are None for n_components and random_state and
    // "auto" for svd_solver and iterated_power.
    c.def("pca", &pca, "dataset"_a.none(), "n_components"_a.none() = nb::none(),
          "copy"_a.none() = true, "whiten"_a.none() = false, "svd_solver"_a.none() = "auto",
          "tol"_a.none() = 0.0, "iterated_power"_a.none() = "auto",
          "random_state"_a.none() = nb::none(),
          "Return dataset (n_samples, n_features) projected onto its principal components.");
    c.finish();
}
