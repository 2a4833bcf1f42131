import os

# tf.keras must be Keras 2 (tf-keras); this has to be set before TensorFlow
# first touches tf.keras, in this process and in every child it starts.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import pytest


class Engine:
    """A context on a recording connection, and what was sent through it."""

    def __init__(self):
        from kestro.context import Context
        from kestro.socket import Socket

        self.socket = Socket()
        self.context = Context(self.socket)

    def sent(self):
        """Every message sent so far, parsed back from its bytes, in order."""
        return [record.decode() for record in self.socket.sent]

    def debug_flags(self):
        return [record.debug for record in self.socket.sent]

    def take(self):
        """The messages sent since the last take(), parsed back."""
        messages = self.sent()
        self.socket.clear()
        return messages


@pytest.fixture
def engine():
    return Engine()
