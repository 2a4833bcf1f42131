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
#include <exception>
#include <utility>

#include <nanobind/nanobind.h>

#include "kestro/module.h"

namespace nb = nanobind;
using namespace nb::literals;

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

// ---------------------------------------------------------------------------
// Small helpers for a class that lives in Python's own object model.

// The module object (a strong reference, set when the module body runs).
PyObject *g_module = nullptr;

// A name of the module's namespace, looked up when a method runs.
nb::object global(const char *name) {
    PyObject *dict = PyModule_GetDict(g_module);
    nb::str key(name);
    PyObject *value = PyDict_GetItemWithError(dict, key.ptr());
    if (!value) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

// `from <module> import <name>`: a missing name is an import error.
nb::object import_from(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    PyObject *value = PyObject_GetAttrString(mod.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        throw nb::python_error();
    }
    return nb::steal(value);
}

bool truth(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0)
        throw nb::python_error();
    return r != 0;
}

// getattr(obj, name, None): only a missing attribute reads as None.
nb::object attr_or_none(nb::handle obj, const char *name) {
    PyObject *value = PyObject_GetAttrString(obj.ptr(), name);
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

bool is_ordinary(nb::python_error &e) { return e.matches(PyExc_Exception); }

// Runs `body`; ordinary errors (the Exception family) are dropped, while
// interrupts (KeyboardInterrupt, SystemExit, ...) pass to the caller.
template <typename Body>
void ignoring_ordinary_errors(Body &&body) {
    try {
        body();
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
    } catch (const std::exception &) {
        // Failed conversions and the like: ordinary errors as well.
    }
}

// An ordinary Python class: type(name, (object,), namespace).
nb::object make_plain_class(nb::handle module, const char *name, const char *doc) {
    nb::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    nb::handle type_type((PyObject *) &PyType_Type);
    nb::handle object_type((PyObject *) &PyBaseObject_Type);
    return type_type(name, nb::make_tuple(object_type), ns);
}

// Adds a method written in C++ to such a class; the first parameter of `f`
// receives `self`.
template <typename Func, typename... Extra>
void def_method(nb::handle cls, const char *name, Func &&f, const Extra &...extra) {
    nb::cpp_function_def(std::forward<Func>(f), nb::scope(cls), nb::name(name),
                         nb::is_method(), extra...);
}

// ---------------------------------------------------------------------------
// 64-bit words.  The generator state is kept as numpy uint64 scalars.

uint64_t to_word(nb::handle h) {
    nb::object index = nb::steal(PyNumber_Index(h.ptr()));
    if (!index.is_valid())
        throw nb::python_error();
    unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
    if (v == (unsigned long long) -1 && PyErr_Occurred())
        throw nb::python_error();
    return (uint64_t) v;
}

nb::object from_word(uint64_t v) {
    nb::object value = nb::steal(PyLong_FromUnsignedLongLong(v));
    if (!value.is_valid())
        throw nb::python_error();
    return global("np").attr("uint64")(value);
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
// Analytics methods.

nb::object splitmix64_next(nb::handle self) {
    uint64_t seed = to_word(self.attr("splitmix_seed")) + kGoldenGamma;
    nb::setattr(self, "splitmix_seed", from_word(seed));
    return from_word(splitmix64_mix(seed));
}

void splitmix64_seed(nb::handle self) {
    for (int i = 0; i < 4; ++i) {
        nb::object value = self.attr("splitmix64_next")();
        self.attr("s")[nb::int_(i)] = value;
    }
}

nb::object rotl(nb::handle, nb::handle spmix, nb::handle shifter) {
    uint64_t x = to_word(spmix);
    nb::object count = nb::steal(PyNumber_Index(shifter.ptr()));
    if (!count.is_valid())
        throw nb::python_error();
    // Python's & keeps the count in 0..63 for any integer, negative or large.
    unsigned k = (unsigned) nb::cast<unsigned long>(count & nb::int_(63));
    return from_word(rotl64(x, k));
}

nb::object random_next(nb::handle self) {
    nb::object s = self.attr("s");
    uint64_t s0 = to_word(s[nb::int_(0)]), s1 = to_word(s[nb::int_(1)]),
             s2 = to_word(s[nb::int_(2)]), s3 = to_word(s[nb::int_(3)]);

    const uint64_t result = s0 + s3;
    const uint64_t t = s1 << 17;
    s2 ^= s0;
    s3 ^= s1;
    s1 ^= s2;
    s0 ^= s3;
    s2 ^= t;
    s3 = to_word(self.attr("rotl")(from_word(s3), 45));

    s[nb::int_(0)] = from_word(s0);
    s[nb::int_(1)] = from_word(s1);
    s[nb::int_(2)] = from_word(s2);
    s[nb::int_(3)] = from_word(s3);
    return from_word(result);
}

// The pseudonymous user id, stored through set_user.
void derive_user_id(nb::handle self) {
    nb::object node = global("uuid").attr("getnode")();
    nb::object bit40 = (node >> nb::int_(40)) % nb::int_(2);
    if (bit40.equal(nb::int_(1))) {
        // No hardware address could be read: every such machine shares one id.
        self.attr("set_user")(global("uuid").attr("UUID")("int"_a = 1234, "version"_a = 4));
        return;
    }
    nb::setattr(self, "splitmix_seed", global("np").attr("uint64")(node));
    nb::list s;
    for (int i = 0; i < 4; ++i)
        s.append(nb::int_(0));
    nb::setattr(self, "s", s);
    self.attr("splitmix64_seed")();
    nb::object id = self.attr("random_next")();
    self.attr("set_user")(nb::str(id));
}

nb::object env_get(nb::handle name) {
    return global("os").attr("environ").attr("get")(name);
}

nb::object setting(const char *var, const char *fallback) {
    nb::object value = env_get(nb::str(var));
    if (value.is_none() || !truth(value))
        return nb::str(fallback);
    return value;
}

void check_dev(nb::handle self) {
    nb::object version;
    try {
        version = global("__version__");
    } catch (nb::python_error &e) {
        if (!is_ordinary(e))
            throw;
        version = nb::str("dev");
    }
    nb::setattr(self, "version", version);
    bool by_version = truth(global("re").attr("search")("dev", version));

    nb::object var = global("base64").attr("b64decode")(kDevVarB64).attr("decode")("utf-8");
    nb::object value = env_get(var);
    bool by_token = !value.is_none() && value.equal(setting(kDevValueVar, kDevValueDefault));

    nb::setattr(self, "m_is_dev", nb::bool_(by_version || by_token));
}

nb::object is_dev(nb::handle self) {
    if (self.attr("m_is_dev").is_none())
        self.attr("check_dev")();
    return self.attr("m_is_dev");
}

void enable(nb::handle self) { nb::setattr(self, "enabled", nb::bool_(true)); }

void disable(nb::handle self) { nb::setattr(self, "enabled", nb::bool_(false)); }

nb::object get_user(nb::handle self) { return self.attr("m_user_id"); }

void set_user(nb::handle self, nb::handle user_id) {
    nb::setattr(self, "m_user_id", nb::str(user_id));
}

// The client when reporting is on, else None.
nb::object active_client(nb::handle self) {
    if (!truth(self.attr("enabled")))
        return nb::none();
    return attr_or_none(self, "mp");
}

void people(nb::handle self, nb::handle args) {
    nb::object mp = active_client(self);
    if (mp.is_none())
        return;
    ignoring_ordinary_errors([&] {
        args["$hostname"] = nb::str(global("socket").attr("gethostname")());
        args["version"] = self.attr("version");
        args["is_dev"] = self.attr("is_dev")();
        mp.attr("people_set")(self.attr("get_user")(), args);
    });
}

void track(nb::handle self, nb::handle event_name, nb::handle args) {
    nb::object mp = active_client(self);
    if (mp.is_none())
        return;
    ignoring_ordinary_errors([&] {
        args["version"] = self.attr("version");
        args["is_dev"] = self.attr("is_dev")();
        mp.attr("track")(self.attr("get_user")(), event_name, args);
    });
}

void init(nb::handle self, nb::handle enable_, nb::handle override_) {
    nb::setattr(self, "m_is_dev", nb::none());
    bool dev = truth(self.attr("is_dev")());
    bool enabled = dev ? (truth(override_) && truth(enable_)) : truth(enable_);
    nb::setattr(self, "enabled", nb::bool_(enabled));
    if (!enabled)
        return;

    nb::object mp = nb::none();
    ignoring_ordinary_errors([&] {
        mp = global("Mixpanel")(setting(kTokenVar, kTokenDefault));
    });
    nb::setattr(self, "mp", mp);
    if (mp.is_none())
        return;

    derive_user_id(self);
    self.attr("people")();
}

}  // namespace

KESTRO_MODULE(kanalytics, m) {
    if (g_module != m.ptr()) {
        Py_XDECREF(g_module);
        g_module = m.inc_ref().ptr();
    }

    m.attr("Mixpanel") = import_from("kestro.analytics.mixpanel", "Mixpanel");
    for (const char *name : {"base64", "uuid", "os", "socket", "re", "copy"})
        m.attr(name) = nb::module_::import_(name);
    m.attr("np") = nb::module_::import_("numpy");
    m.attr("__version__") = import_from("kestro.version", "__version__");

    // The default property dictionaries of people() and track(): made once,
    // shared by every call that leaves `args` out.
    nb::dict people_defaults, track_defaults;

    nb::object cls = make_plain_class(
        m, "Analytics",
        "Usage-analytics client: reports a profile and named events under a "
        "pseudonymous user id, and stays silent on developer installations.");

    def_method(cls, "__init__", &init, nb::arg("enable") = true, nb::arg("override") = false,
               "Decide developer mode and reporting; when reporting, create the client,\n"
               "derive the user id and send the profile.");
    def_method(cls, "random_next", &random_next,
               "Advance the xoshiro256+ state `s` and return its next output.");
    def_method(cls, "rotl", &rotl, nb::arg("spmix"), nb::arg("shifter"),
               "Return `spmix` rotated left by `shifter` bits within 64 bits.");
    def_method(cls, "splitmix64_seed", &splitmix64_seed,
               "Fill the four words of `s` with successive SplitMix64 outputs.");
    def_method(cls, "splitmix64_next", &splitmix64_next,
               "Advance `splitmix_seed` and return the next SplitMix64 output.");
    def_method(cls, "enable", &enable, "Switch reporting on.");
    def_method(cls, "disable", &disable, "Switch reporting off.");
    def_method(cls, "check_dev", &check_dev,
               "Decide the version and the developer flag afresh.");
    def_method(cls, "is_dev", &is_dev,
               "Return the developer flag, deciding it first when undecided.");
    def_method(cls, "get_user", &get_user, "Return the user id.");
    def_method(cls, "set_user", &set_user, nb::arg("user_id"),
               "Store the text form of `user_id` as the user id.");
    def_method(cls, "people", &people, nb::arg("args").sig("{}") = people_defaults,
               "Send the user profile; `args` receives the profile's properties.");
    def_method(cls, "track", &track, nb::arg("event_name"),
               nb::arg("args").sig("{}") = track_defaults,
               "Send one event; `args` receives the version and developer flag.");

    m.attr("Analytics") = cls;
}
