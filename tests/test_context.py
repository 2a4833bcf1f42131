"""The context's commands and the utility module."""

import os
import time

import numpy as np
import pytest

import kestro
from kestro import utils
from kestro.proto import kobj_msg

from frames import connection


def test_package_binds_context_and_launch_returns_a_usable_context(engine):
    assert kestro.Context is kestro.context.Context
    ctx = engine.context
    assert ctx.launch() is ctx
    assert ctx.objects == {}


@pytest.mark.parametrize(
    "resolve, expected",
    [(False, "forms/components/xai_radio_buttons.kst"),
     (True, os.path.abspath("forms/components/xai_radio_buttons.kst"))],
)
def test_load_sends_the_form_path_for_the_panel_at_once(engine, resolve, expected):
    from kestro.load import Load

    panel = engine.context.panel("Strip")
    command = engine.context.load("forms/components/xai_radio_buttons.kst", panel,
                                  parse_api_tags=False, resolve_absolute_path=resolve)
    (msg,) = engine.take()
    assert (msg.type, list(msg.filepath), msg.panel_id.value) == ("Load", [expected], panel.proto.id)
    assert type(command) is Load and msg.id == command.proto.id
    assert command.objects() == {} and list(command.copy.filepath) == [expected]


def test_universe_reset_sends_one_clear_command(engine):
    from kestro.render.universe_reset import UniverseReset

    command = engine.context.universe_reset()
    assert type(command) is UniverseReset and engine.debug_flags() == [False]
    (msg,) = engine.take()
    assert msg.type == "UniverseReset" and msg.universe_reset.clear is True
    assert msg.id == command.proto.id


def test_factories_register_what_they_make(engine):
    ctx = engine.context
    a, b = ctx.panel("A"), ctx.panel("B", 0.5, 0.5, 0.1, 0.2, navigation="2d", has_border=False)
    assert list(ctx.objects.values()) == [a, b]
    assert engine.sent() == []  # factories send nothing


def test_wait_until_returns_as_soon_as_the_predicate_holds():
    calls = []

    def ready():
        calls.append(1)
        return len(calls) >= 3 and "answer"

    assert utils.wait_until(ready, 5) == "answer"
    assert len(calls) == 3


@pytest.mark.parametrize("timeout", [0, -1, 0.01])
def test_wait_until_evaluates_once_at_least_and_gives_up_false(timeout):
    calls = []
    start = time.monotonic()
    assert not utils.wait_until(lambda: calls.append(1), timeout)
    assert len(calls) >= 1
    assert time.monotonic() - start < 2


def _polls_at_most(n):
    """A predicate that stays false and fails the test on its (n+1)th call,
    so that a wait that would never end fails instead of hanging."""
    calls = []

    def predicate():
        calls.append(1)
        assert len(calls) <= n, "still polling"
        return False

    return predicate


@pytest.mark.parametrize(
    "timeout, outcome",
    [
        # numbers that end the wait at once: NaN compares false with everything
        (float("nan"), None), (-float("nan"), None), (np.float32("nan"), None),
        (-float("inf"), None), (np.float64(-1), None),
        # what is no number of seconds is refused before the first poll; an
        # empty array's comparison is an empty array, false for ever
        (np.zeros(0), TypeError), (np.array([], dtype=object), TypeError),
        (np.zeros(2), TypeError), (None, TypeError), ("5", TypeError), (b"1", TypeError),
    ],
)
def test_wait_until_takes_the_timeout_as_a_number(timeout, outcome):
    predicate = _polls_at_most(1)
    if outcome is None:
        assert utils.wait_until(predicate, timeout) is False
    else:
        with pytest.raises(outcome, match="timeout must be a number of seconds"):
            utils.wait_until(predicate, timeout)


@pytest.mark.parametrize(
    "image, expected",
    [
        (np.array([[[0.0], [0.5]], [[1.0], [0.25]]]), [[[0], [128]], [[255], [64]]]),
        (np.full((2, 2, 3), 7), np.zeros((2, 2, 3))),  # flat image: no division by zero
    ],
)
def test_remap_spreads_an_image_over_bytes(image, expected):
    out = utils.remap(image)
    assert out.dtype == np.uint8 and out.shape == image.shape
    np.testing.assert_array_equal(out, expected)


WRAP = "to stream to the engine at an address, wrap it in a connection: Context(Socket((host, port)))"


class _NoSend:
    add_to_q = None


@pytest.mark.parametrize("socket, says", [
    (("127.0.0.1", 9000), f"not ('127.0.0.1', 9000); {WRAP}"),
    (["127.0.0.1", 9000], f"not ['127.0.0.1', 9000]; {WRAP}"),
    ("127.0.0.1:9000", f"not '127.0.0.1:9000'; {WRAP}"),
    (9000, "not 9000"),
    (_NoSend(), "not <"),  # add_to_q there but not callable
    (kestro.socket.Socket, "not <class 'kestro.socket.Socket'>; make one: Context(Socket(...))"),
])
def test_what_is_no_connection_is_refused_at_construction(socket, says):
    with pytest.raises(TypeError) as caught:
        kestro.Context(socket)
    text = str(caught.value)
    assert text.startswith("socket must be an engine connection, an object with a callable "
                           "add_to_q such as kestro.socket.Socket((host, port)), or None")
    assert says in text
    assert (WRAP in text) == isinstance(socket, (tuple, list, str))


@pytest.mark.parametrize("kind", ["recording", "streaming", "add_to_q"])
def test_a_connection_is_taken_as_given_and_sent_through(kind):
    with connection(kind) as (conn, bodies):
        ctx = kestro.Context(conn)
        assert ctx.socket is conn
        ctx.text("hello").update()
    (body,) = bodies
    msg = kobj_msg.Kobj.FromString(body)
    assert msg.type == "Text" and msg.text.str_text == "hello"


def test_no_connection_is_a_new_recording_one():
    a, b = kestro.Context(), kestro.Context(None)
    assert type(a.socket) is kestro.socket.Socket and not a.socket.streaming
    assert a.socket is not b.socket
    a.text("x").update()
    assert len(a.socket.sent) == 1 and b.socket.sent == []


def test_a_new_connection_set_on_the_context_reaches_its_objects():
    """The engine's connection closed (an engine that hung up): setting the
    context's socket, as the closing error says, points the objects its
    factories made at the new connection, and the factories make theirs on
    it; an object pointed elsewhere by hand stays there, and what is no
    connection is refused as at construction."""
    from frames import StandIn, WAIT

    with StandIn(hang_up_after_frames=1, reset=True) as gone:
        ctx = kestro.Context(kestro.socket.Socket(gone.address, timeout=WAIT))
        label, moved = ctx.text("label"), ctx.text("moved")
        label.update()
        gone.join()
    elsewhere = kestro.socket.Socket()
    moved.socket = elsewhere
    with pytest.raises(ConnectionError) as closed:
        for _ in range(1000):  # sends go out until the kernel learns of the reset
            label.update()
            time.sleep(0.005)
    assert "ctx.socket = new_socket" in str(closed.value)
    with pytest.raises(TypeError, match="socket must be an engine connection"):
        ctx.socket = ("127.0.0.1", 1)
    with connection("recording") as (conn, bodies):
        ctx.socket = conn
        label.text("again").update()
        ctx.text("new").update()
        moved.update()
    assert label.socket is conn and moved.socket is elsewhere
    assert [kobj_msg.Kobj.FromString(b).text.str_text for b in bodies] == ["again", "new"]
    assert [m.text.str_text for m in elsewhere.messages()] == ["moved"]
