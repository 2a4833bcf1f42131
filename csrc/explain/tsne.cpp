// kestro.explain.tsne: the class `tsne`, whose function tsne.tsne(dataset,
// ...) hands every setting of scikit-learn's TSNE through, embeds the data
// set, prints the elapsed time and returns the embedding. `time` and `TSNE`
// are looked up when a call runs.

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::call_method;

namespace {

kestro::Globals G;

// Builds a fresh TSNE with the given settings, fits it to dataset and returns the embedding
// (n_samples, n_components). Settings pass through unchecked, so bad values raise inside
// scikit-learn.
nb::object tsne(nb::handle dataset, nb::handle /*dataset_channels*/, nb::handle n_components,
                nb::handle perplexity, nb::handle early_exaggeration, nb::handle learning_rate,
                nb::handle n_iter, nb::handle n_iter_without_progress, nb::handle min_grad_norm,
                nb::handle metric, nb::handle init, nb::handle verbose, nb::handle random_state,
                nb::handle method, nb::handle angle, nb::handle n_jobs) {
    // time is read from the module at call time, not captured at load.
    nb::object time = G[KSTR("time")];
    // Wall-clock seconds; the measured span covers both building the estimator and fitting.
    nb::object start = call_method(time, KSTR("time"));
    // scikit-learn renamed TSNE's n_iter to max_iter (1.5) and drops the old
    // name in 1.7; the value goes under the new name.
    nb::object transform = G[KSTR("TSNE")](
        "n_components"_a = n_components, "perplexity"_a = perplexity,
        "early_exaggeration"_a = early_exaggeration, "learning_rate"_a = learning_rate,
        "max_iter"_a = n_iter, "n_iter_without_progress"_a = n_iter_without_progress,
        "min_grad_norm"_a = min_grad_norm, "metric"_a = metric, "init"_a = init,
        "verbose"_a = verbose, "random_state"_a = random_state, "method"_a = method,
        "angle"_a = angle, "n_jobs"_a = n_jobs);
    // fit_transform fits and embeds in one step. scikit-learn's TSNE has no separate transform for
    // new data.
    nb::object embedding = call_method(transform, KSTR("fit_transform"), dataset);
    // Example: a start of 10.0 and an end of 12.5 print "t-SNE done! Time elapsed: 2.5 seconds".
    nb::object elapsed = call_method(time, KSTR("time")) - start;
    kestro::print(nb::str("t-SNE done! Time elapsed: {} seconds").format(elapsed));
    // The array from fit_transform is returned as it is.
    return embedding;
}

}  // namespace

KESTRO_MODULE(tsne, m,
              "tsne, a timed t-SNE embedding of a data set.\n\n"
              "tsne.tsne(dataset, ...) embeds the data set (samples x features) with "
              "scikit-learn's TSNE, every setting handed through, prints the time it took and "
              "returns the embedding.") {
    // Both imports run when the module loads, so a missing scikit-learn makes importing this
    // module fail.
    m.attr("time") = nb::module_::import_("time");
    m.attr("TSNE") = kestro::import_from("sklearn.manifold", "TSNE");
    G.bind(m);

    kestro::ClassBuilder c(m, "tsne");
    c.set("__doc__", nb::str("Holds tsne.tsne, a timed t-SNE embedding."));
    // tsne takes dataset first, not self, so it is called on the class as tsne.tsne(dataset, ...).
    // Every argument also accepts None. n_iter's default of 1000 reaches TSNE as max_iter.
    c.def_plain(
        "tsne", &tsne, "dataset"_a.none(), "dataset_channels"_a.none() = 3,
        "n_components"_a.none() = 2, "perplexity"_a.none() = 30,
        "early_exaggeration"_a.none() = 12.0, "learning_rate"_a.none() = 200.0,
        "n_iter"_a.none() = 1000, "n_iter_without_progress"_a.none() = 300,
        "min_grad_norm"_a.none() = 1e-07, "metric"_a.none() = "euclidean",
        "init"_a.none() = "random", "verbose"_a.none() = 0, "random_state"_a.none() = nb::none(),
        "method"_a.none() = "barnes_hut", "angle"_a.none() = 0.5, "n_jobs"_a.none() = nb::none(),
        "Embed dataset (n_samples, n_features) with t-SNE under the given settings, print\n"
        "the time it took and return the embedding (dataset_channels changes nothing).");
    c.finish();
}
