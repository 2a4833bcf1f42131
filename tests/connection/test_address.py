"""Making a connection: the address, connecting, the timeout given, the
recording connection and the responder."""

import math
import socket as pysocket

import numpy as np
import pytest

from kestro.socket import Socket

from connection_helpers import msg, open_sockets
from frames import WAIT, StandIn

ADDRESS_FORM = "address must be (host, port): a host name or IP address str and a port int in 0..65535"


def closed_port():
    """A loopback address nobody listens on."""
    with pysocket.create_server(("127.0.0.1", 0)) as listener:
        return listener.getsockname()


@pytest.mark.parametrize("timeout, error", [
    (math.nan, ValueError), (-1, ValueError), (0, ValueError), (0.0, ValueError),
    (-math.inf, OverflowError), (-1e300, OverflowError), ("3", TypeError)])
def test_a_timeout_that_is_refused_closes_the_socket(timeout, error):
    """The socket made for the connection is already closed when the refusal
    of its timeout arrives (not left to the collector, with a ResourceWarning,
    once the error's traceback is gone); the error names the parameter."""
    with pysocket.create_server(("127.0.0.1", 0)) as listener:
        before = open_sockets()
        with pytest.raises(error, match="timeout") as caught:  # noqa: F841 (kept alive)
            Socket(address=listener.getsockname(), timeout=timeout)
        assert open_sockets() == before


def test_a_refused_connection_names_the_address_and_closes_the_socket():
    host, port = address = closed_port()
    before = open_sockets()
    with pytest.raises(ConnectionRefusedError, match=rf"Connection refused.*{host}:{port}\b"):
        Socket(address=address)
    assert open_sockets() == before


def test_an_interrupted_connect_closes_the_socket(monkeypatch):
    def interrupted(self, address):
        raise KeyboardInterrupt

    monkeypatch.setattr(pysocket.socket, "connect", interrupted)
    before = open_sockets()
    with pytest.raises(KeyboardInterrupt) as caught:  # noqa: F841 (kept alive)
        Socket(address=closed_port())
    assert open_sockets() == before


@pytest.mark.parametrize("address, error, says", [
    # a str is never taken apart; one with a port says how to write it
    ("127.0.0.1:1", TypeError, "not the str '127.0.0.1:1'; write ('127.0.0.1', 1)"),
    ("[::1]:9000", TypeError, "write ('::1', 9000)"),
    ("::1", TypeError, "not the str '::1'"),
    ("localhost", TypeError, "not the str 'localhost'"),
    (b"127.0.0.1:1", TypeError, "not b'127.0.0.1:1'"),
    (8080, TypeError, "not 8080"),
    ({"host": "127.0.0.1", "port": 1}, TypeError, "not {'host'"),
    ((), ValueError, "not () (0 items)"),
    (("127.0.0.1",), ValueError, "(1 item)"),
    (("127.0.0.1", 1, 0, 0), ValueError, "(4 items)"),
    ((1, "127.0.0.1"), TypeError, "(the host is of type int)"),
    ((b"127.0.0.1", 1), TypeError, "(the host is of type bytes)"),
    ((None, 1), TypeError, "(the host is of type NoneType)"),
    (("127.0.0.1", True), TypeError, "(the port is a bool)"),
    (("127.0.0.1", "80"), TypeError, "(the port is of type str)"),
    (("127.0.0.1", 80.0), TypeError, "(the port is of type float)"),
    (("127.0.0.1", None), TypeError, "(the port is of type NoneType)"),
    (("127.0.0.1", -1), ValueError, "(the port is out of range)"),
    (("127.0.0.1", 65536), ValueError, "(the port is out of range)"),
    (["127.0.0.1", 2**64], ValueError, "(the port is out of range)"),
])
def test_an_address_not_host_and_port_is_refused_before_connecting(monkeypatch, address, error, says):
    """Refused at construction, naming the form expected and what is wrong,
    before any socket is made or name looked up."""
    def nothing_may_connect(*args):
        raise AssertionError("connected")

    monkeypatch.setattr(pysocket, "getaddrinfo", nothing_may_connect)
    monkeypatch.setattr(pysocket, "socket", nothing_may_connect)
    with pytest.raises(error) as caught:
        Socket(address, timeout=WAIT)
    assert str(caught.value).startswith(ADDRESS_FORM + ", not ")
    assert says in str(caught.value)


@pytest.mark.parametrize("address", [
    lambda host, port: (host, port),
    lambda host, port: [host, port],
    lambda host, port: (host, np.uint16(port)),  # any integer is a port, passed on as int
], ids=["tuple", "list", "numpy port"])
def test_an_address_as_host_and_port_streams(address):
    with StandIn() as engine:
        sock = Socket(address(*engine.address), timeout=WAIT)
        try:
            assert sock.streaming and sock.add_to_q(msg(7), False) is None
            assert sock.sent == []
        finally:
            sock.close()
    assert engine.frames == [(0, msg(7).SerializeToString())]


def test_no_address_is_the_recording_connection():
    sock = Socket(None)
    assert not sock.streaming
    sock.add_to_q(msg(3), True)
    assert sock.messages() == [msg(3)] and sock.sent[0].debug is True


@pytest.mark.parametrize("responder", [1, "echo", msg(1)])
def test_a_responder_that_cannot_be_called_is_refused(responder):
    """At construction and when set later; the connection keeps the one it had."""
    with pytest.raises(TypeError, match=r"responder must be None or callable as responder\(message, debug\)"):
        Socket(responder=responder)
    sock = Socket(responder=lambda message, debug: message)
    with pytest.raises(TypeError, match="responder must be None or callable"):
        sock.responder = responder
    assert sock.add_to_q(msg(5), False) == msg(5)
    sock.responder = None
    assert sock.add_to_q(msg(6), False) is None
