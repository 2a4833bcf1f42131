"""Writes into a scene object's message and parts of it to keep, drawn from
the message type's descriptor (``MessageWrites``), and ``reaches``, which
tells whether a kept part is still part of a message.

A script may write into a scene object's message through `obj.proto` or
through any part of it that it keeps (a sub-message, a repeated field, a
map, a map's value), and the next send must carry exactly what the message
then holds. What follows draws such writes and parts, each as the Python
statement that makes it: the statement is what runs (exec), so the log
shows the very write made. The values are valid for their fields, so that
no write may raise.
"""

import ast
import struct

from google.protobuf.descriptor import FieldDescriptor

FD = FieldDescriptor
INT_RANGES = {FD.CPPTYPE_INT32: (-2**31, 2**31 - 1), FD.CPPTYPE_UINT32: (0, 2**32 - 1),
              FD.CPPTYPE_INT64: (-2**63, 2**63 - 1), FD.CPPTYPE_UINT64: (0, 2**64 - 1)}
FLOAT_TEXTS = ["0.0", "-0.0", "0.5", "-2.25", "1.0", "1e30", "3.5e38", "1e-45", "1e-320",
               "float('nan')", "float('inf')", "-float('inf')"]
STRING_TEXTS = ["''", "'a'", "'name'", "'position'", "'true'", "'x' * 300", "'a\\x00b'",
                "'\\u00e9\\u2713\\U0001f642'"]
# A payload past 64 kB makes a large message, which a send may treat apart.
BYTES_TEXTS = ["b''", "b'\\x00'", "b'\\x00\\xff' * 8", "bytes(range(256))", "b'x' * 70_000"]
MAP_KEYS = ["position", "scale", "rotation", "quaternion", "a", ""]
WRITE_DEPTH = 3  # sub-messages below the one written through
# Float bits no Python float keeps: a signalling NaN.
SIGNALLING_NAN = struct.pack("<I", 0x7FA00001)
# Parts to keep, by kind: the message itself, a sub-message, a repeated
# field, a map, a map's value.
PART_KINDS = {"proto": 1, "message": 4, "repeated": 3, "map": 1, "map value": 2}


def is_repeated(field):
    repeated = getattr(field, "is_repeated", None)  # `label` is deprecated where this is
    return repeated if isinstance(repeated, bool) else field.label == FD.LABEL_REPEATED


def is_map(field):
    return (field.type == FD.TYPE_MESSAGE and is_repeated(field)
            and field.message_type.GetOptions().map_entry)


def set_field_names(msg):
    try:
        return [f.name for f, _ in msg.ListFields()]
    except Exception:
        return []


class MessageWrites:
    """Valid writes into a message or a part of one, and parts of a message
    to keep, drawn with rng from the message type's descriptor."""

    def __init__(self, rng):
        self.rng = rng

    # ------------------------------------------------------------ values

    def scalar(self, field):
        """The text of a value valid for the scalar field."""
        rng = self.rng
        cpp = field.cpp_type
        if cpp == FD.CPPTYPE_BOOL:
            return rng.choice(["True", "False"])
        if cpp == FD.CPPTYPE_ENUM:
            return repr(rng.choice(field.enum_type.values).number)
        if cpp in INT_RANGES:
            lo, hi = INT_RANGES[cpp]
            return repr(rng.choice([lo, hi, 0, 1, max(lo, -1), rng.randint(0, 1000),
                                    rng.randint(lo, hi)]))
        if cpp in (FD.CPPTYPE_FLOAT, FD.CPPTYPE_DOUBLE):
            if rng.random() < 0.5:
                return repr(round(rng.uniform(-1000, 1000), rng.randint(0, 6)))
            return rng.choice(FLOAT_TEXTS)
        if field.type == FD.TYPE_BYTES:
            if rng.random() < 0.5:
                return repr(rng.randbytes(rng.choice([1, 3, 8, 64])))
            return rng.choice(BYTES_TEXTS)
        return rng.choice(STRING_TEXTS)

    def key(self, field):
        """(text, value) of a key of the map field."""
        key_field = field.message_type.fields_by_name["key"]
        if key_field.cpp_type == FD.CPPTYPE_STRING:
            value = self.rng.choice(MAP_KEYS)
            return repr(value), value
        text = self.scalar(key_field)
        return text, ast.literal_eval(text)

    # ------------------------------------------------------------ writes

    def into(self, expr, part, field=None):
        """A statement writing through `part`, written `expr`: a message
        (field None), or the repeated field or map `field` (its descriptor)
        of one."""
        if field is None:
            return expr + self._message(part.DESCRIPTOR, part, 0)
        return expr + self._container(field, 1)

    def _message(self, descriptor, msg, depth):
        """The rest of a statement writing into a message of this type: half
        the time into a field it holds already (msg, when known, tells), at
        the top into one of its sub-messages, repeated fields or maps (where
        an object keeps what it sends; the envelope's scalars are always
        set); now and then raw wire bytes merged in (raw)."""
        rng = self.rng
        if not descriptor.fields:
            return ".SetInParent()"
        if rng.random() < 0.08:
            return self.raw(descriptor)
        held = set_field_names(msg) if msg is not None else []
        if depth == 0:
            held = [n for n in held if descriptor.fields_by_name[n].type == FD.TYPE_MESSAGE]
        name = (rng.choice(held) if held and rng.random() < 0.5
                else rng.choice(descriptor.fields).name)
        field = descriptor.fields_by_name[name]
        if is_repeated(field):
            return f".{name}" + self._container(field, depth + 1)
        if field.type == FD.TYPE_MESSAGE:
            if depth >= WRITE_DEPTH:
                return f".{name}.SetInParent()"
            sub = getattr(msg, name) if name in held else None
            return f".{name}" + self._message(field.message_type, sub, depth + 1)
        return f".{name} = {self.scalar(field)}"

    def raw(self, descriptor):
        """`.MergeFromString(...)` of wire bytes that only the message keeps
        as they are: a field the schema does not know (a number, or bytes),
        or a signalling NaN in a float field of the type."""
        rng = self.rng
        floats = [f for f in descriptor.fields if f.cpp_type == FD.CPPTYPE_FLOAT]
        if floats and rng.random() < 0.5:
            f = rng.choice(floats)
            if is_repeated(f):  # packed
                data = (_varint(f.number << 3 | 2) + _varint(4 * 2) + SIGNALLING_NAN * 2)
            else:
                data = _varint(f.number << 3 | 5) + SIGNALLING_NAN
        else:
            return self.unknown(descriptor)
        return f".MergeFromString({data!r})"

    def unknown(self, descriptor):
        """`.MergeFromString(...)` of a field the schema does not know (a
        number, or bytes): a write that always changes the message's bytes."""
        rng = self.rng
        number = rng.choice([n for n in (1000, 4097, 536_870_911)
                             if n not in descriptor.fields_by_number])
        if rng.random() < 0.5:
            data = _varint(number << 3) + _varint(rng.choice([0, 5, 2**63]))
        else:
            payload = rng.randbytes(rng.choice([0, 3, 200]))
            data = _varint(number << 3 | 2) + _varint(len(payload)) + payload
        return f".MergeFromString({data!r})"

    def _container(self, field, depth):
        """The rest of a statement writing into the repeated field or map."""
        rng = self.rng
        if is_map(field):
            text, _ = self.key(field)
            value = field.message_type.fields_by_name["value"]
            if value.type != FD.TYPE_MESSAGE:
                return f"[{text}] = {self.scalar(value)}"
            if depth >= WRITE_DEPTH:
                return f"[{text}].SetInParent()"
            return f"[{text}]" + self._message(value.message_type, None, depth)
        if field.type != FD.TYPE_MESSAGE:
            return f".append({self.scalar(field)})"
        if depth >= WRITE_DEPTH or rng.random() < 0.2:
            return ".add()"
        return ".add()" + self._message(field.message_type, None, depth)

    # ------------------------------------------------------------ parts

    def part(self, msg):
        """(text, steps, field) of a part of msg to keep: text follows msg's
        expression; steps lead from msg to the part (see reaches); field is
        the descriptor of a repeated field or map kept, else None. Half the
        time the part lies in a field msg holds already."""
        rng = self.rng
        parts = message_parts(msg.DESCRIPTOR)
        kinds = [k for k in PART_KINDS if any(p[0] == k for p in parts)]
        kind = rng.choices(kinds, [PART_KINDS[k] for k in kinds])[0]
        of_kind = [p for p in parts if p[0] == kind]
        held = set_field_names(msg)
        in_held = [p for p in of_kind if p[1] and p[1][0] in held]
        _, names, field = rng.choice(in_held if in_held and rng.random() < 0.5 else of_kind)
        text = "".join(f".{n}" for n in names)
        steps = [("field", n) for n in names]
        if kind == "map value":
            key_text, key = self.key(field)
            text += f"[{key_text}]"
            steps.append(("key", key))
            field = None
        return text, tuple(steps), field


_parts_by_type = {}


def message_parts(descriptor):
    """(kind, field names from the message, field) of every part of a
    message of this type a script may keep (PART_KINDS): the message
    itself, and its sub-messages, repeated fields and maps down to depth 2
    (for a map value, the map's)."""
    found = _parts_by_type.get(descriptor.full_name)
    if found is not None:
        return found
    found = [("proto", (), None)]

    def walk(desc, names):
        for field in desc.fields:
            at = names + (field.name,)
            if is_map(field):
                found.append(("map", at, field))
                if field.message_type.fields_by_name["value"].type == FD.TYPE_MESSAGE:
                    found.append(("map value", at, field))
            elif is_repeated(field):
                found.append(("repeated", at, field))
            elif field.type == FD.TYPE_MESSAGE:
                found.append(("message", at, None))
                if not names:
                    walk(field.message_type, at)

    walk(descriptor, ())
    _parts_by_type[descriptor.full_name] = found
    return found


def reaches(msg, steps, part):
    """Whether `part` is still the part of msg that `steps` lead to
    (("field", name) or ("key", map key) each), read without writing
    anything (a missing map key is not added). The runtime hands out one
    wrapper per part for as long as it lives, so identity tells: a part
    cleared out of msg, or taken from another message, is not reached."""
    node = msg
    try:
        for kind, value in steps:
            if kind == "field":
                node = getattr(node, value)
            elif value in node:
                node = node[value]
            else:
                return False
    except Exception:  # the message is of another type now
        return False
    return node is part



def _varint(n):
    out = bytearray()
    while True:
        low, n = n & 0x7F, n >> 7
        out.append(low | (0x80 if n else 0))
        if not n:
            return bytes(out)
