"""Usage analytics: user id, developer mode, client states and what is reported."""

import copy
import itertools
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

import kestro.analytics.kanalytics as kan
from kestro.analytics.mixpanel import Mixpanel as StandInClient

Analytics = kan.Analytics

MASK = (1 << 64) - 1
GAMMA = 0x9E3779B97F4A7C15
SHARED_ID = "00000000-0000-4000-8000-0000000004d2"
DEFAULT_TOKEN = "9b1e07a3f6c8e2d5b0a4c7e19f3b6a82"
DEFAULT_DEV_VALUE = "Tk8mPx3yHv"
NODE = 0x0000_1234_5678_9ABC  # bit 40 clear: a hardware address
ENV_VARS = ("ANALYTICS__DEV__TOKEN", "KESTRO_ANALYTICS_TOKEN", "KESTRO_ANALYTICS_DEV_VALUE")


# Reference generators, in plain Python integers.
def splitmix64(seed):
    while True:
        seed = (seed + GAMMA) & MASK
        z = seed
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK
        yield z ^ (z >> 31)


def xoshiro256plus(state):
    s0, s1, s2, s3 = state
    while True:
        result = (s0 + s3) & MASK
        t = (s1 << 17) & MASK
        s2 ^= s0
        s3 ^= s1
        s1 ^= s2
        s0 ^= s3
        s2 ^= t
        s3 = ((s3 << 45) | (s3 >> 19)) & MASK
        yield result


def reference_outputs(node, count):
    seeder = splitmix64(node)
    gen = xoshiro256plus([next(seeder) for _ in range(4)])
    return [next(gen) for _ in range(count)]


@pytest.fixture(autouse=True)
def machine(monkeypatch):
    """A release installation on a machine with a known node and host name."""
    for var in ENV_VARS:
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setattr(kan, "__version__", "1.2.3")
    monkeypatch.setattr(kan.uuid, "getnode", lambda: NODE)
    monkeypatch.setattr(kan.socket, "gethostname", lambda: "test-host")


@pytest.fixture
def clients(monkeypatch):
    """Replaces the module's client class; returns the clients made so far.

    Each client records every call with its positional arguments (the very
    objects given), its keyword arguments and a copy of the properties as
    they were at the time of the call."""
    made = []

    class Client:
        def __init__(self, *args, **kwargs):
            self.args, self.kwargs, self.calls = args, kwargs, []
            made.append(self)

        def people_set(self, *args, **kwargs):
            self.calls.append(("people_set", args, kwargs, copy.deepcopy(args[-1])))

        def track(self, *args, **kwargs):
            self.calls.append(("track", args, kwargs, copy.deepcopy(args[-1])))

    monkeypatch.setattr(kan, "Mixpanel", Client)
    return made


def sent(obj):
    return [] if getattr(obj, "mp", None) is None else obj.mp.calls


# --- The class ---------------------------------------------------------------

def test_analytics_is_an_ordinary_class(clients):
    assert type(Analytics) is type and Analytics.__bases__ == (object,)
    assert Analytics.__module__ == "kestro.analytics.kanalytics"
    methods = {name: f for name, f in vars(Analytics).items() if callable(f)}
    assert len(methods) == 13
    for name, f in methods.items():
        assert (f.__name__, f.__qualname__, f.__module__) == (
            name, f"Analytics.{name}", "kestro.analytics.kanalytics")

    class Fixed(Analytics):
        def random_next(self):
            return 7

    a = Fixed()
    assert a.get_user() == "7"
    assert copy.copy(a).mp is a.mp
    a.extra = 1
    assert vars(a)["extra"] == 1


# --- User id -------------------------------------------------------------------

@pytest.mark.parametrize(
    "node, expected",
    [
        (0, "15757075719729598363"),  # worked out by hand from the generators
        (1, "201453059313051084"),
        (NODE, None),
        (1 << 41, None),  # bit 40 clear, a higher bit set: still a hardware address
        (0xFEFF_FFFF_FFFF, None),
    ],
)
def test_user_id_from_hardware_address(monkeypatch, clients, node, expected):
    monkeypatch.setattr(kan.uuid, "getnode", lambda: node)
    a = Analytics()
    want = str(reference_outputs(node, 1)[0])
    if expected is not None:
        assert want == expected
    assert a.get_user() == want and type(a.get_user()) is str
    assert not want.startswith("0") or want == "0"
    assert Analytics().get_user() == want  # the same on every construction

    assert type(a.splitmix_seed) is np.uint64
    assert int(a.splitmix_seed) == (node + 4 * GAMMA) & MASK
    assert type(a.s) is list and all(type(w) is np.uint64 for w in a.s)
    # Further draws continue the same sequence.
    nxt = [a.random_next(), a.random_next()]
    assert all(type(v) is np.uint64 for v in nxt)
    assert [int(v) for v in nxt] == reference_outputs(node, 3)[1:]


@pytest.mark.parametrize("node", [1 << 40, (1 << 40) | 0xABCDEF, 0xFFFF_FFFF_FFFF, 0x0311_2233_4455])
def test_random_node_shares_one_fixed_id(monkeypatch, clients, node):
    monkeypatch.setattr(kan.uuid, "getnode", lambda: node)
    a = Analytics()
    assert a.get_user() == SHARED_ID
    assert not hasattr(a, "splitmix_seed") and not hasattr(a, "s")
    assert clients[0].calls[0][1][0] == SHARED_ID


def test_splitmix_seeding_of_node_zero():
    a = Analytics(enable=False)
    a.splitmix_seed = np.uint64(0)
    a.s = [0, 0, 0, 0]
    state = a.s
    assert a.splitmix64_seed() is None
    assert a.s is state
    assert [int(w) for w in a.s] == [
        0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4, 0x06C45D188009454F, 0xF88BB8A8724C81EC]
    assert int(a.splitmix_seed) == (4 * GAMMA) & MASK
    out = a.splitmix64_next()
    assert type(out) is np.uint64 and int(out) == next(itertools.islice(splitmix64(0), 4, None))


@pytest.mark.parametrize("shifter", [0, 1, 19, 45, 63, 64, 65, 300, -1, np.uint8(45)])
def test_rotl_rotates_by_any_count(shifter):
    a = Analytics(enable=False)
    x = 0x8000_0000_0000_0001 | 0x0123_4567_89AB_CDE0
    k = int(shifter) % 64
    want = ((x << k) | (x >> (64 - k))) & MASK
    for value in (x, np.uint64(x)):
        got = a.rotl(value, shifter)
        assert type(got) is np.uint64 and int(got) == want
    assert int(a.rotl(1, 45)) == 1 << 45 and int(a.rotl(1 << 20, 45)) == 2


def test_generator_needs_its_state():
    a = Analytics(enable=False)
    for method in (a.random_next, a.splitmix64_next, a.splitmix64_seed):
        with pytest.raises(AttributeError):
            method()


def test_user_id_errors_reach_the_creator(monkeypatch, clients):
    def broken():
        raise OSError("no node")

    monkeypatch.setattr(kan.uuid, "getnode", broken)
    with pytest.raises(OSError, match="no node"):
        Analytics()


def test_set_and_get_user():
    a = Analytics(enable=False)
    with pytest.raises(AttributeError, match="m_user_id"):
        a.get_user()
    a.set_user(42)
    assert a.get_user() == "42"


# --- Developer mode --------------------------------------------------------------

@pytest.mark.parametrize(
    "version, token, dev",
    [
        ("1.2.3", None, False),
        ("1.2.3.dev4", None, True),
        ("dev", None, True),
        ("1.2.3-Dev", None, False),
        ("1.2.3", DEFAULT_DEV_VALUE, True),
        ("1.2.3", DEFAULT_DEV_VALUE.lower(), False),
        ("1.2.3", DEFAULT_DEV_VALUE + " ", False),
        ("1.2.3", "", False),
    ],
)
def test_developer_mode(monkeypatch, clients, version, token, dev):
    monkeypatch.setattr(kan, "__version__", version)
    if token is not None:
        monkeypatch.setenv("ANALYTICS__DEV__TOKEN", token)
    a = Analytics()
    assert a.is_dev() is dev and a.m_is_dev is dev and a.version == version
    # Developers are silent unless they insist.
    assert a.enabled is not dev
    assert len(clients) == (0 if dev else 1)
    if dev:
        assert not hasattr(a, "mp") and not hasattr(a, "m_user_id")


def test_unreadable_version_counts_as_dev(monkeypatch, clients):
    monkeypatch.delattr(kan, "__version__")
    a = Analytics()
    assert a.version == "dev" and a.is_dev() is True and clients == []


def test_developer_flag_is_decided_once(monkeypatch, clients):
    a = Analytics()
    monkeypatch.setenv("ANALYTICS__DEV__TOKEN", DEFAULT_DEV_VALUE)
    assert a.is_dev() is False
    a.check_dev()
    assert a.is_dev() is True


@pytest.mark.parametrize(
    "kwargs, reports",
    [({"override": True}, True), ({"override": True, "enable": False}, False), ({}, False)],
)
def test_developer_override(monkeypatch, clients, kwargs, reports):
    monkeypatch.setattr(kan, "__version__", "2.0.dev1")
    a = Analytics(**kwargs)
    assert a.enabled is reports
    if reports:
        assert sent(a)[0][3] == {"$hostname": "test-host", "version": "2.0.dev1", "is_dev": True}
    else:
        assert clients == []


# --- Client states -----------------------------------------------------------------

def test_release_installation_reports(clients):
    a = Analytics()
    (client,) = clients
    assert client.args == (DEFAULT_TOKEN,) and client.kwargs == {}
    assert a.mp is client and a.enabled is True and a.m_is_dev is False
    ((name, args, kwargs, props),) = client.calls
    assert (name, args[0], kwargs) == ("people_set", a.get_user(), {})
    assert props == {"$hostname": "test-host", "version": "1.2.3", "is_dev": False}


@pytest.mark.parametrize("later", ["track", "people"])
def test_refused_object_stays_silent(clients, later):
    a = Analytics(enable=False)
    assert a.enabled is False and a.m_is_dev is False and not hasattr(a, "mp")
    a.enable()
    assert a.enabled is True
    props = {"k": 1}
    assert (a.track("ev", props) if later == "track" else a.people(props)) is None
    assert props == {"k": 1} and clients == []
    with pytest.raises(AttributeError):
        a.get_user()


def test_failed_client_leaves_object_silent(monkeypatch):
    made = []

    def failing(token):
        made.append(token)
        raise ValueError("no service")

    monkeypatch.setattr(kan, "Mixpanel", failing)
    a = Analytics()
    assert made == [DEFAULT_TOKEN] and a.mp is None
    assert not hasattr(a, "m_user_id")
    a.enable()
    a.track("ev", {})
    a.people()
    assert made == [DEFAULT_TOKEN]  # no retry


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupt_while_creating_client_passes(monkeypatch, interrupt):
    def client(token):
        raise interrupt()

    monkeypatch.setattr(kan, "Mixpanel", client)
    with pytest.raises(interrupt):
        Analytics()


def test_disable_and_enable(clients):
    a = Analytics()
    a.disable()
    props = {"step": 3}
    a.track("epoch", props)
    a.people()
    assert props == {"step": 3} and len(sent(a)) == 1
    a.enable()
    a.track("epoch", props)
    assert sent(a)[-1][:3] == ("track", (a.get_user(), "epoch", props), {})


# --- What people and track hand to the client ----------------------------------------

def test_people_writes_into_callers_dictionary(clients):
    a = Analytics()
    props = {"version": "old", "team": "vision"}
    a.people(props)
    name, args, kwargs, snapshot = sent(a)[-1]
    assert name == "people_set" and kwargs == {}
    assert args[0] == a.get_user() and args[1] is props
    assert props == snapshot == {
        "version": "1.2.3", "team": "vision", "$hostname": "test-host", "is_dev": False}


def test_track_passes_event_and_properties_on(clients):
    a = Analytics()
    event = ("not", "a", "string")
    props = {"is_dev": "x", "loss": 0.5}
    a.track(event, args=props)
    name, args, kwargs, snapshot = sent(a)[-1]
    assert name == "track" and kwargs == {}
    assert args[0] == a.get_user() and args[1] is event and args[2] is props
    assert props == snapshot == {"is_dev": False, "loss": 0.5, "version": "1.2.3"}


def test_default_dictionaries_are_shared(monkeypatch, clients):
    a = Analytics()
    monkeypatch.setattr(kan.socket, "gethostname", lambda: "other-host")
    monkeypatch.setattr(kan, "__version__", "9.9")
    b = Analytics()
    a.track("one")
    b.track("two")
    (_, args_a, _, _), (_, args_b, _, _) = sent(a)[-1], sent(b)[-1]
    track_default = args_a[2]
    assert args_b[2] is track_default
    assert track_default == {"version": "9.9", "is_dev": False}

    people_a, people_b = sent(a)[0][1][1], sent(b)[0][1][1]
    assert people_a is people_b and people_a is not track_default
    a.people()
    assert sent(a)[-1][1][1] is people_a
    assert people_a == {"$hostname": "other-host", "version": "1.2.3", "is_dev": False}


# --- Errors -----------------------------------------------------------------------------

def failing_hostname():
    raise OSError("no host")


class FailingClientMethod(Exception):
    pass


@pytest.mark.parametrize(
    "method, where",
    [("people", "hostname"), ("people", "args"), ("people", "user"), ("people", "client"),
     ("track", "args"), ("track", "user"), ("track", "client")],
)
def test_ordinary_errors_are_swallowed(monkeypatch, clients, method, where):
    a = Analytics()
    before = len(sent(a))
    props = {}
    if where == "hostname":
        monkeypatch.setattr(kan.socket, "gethostname", failing_hostname)
    elif where == "args":
        props = types.MappingProxyType({})
    elif where == "user":
        del a.m_user_id
    else:
        def fail(*args):
            raise FailingClientMethod()

        monkeypatch.setattr(a.mp, "people_set" if method == "people" else "track", fail)

    call = a.people if method == "people" else (lambda p: a.track("ev", p))
    assert call(props) is None
    assert len(sent(a)) == before
    if where in ("user", "client"):  # keys written before the error stay
        assert props["version"] == "1.2.3" and props["is_dev"] is False


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("method", ["people", "track"])
def test_interrupts_pass_to_the_caller(monkeypatch, clients, method, interrupt):
    a = Analytics()

    def stop(*args):
        raise interrupt()

    monkeypatch.setattr(a.mp, "people_set" if method == "people" else "track", stop)
    with pytest.raises(interrupt):
        a.people({}) if method == "people" else a.track("ev", {})


# --- Settings from the environment ---------------------------------------------------

@pytest.mark.parametrize("value, token", [(None, DEFAULT_TOKEN), ("", DEFAULT_TOKEN),
                                          ("0123456789abcdef0123456789abcdef", None)])
def test_token_setting(monkeypatch, clients, capsys, value, token):
    if value is not None:
        monkeypatch.setenv("KESTRO_ANALYTICS_TOKEN", value)
    a = Analytics()
    a.track("ev")
    assert a.mp.args == (token or value,)
    out = capsys.readouterr()
    assert out.out == out.err == ""


def test_developer_value_setting(monkeypatch, clients, capsys):
    monkeypatch.setenv("KESTRO_ANALYTICS_DEV_VALUE", "Zq9Lk2Mn4P")
    monkeypatch.setenv("ANALYTICS__DEV__TOKEN", DEFAULT_DEV_VALUE)
    assert Analytics().is_dev() is False  # the built-in value no longer opens
    monkeypatch.setenv("ANALYTICS__DEV__TOKEN", "Zq9Lk2Mn4P")
    assert Analytics().is_dev() is True
    monkeypatch.setenv("KESTRO_ANALYTICS_DEV_VALUE", "")
    assert Analytics().is_dev() is False  # empty: back to the built-in value
    out = capsys.readouterr()
    assert "Zq9Lk2Mn4P" not in out.out + out.err


# --- The stand-in client and loading ----------------------------------------------------

def test_stand_in_client_records_what_it_is_given():
    a = Analytics()
    assert isinstance(a.mp, StandInClient) and a.mp.token == DEFAULT_TOKEN
    props = {"n": 1}
    a.track("ev", props)
    props["n"] = 2
    assert a.mp.profiles == [(a.get_user(), {"$hostname": "test-host", "version": "1.2.3",
                                             "is_dev": False})]
    assert a.mp.events == [(a.get_user(), "ev", {"n": 1, "version": "1.2.3", "is_dev": False})]


@pytest.mark.parametrize("module, name", [("kestro.version", "__version__"),
                                          ("kestro.analytics.mixpanel", "Mixpanel")])
def test_missing_outside_name_fails_loading(tmp_path, module, name):
    code = f"""
        import sys, types
        import kestro, kestro.analytics
        sys.modules[{module!r}] = types.ModuleType({module!r})
        try:
            import kestro.analytics.kanalytics
        except ImportError as e:
            print("ImportError", e)
    """
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120, env=dict(os.environ))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith(f"ImportError cannot import name '{name}' from '{module}'")
