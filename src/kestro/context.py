"""Scene context: object factories on one engine connection.

The factories return objects that have not been sent; callers chain setters
and call ``update()``.  ``objects`` holds every object the context made.
"""

import itertools
import os

from kestro.socket import Socket

__all__ = ["Context"]

_keys = itertools.count(1)


class Context:
    def __init__(self, socket=None):
        self.socket = socket if socket is not None else Socket()
        self.objects = {}
        self.launched = False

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
        from kestro.render.panel import Panel

        return self._register(Panel(self.socket, name, width, height, screen_x, screen_y,
                                    navigation, depth_priority, has_border=has_border))

    def text(self, text=None):
        from kestro.render.text import Text

        return self._register(Text(self.socket, text))

    def image(self, data=None):
        from kestro.render.image import Image

        return self._register(Image(self.socket, data))

    def model(self):
        from kestro.render.model import Model

        return self._register(Model(self.socket))

    # Commands that act at once ----------------------------------------
    def _envelope(self, type_name):
        from kestro.proto import kobj_msg

        msg = kobj_msg.Kobj()
        msg.type = type_name
        return msg

    def load(self, path, panel, parse_api_tags=False, resolve_absolute_path=False):
        """Make the engine load the form file ``path`` into ``panel``.

        The path goes as written (relative to the engine's form library)
        unless ``resolve_absolute_path`` asks for it to be made absolute here.
        ``parse_api_tags`` is accepted for the engine's tag handling, which
        this connection does not model.
        """
        msg = self._envelope("Load")
        msg.filepath.append(os.path.abspath(path) if resolve_absolute_path else path)
        msg.panel_id.value = panel.proto.id
        return self.socket.add_to_q(msg, False)

    def universe_reset(self):
        """Empty the engine's scene."""
        msg = self._envelope("UniverseReset")
        msg.universe_reset.clear = True
        return self.socket.add_to_q(msg, False)
