"""kestro: the Python client library of the Kestro Engine.

Scripts build scene objects on an engine connection and hand them to the
engine with ``update()``; ``kestro.Context`` gives the object factories.
"""

from kestro.version import __version__
from kestro.context import Context

__all__ = ["Context", "__version__"]
