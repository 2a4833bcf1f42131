// kestro.analytics.kanalytics: the usage-analytics client.
//
// `Analytics` reports a user profile and named events through the analytics
// client class `Mixpanel` under a pseudonymous user id.  The id is derived
// from the machine's hardware node id: SplitMix64 seeded with the node fills
// the state of xoshiro256+, whose first output, in decimal, is the id.
// Developer installations (a "dev" version, or the developer access value in
// ANALYTICS__DEV__TOKEN) report nothing unless the creator insists.
//
// `Analytics` is an ordinary Python class (metaclass `type`, base `object`,
// state in the instance __dict__), so scripts may subclass it and patch its
// attributes.  Every name the module binds at load (`Mixpanel`, `uuid`,
// `np`, `__version__`, ...) is looked up in the module's namespace when a
// method runs, so it can be replaced there.

#include <cstdint>

#include "kestro/module.h"
#include "kestro/pyclass.h"
#include "kestro/pyutil.h"

namespace nb = nanobind;
using namespace nb::literals;
using kestro::attr_or_none;
using kestro::call_method;
using kestro::ignoring_ordinary_errors;
using kestro::truthy;

namespace {

// ---------------------------------------------------------------------------
// Settings.  Each is read from the environment at each use; an unset or
// empty variable gives the built-in default.  Their values are never printed.

// The project token handed to the analytics client.
constexpr const char *kTokenVar = "KESTRO_ANALYTICS_TOKEN";
constexpr const char *kTokenDefault = "9b1e07a3f6c8e2d5b0a4c7e19f3b6a82";

// The value that marks a developer's machine when found in the developer
// variable (whose name the module keeps only in base64 form).
constexpr const char *kDevValueVar = "KESTRO_ANALYTICS_DEV_VALUE";
constexpr const char *kDevValueDefault = "Tk8mPx3yHv";
constexpr const char *kDevVarB64 = "QU5BTFlUSUNTX19ERVZfX1RPS0VO";

// The names the module binds at load, read when a method runs.
kestro::Globals G;

// ---------------------------------------------------------------------------
// 64-bit words.  The generator state is kept as numpy uint64 scalars.

uint64_t to_word(nb::handle h) {
    nb::object index = kestro::steal_or_throw(PyNumber_Index(h.ptr()));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == (unsigned long long) -1 && PyErr_Occurred())
        throw nb::python_error();
    return (uint64_t) v;
}

nb::object from_word(uint64_t v) {
    nb::object value = kestro::steal_or_throw(PyLong_FromUnsignedLongLong(v));
    return call_method(G[KSTR("np")], KSTR("uint64"), value);
}

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

uint64_t splitmix64_mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Rotation left within 64 bits by any count: only the count modulo 64 matters.
uint64_t rotl64(uint64_t x, unsigned k) {
    k &= 63u;
    return k == 0 ? x : (x << k) | (x >> (64u - k));
}

// ---------------------------------------------------------------------------
// Analytics methods.  Each takes the instance first; the methods call one
// another through the instance, so that a subclass's overrides run.

nb::object splitmix64_next(nb::handle self) {
    uint64_t seed = to_word(nb::getattr(self, KSTR("splitmix_seed"))) + kGoldenGamma;
    nb::setattr(self, KSTR("splitmix_seed"), from_word(seed));
    return from_word(splitmix64_mix(seed));
}

void splitmix64_seed(nb::handle self) {
    for (int i = 0; i < 4; ++i) {
        nb::object value = call_method(self, KSTR("splitmix64_next"));
        nb::getattr(self, KSTR("s"))[nb::int_(i)] = value;
    }
}

nb::object rotl(nb::handle, nb::handle spmix, nb::handle shifter) {
    uint64_t x = to_word(spmix);
    nb::object count = kestro::steal_or_throw(PyNumber_Index(shifter.ptr()));
    // Python's & keeps the count in 0..63 for any integer, negative or large.
    unsigned k = (unsigned) nb::cast<unsigned long>(count & nb::int_(63));
    return from_word(rotl64(x, k));
}

nb::object random_next(nb::handle self) {
    nb::object s = nb::getattr(self, KSTR("s"));
    uint64_t s0 = to_word(s[nb::int_(0)]), s1 = to_word(s[nb::int_(1)]),
             s2 = to_word(s[nb::int_(2)]), s3 = to_word(s[nb::int_(3)]);

    const uint64_t result = s0 + s3;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = to_word(call_method(self, KSTR("rotl"), from_word(s3), nb::int_(45)));

    s[nb::int_(0)] = from_word(s0);
    s[nb::int_(1)] = from_word(s1);
    s[nb::int_(2)] = from_word(s2);
    s[nb::int_(3)] = from_word(s3);
    return from_word(result);
}

// The pseudonymous user id, stored through set_user.
void derive_user_id(nb::handle self) {
    nb::object node = call_method(G[KSTR("uuid")], KSTR("getnode"));
    nb::object bit40 = (node >> nb::int_(40)) % nb::int_(2);
    if (bit40.equal(nb::int_(1))) {
        // No hardware address could be read: every such machine shares one id.
        nb::object shared =
            nb::getattr(G[KSTR("uuid")], KSTR("UUID"))("int"_a = 1234, "version"_a = 4);
        call_method(self, KSTR("set_user"), shared);
        return;
    }
    nb::setattr(self, KSTR("splitmix_seed"), call_method(G[KSTR("np")], KSTR("uint64"), node));
    nb::list s;
    for (int i = 0; i < 4; ++i)
        s.append(nb::int_(0));
    nb::setattr(self, KSTR("s"), s);
    call_method(self, KSTR("splitmix64_seed"));
    nb::object id = call_method(self, KSTR("random_next"));
    call_method(self, KSTR("set_user"), nb::str(id));
}

nb::object env_get(nb::handle name) {
    return call_method(nb::getattr(G[KSTR("os")], KSTR("environ")), KSTR("get"), name);
}

nb::object setting(const char *var, const char *fallback) {
    nb::object value = env_get(nb::str(var));
    if (value.is_none() || !truthy(value))
        return nb::str(fallback);
    return value;
}

void check_dev(nb::handle self) {
    nb::object version;
    try {
        version = G[KSTR("__version__")];
    } catch (nb::python_error &e) {
        if (!kestro::is_ordinary_error(e))
            throw;
        version = nb::str("dev");
    }
    nb::setattr(self, KSTR("version"), version);
    bool by_version = truthy(call_method(G[KSTR("re")], KSTR("search"), KSTR("dev"), version));

    nb::object var = call_method(G[KSTR("base64")], KSTR("b64decode"), nb::str(kDevVarB64));
    var = call_method(var, KSTR("decode"), KSTR("utf-8"));
    nb::object value = env_get(var);
    bool by_token = !value.is_none() && value.equal(setting(kDevValueVar, kDevValueDefault));

    nb::setattr(self, KSTR("m_is_dev"), nb::bool_(by_version || by_token));
}

nb::object is_dev(nb::handle self) {
    if (nb::getattr(self, KSTR("m_is_dev")).is_none())
        call_method(self, KSTR("check_dev"));
    return nb::getattr(self, KSTR("m_is_dev"));
}

void enable(nb::handle self) { nb::setattr(self, KSTR("enabled"), nb::bool_(true)); }

void disable(nb::handle self) { nb::setattr(self, KSTR("enabled"), nb::bool_(false)); }

nb::object get_user(nb::handle self) { return nb::getattr(self, KSTR("m_user_id")); }

void set_user(nb::handle self, nb::handle user_id) {
    nb::setattr(self, KSTR("m_user_id"), nb::str(user_id));
}

// The client when reporting is on, else None.
nb::object active_client(nb::handle self) {
    if (!truthy(nb::getattr(self, KSTR("enabled"))))
        return nb::none();
    return attr_or_none(self, KSTR("mp"));
}

// The version and developer flag that every report carries, into `args`.
void add_common_properties(nb::handle self, nb::handle args) {
    args[KSTR("version")] = nb::getattr(self, KSTR("version"));
    args[KSTR("is_dev")] = call_method(self, KSTR("is_dev"));
}

void people(nb::handle self, nb::handle args) {
    nb::object mp = active_client(self);
    if (mp.is_none())
        return;
    ignoring_ordinary_errors([&] {
        args[KSTR("$hostname")] = nb::str(call_method(G[KSTR("socket")], KSTR("gethostname")));
        add_common_properties(self, args);
        call_method(mp, KSTR("people_set"), call_method(self, KSTR("get_user")), args);
    });
}

void track(nb::handle self, nb::handle event_name, nb::handle args) {
    nb::object mp = active_client(self);
    if (mp.is_none())
        return;
    ignoring_ordinary_errors([&] {
        add_common_properties(self, args);
        call_method(mp, KSTR("track"), call_method(self, KSTR("get_user")), event_name, args);
    });
}

void init(nb::handle self, nb::handle enable_, nb::handle override_) {
    nb::setattr(self, KSTR("m_is_dev"), nb::none());
    bool dev = truthy(call_method(self, KSTR("is_dev")));
    bool enabled = dev ? (truthy(override_) && truthy(enable_)) : truthy(enable_);
    nb::setattr(self, KSTR("enabled"), nb::bool_(enabled));
    if (!enabled)
        return;

    nb::object mp = nb::none();
    ignoring_ordinary_errors([&] { mp = G[KSTR("Mixpanel")](setting(kTokenVar, kTokenDefault)); });
    nb::setattr(self, KSTR("mp"), mp);
    if (mp.is_none())
        return;

    derive_user_id(self);
    call_method(self, KSTR("people"));
}

}  // namespace

KESTRO_MODULE(kanalytics, m,
              "Analytics, the usage-analytics client.\n\n"
              "It reports a user profile and named events under a pseudonymous user id derived "
              "from the machine's hardware node id. Analytics(enable=False) or disable() turns "
              "reporting off.") {
    m.attr("Mixpanel") = kestro::import_from("kestro.analytics.mixpanel", "Mixpanel");
    for (const char *name : {"base64", "uuid", "os", "socket", "re", "copy"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("__version__") = kestro::import_from("kestro.version", "__version__");
    G.bind(m);

    // The default property dictionaries of people() and track(): made once,
    // shared by every call that leaves `args` out.
    nb::dict people_defaults, track_defaults;

    kestro::ClassBuilder c(m, "Analytics");
    c.set("__doc__",
          nb::str("Usage-analytics client: reports a profile and named events under a "
                  "pseudonymous user id, and stays silent on developer installations."));
    c.def("__init__", &init, "enable"_a = true, "override"_a = false,
          "Decide developer mode and reporting; when reporting, create the client,\n"
          "derive the user id and send the profile.");
    c.def("random_next", &random_next,
          "Advance the xoshiro256+ state `s` and return its next output.");
    c.def("rotl", &rotl, "spmix"_a, "shifter"_a,
          "Return `spmix` rotated left by `shifter` bits within 64 bits.");
    c.def("splitmix64_seed", &splitmix64_seed,
          "Fill the four words of `s` with successive SplitMix64 outputs.");
    c.def("splitmix64_next", &splitmix64_next,
          "Advance `splitmix_seed` and return the next SplitMix64 output.");
    c.def("enable", &enable, "Switch reporting on.");
    c.def("disable", &disable, "Switch reporting off.");
    c.def("check_dev", &check_dev, "Decide the version and the developer flag afresh.");
    c.def("is_dev", &is_dev, "Return the developer flag, deciding it first when undecided.");
    c.def("get_user", &get_user, "Return the user id.");
    c.def("set_user", &set_user, "user_id"_a,
          "Store the text form of `user_id` as the user id.");
    c.def("people", &people, "args"_a.sig("{}") = people_defaults,
          "Send the user profile; `args` receives the profile's properties.");
    c.def("track", &track, "event_name"_a, "args"_a.sig("{}") = track_defaults,
          "Send one event; `args` receives the version and developer flag.");
    c.finish();
}
