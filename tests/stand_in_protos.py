"""Stand-in messages that scripts may hand the scene objects as `proto`:
objects with a DESCRIPTOR and the methods a send calls, whose descriptors
need not describe any type a descriptor pool holds."""

import itertools

from kestro.proto import kobj_msg

_names = itertools.count()


class EndlessDescriptor:
    """A message type whose fields are `width` message fields (numbers 1,
    2, ...), each of a type made anew when the field is looked at: the
    types chain without end, none reached twice."""

    def __init__(self, width=1):
        self.full_name = f"standin.Endless{next(_names)}"
        self.name = self.full_name.rpartition(".")[2]
        self._width = width

    @property
    def fields(self):
        return [EndlessField(number, self._width) for number in range(1, self._width + 1)]


class EndlessField:
    type = 11  # TYPE_MESSAGE
    is_repeated = False

    def __init__(self, number, width):
        self.number = number
        self.name = f"f{number}"
        self._width = width

    @property
    def message_type(self):
        return EndlessDescriptor(self._width)


def endless_proto(body=b"", width=1):
    """A stand-in envelope whose DESCRIPTOR chains message types without
    end (each of `width` fields a new type), serialising as `body`;
    everything else is a real envelope's. Each is of a class of its own:
    the library reads a schema once per class."""

    class EndlessProto:
        DESCRIPTOR = EndlessDescriptor(width)

        def __init__(self):
            object.__setattr__(self, "_real", kobj_msg.Kobj(type="Text"))

        def SerializeToString(self, **_):
            return body

        def __getattr__(self, name):
            return getattr(self._real, name)

        def __setattr__(self, name, value):
            setattr(self._real, name, value)

    return EndlessProto()


def nested_bytes(levels, number=1):
    """`levels` sub-messages of field `number`, each inside the one before."""
    body = b""
    for _ in range(levels):
        body = bytes([number << 3 | 2]) + _varint(len(body)) + body
    return body


def _varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))
