"""Scene context: object factories on one engine connection.

The factories return objects that have not been sent; callers chain setters
and call ``update()``.  ``objects`` holds every object the context made.
The connection is any object with a callable ``add_to_q``: a
``kestro.socket.Socket`` (recording, or streaming to the engine at
``(host, port)``) or one of the caller's own; an address alone is no
connection.
"""

import itertools

from kestro.socket import Socket

__all__ = ["Context"]

_keys = itertools.count(1)


def _connection(socket):
    """`socket` as a context's connection: None gives a new recording
    ``Socket()``; anything without a callable ``add_to_q``, or a class, is
    refused with a TypeError."""
    if socket is None:
        return Socket()
    if isinstance(socket, type) or not callable(getattr(socket, "add_to_q", None)):
        hint = ""
        if isinstance(socket, type):
            hint = f"; make one: Context({socket.__name__}(...))"
        elif isinstance(socket, (tuple, list, str)):
            hint = ("; to stream to the engine at an address, wrap it in a "
                    "connection: Context(Socket((host, port)))")
        raise TypeError(
            "socket must be an engine connection, an object with a callable add_to_q "
            "such as kestro.socket.Socket((host, port)), or None for a recording "
            f"Socket(); not {socket!r}{hint}")
    return socket


class Context:
    """Scene objects made on one engine connection: `socket`, a new
    recording ``Socket()`` unless given.

    A connection is an object (not a class) with a callable ``add_to_q``:
    ``kestro.socket.Socket((host, port))`` to stream to an engine, or one of
    the caller's own.  Anything else, an address among them, is refused with
    a TypeError here (and when `socket` is set) rather than at the first
    send.

    Setting `socket` (a new ``Socket`` once the engine's connection closed:
    nothing reconnects) points the objects the factories made that still
    send on the connection it replaces at the new one, and the factories
    make theirs on it from then on.  Objects made otherwise
    (``Dial(ctx.socket)``) are pointed by hand: ``obj.socket = new_socket``.
    """

    def __init__(self, socket=None):
        self.objects = {}
        self.socket = socket
        self.launched = False

    @property
    def socket(self):
        """The connection the factories make objects on (see the class)."""
        return self._socket

    @socket.setter
    def socket(self, socket):
        socket = _connection(socket)
        replaced = self.__dict__.get("_socket")
        self._socket = socket
        if replaced is None:
            return
        for obj in list(self.objects.values()):
            if getattr(obj, "socket", None) is replaced:
                obj.socket = socket

    def launch(self):
        """Make the context ready for use and return it."""
        self.launched = True
        return self

    def _register(self, obj):
        self.objects[next(_keys)] = obj
        return obj

    # Factories ---------------------------------------------------------
    def panel(self, name="Panel", width=1.0, height=1.0, screen_x=0.0, screen_y=0.0,
              *, navigation=None, has_border=True, depth_priority=0):
        """A new ``Panel`` of this size and screen position, not sent yet."""
        from kestro.render.panel import Panel

        return self._register(Panel(self.socket, name, width, height, screen_x, screen_y,
                                    navigation, depth_priority, has_border=has_border))

    def text(self, text=None):
        """A new ``Text`` showing `text`, not sent yet."""
        from kestro.render.text import Text

        return self._register(Text(self.socket, text))

    def image(self, data=None):
        """A new ``Image`` of the picture `data`, not sent yet."""
        from kestro.render.image import Image

        return self._register(Image(self.socket, data))

    def model(self):
        """A new ``Model``, not sent yet."""
        from kestro.render.model import Model

        return self._register(Model(self.socket))

    # Commands that act at once ----------------------------------------
    def load(self, path, panel, parse_api_tags=False, resolve_absolute_path=False):
        """Make the engine load the form or scene file ``path`` into ``panel``
        now, and return the ``Load`` command.

        The path goes as written (relative to the engine's form library)
        unless ``resolve_absolute_path`` asks for it to be made absolute here.
        ``parse_api_tags`` is accepted for the engine's tag handling, which
        this connection does not model.  The command's registry
        (``objects()``) maps the unique names of the loaded objects to client
        objects; the recording connection loads nothing, so it stays empty.
        """
        from kestro.load import Load

        command = Load(self.socket, path, panel, send_absolute_path=resolve_absolute_path)
        command.update()
        return command

    def universe_reset(self):
        """Empty the engine's scene now; returns the ``UniverseReset`` command."""
        from kestro.render.universe_reset import UniverseReset

        return UniverseReset(self.socket)
