"""What a script does with a scene object's message, drawn among the calls
of a sequence (``MessageSteps``): writes through `proto` and through parts
of it kept for later, and sends that are checked (``checked_send``): the
frame is the message as it stood at the send, `copy` is what was sent, and
a kept part that reaches into the message keeps the object in it. A check
that fails raises runner.Failure, which fails the run as a crash does.
"""

import contextlib

from google.protobuf.message import Message

from message_writes import FD, MessageWrites, is_repeated, reaches
from runner import Failure


class MessageSteps:
    """What a script does with a scene object's message, drawn among the
    calls of a sequence with an rng of its own (the calls' draws stay as
    they are):

    - a write through proto: a valid value into a field at some depth, an
      append to a repeated field, an entry of a map, a payload of bytes,
      wire bytes merged in (a field the schema does not know, a signalling
      NaN in a float field);
    - a part kept: proto itself, a sub-message at depth 1 or 2, a repeated
      field, the map, a map's value, held (as keptN) until the sequence ends
      or the kept parts are too many;
    - a write through a kept part, however long ago it was taken;
    - a checked send (checked_send), update() or debug(), of an
      object on the recording connection, told whether a kept part still
      reaches into its message, now and then with a responder that writes
      through proto while the send runs; after a write, often at once.

    After every write, each copy a checked send kept must read as it did:
    no write reaches what was sent. The parts are held, their messages not:
    a reference to a message would keep its object in it whatever the
    parts do, and the check of a move under a held part would check nothing.

    With script code run inside the calls (the runner's InsideCalls), also:

    - a send of an object streaming to the engine stand-in, then a read of
      its `copy` (the first, which parses what was sent), each a call;
    - now and then, every kept part let go of, so that the objects renew
      their messages again (the renewal is under test too);
    - after a checked send, a write through each message of the object that
      code run inside the send took whole and kept: the object's message
      must show it as plain protobuf does (the same write into a copy of
      the message as it stood), for a message the script took is the
      object's message until the script assigns another.
    """

    KEPT = 6  # parts held at most; a new one lets go of one

    def __init__(self, runner, session, rng, cls):
        self.runner = runner
        self.session = session
        self.rng = rng
        self.cls = cls
        self.writes = MessageWrites(rng)
        self.kept = []    # [(name, part, steps from its message, field, object's name)]
        self.copies = {}  # object's name -> (its copy after a checked send, that copy's bytes)
        self.parts_made = 0
        self.inside = getattr(runner, "inside", None)

    def step(self):
        rng = self.rng
        found = self._objects()
        if not found:
            return
        if self.inside is not None:
            if self.kept and rng.random() < 0.15:  # let go of every part: renewals again
                self._run(f"del {', '.join(k[0] for k in self.kept)}",
                          {k[0]: None for k in self.kept})
                self.kept.clear()
            if rng.random() < 0.25:
                streaming = [(n, o) for n, o in found
                             if getattr(o, "socket", None) is self.session.stream]
                if streaming:
                    self.streamed_send(*rng.choice(streaming))
                    return
        name, obj = rng.choice(found)
        r = rng.random()
        if r < 0.3 or (r < 0.55 and not self.kept):
            self.write_through_proto(name, obj)
        elif r < 0.55:
            kept = rng.choice(self.kept)
            self.write_through_part(kept)
            name = kept[4]
        elif r < 0.75:
            self.keep_part(name, obj)
            return
        else:
            self.send_any(found)
            return
        if rng.random() < 0.5:
            self.send_any(found, name)

    def _objects(self):
        """(name, object) of the target's instances that have a message."""
        return [(n, o) for n, o in self.session.instances.get(self.cls, [])
                if isinstance(getattr(o, "proto", None), Message)]

    def send_any(self, found, prefer=None):
        """A checked send of an object on the recording connection: `prefer`
        when it is one, else half the time one that a kept part reaches
        into; debug() a quarter of the time."""
        ready = [(n, o) for n, o in found if recording(o)]
        if not ready:
            return
        chosen = [(n, o) for n, o in ready if n == prefer]
        if not chosen and self.rng.random() < 0.5:
            chosen = [(n, o) for n, o in ready if self._held(o)]
        name, obj = self.rng.choice(chosen or ready)
        self.checked_send(name, obj, "debug" if self.rng.random() < 0.25 else "update")

    # ------------------------------------------------------------ steps

    def write_through_proto(self, name, obj):
        self._focus(name, obj)
        msg = obj.proto
        line = self.writes.into(f"{name}.proto", msg)
        del msg
        self._run(line, {name: obj})
        self._copies_untouched(line)

    def write_through_part(self, kept):
        part_name, part, _steps, field, _owner = kept
        line = self.writes.into(part_name, part, field)
        self._run(line, {part_name: part})
        self._copies_untouched(line)

    def keep_part(self, name, obj):
        if len(self.kept) >= self.KEPT:
            dropped = self.kept.pop(self.rng.randrange(len(self.kept)))
            self._run(f"del {dropped[0]}", {dropped[0]: None})
            del dropped
        msg = obj.proto
        text, steps, field = self.writes.part(msg)
        del msg
        part_name = f"kept{self.parts_made}"
        self.parts_made += 1
        namespace = {name: obj}
        self._run(f"{part_name} = {name}.proto{text}", namespace)
        self.kept.append((part_name, namespace[part_name], steps, field, name))

    def streamed_send(self, name, obj):
        """update(), then the first read of copy, of an object streaming to
        the engine stand-in: nothing but the object holds what was sent."""
        self._focus(name, obj)
        self.runner.call(f"{name}.update()", obj.update)
        self.runner.call(f"{name}.copy", lambda: obj.copy)

    def checked_send(self, name, obj, kind):
        self._focus(name, obj)
        held = self._held(obj)
        self._copies_untouched(f"the calls before this send of {name}")
        respond = None
        if self.rng.random() < 0.2:  # an engine stand-in that writes back during the send
            msg = obj.proto
            respond = self.writes.into("obj.proto", msg)
            del msg
        line = (f"fz.checked_send({name}, {kind!r}, held={bool(held)}"
                + (f", respond={respond!r}" if respond else "") + ")"
                + (f"  # kept parts of {name}.proto: {', '.join(held)}" if held else ""))
        inside = self.inside
        if inside is not None:  # the hooks run in the send itself, not in its checks
            inside.paused = True
        try:
            ok, mismatch = self.runner.call(
                line, lambda: self._send(obj, kind, bool(held), respond, self._sending(obj)))
        finally:
            if inside is not None:
                inside.paused = False
        if ok and mismatch is not None:
            raise Failure(f"{name} ({type(obj).__name__}), {kind}(): {mismatch}")
        if inside is not None:
            taken, inside.taken = inside.taken, []
            for msg in taken:
                self.write_through_taken(name, obj, kind, msg)
        copy = getattr(obj, "copy", None)
        if isinstance(copy, Message):
            self.copies[name] = (copy, copy.SerializeToString(deterministic=True))

    def write_through_taken(self, name, obj, kind, msg):
        """A write through msg, which code run inside the send of obj took
        as obj.proto, checked against the same write on plain protobuf."""
        current = obj.proto
        expected = type(current).FromString(current.SerializeToString())
        del current
        write = self.writes.unknown(msg.DESCRIPTOR)
        line = f"taken{write}  # taken inside the send: {name}.proto"
        with self.inside.pause():  # the write alone
            self._run(line, {"taken": msg})
        exec(f"expected{write}", {"expected": expected})
        got = obj.proto.SerializeToString(deterministic=True)
        if got != expected.SerializeToString(deterministic=True):
            raise Failure(
                f"{name} ({type(obj).__name__}), {kind}(): a write through {name}.proto, taken "
                f"by code run inside the send, is lost: {name} no longer holds the message "
                f"the script took (moved into a fresh one after the script took it): "
                f"`{line}` left {name}.proto with the unknown fields "
                f"{unknown_fields(obj.proto)}, plain protobuf with "
                f"{unknown_fields(expected)}")

    # ------------------------------------------------------------ helpers

    def _focus(self, name, obj):
        if self.inside is not None:
            self.inside.focus = (name, obj)

    @contextlib.contextmanager
    def _sending(self, obj):
        """Around the library's send of obj in a checked send: the hooks run
        (only reading, see InsideCalls)."""
        inside = self.inside
        if inside is None:
            yield
            return
        inside.sending, inside.paused = obj, False
        try:
            yield
        finally:
            inside.sending, inside.paused = None, True

    @staticmethod
    def _send(obj, kind, held, respond, during):
        try:
            checked_send(obj, kind, held, respond, during)
        except SendMismatch as e:
            return e
        return None

    def _held(self, obj):
        """Names of the kept parts that reach into obj's message."""
        msg = obj.proto
        return [k[0] for k in self.kept if reaches(msg, k[2], k[1])]

    def _run(self, line, namespace):
        """Runs the statement `line` as a call; a valid write that raises
        fails the run: a write through a message or a part of it works as
        it does on any message."""
        code = compile(line, "<message step>", "exec")

        def run():
            try:
                exec(code, namespace)
            except Exception as e:
                return e
            return None

        ok, error = self.runner.call(line, run)
        if ok and error is not None:
            raise Failure(f"`{line}` raised {error!r}: a valid write, which works on any "
                          f"message") from error

    def _copies_untouched(self, after):
        """Each copy a checked send kept, while still its object's copy,
        reads as it did then."""
        objects = dict(self.session.refs)
        for name, (copy, sent) in list(self.copies.items()):
            if getattr(objects.get(name), "copy", None) is not copy:
                del self.copies[name]
            elif copy.SerializeToString(deterministic=True) != sent:
                raise Failure(f"{name}.copy, what its last checked send sent, changed after "
                              f"`{after}`; differing: "
                              f"{differing_fields(copy, type(copy).FromString(sent))}")


# ----------------------------------------------------------------- checked sends

class SendMismatch(Exception):
    """A checked send sent, or kept as copy, other than what the message held,
    or moved the object out of a message a kept part reaches into."""


def differing_fields(a, b, prefix="", depth=0):
    """Paths of the fields whose values differ between messages a and b (of
    one type), down into sub-messages both hold."""
    found = []
    for field in a.DESCRIPTOR.fields:
        name = field.name
        if (field.type == FD.TYPE_MESSAGE and not is_repeated(field) and depth < 2
                and a.HasField(name) and b.HasField(name)):
            found += differing_fields(getattr(a, name), getattr(b, name), f"{prefix}{name}.",
                                      depth + 1)
        elif _field_alone(a, name) != _field_alone(b, name):
            found.append(prefix + name)
    return found


def _field_alone(msg, name):
    alone = type(msg)()
    alone.CopyFrom(msg)
    for field in msg.DESCRIPTOR.fields:
        if field.name != name:
            alone.ClearField(field.name)
    return alone.SerializeToString(deterministic=True)


def unknown_fields(msg):
    """The fields of msg's own level that its schema does not know, as
    (number, wire type, data): bytes no clearing removes."""
    from google.protobuf import unknown_fields as unknown

    return [(f.field_number, f.wire_type, f.data) for f in unknown.UnknownFieldSet(msg)]


def recording(obj):
    """Whether obj sends its message as Kobj does on a recording connection
    of the library's own without a responder, so that its frame must be the
    message's own serialisation (see checked_send)."""
    from kestro.render.kobj import Kobj
    from kestro.socket import Socket

    sock = getattr(obj, "socket", None)
    cls = type(obj)
    return (type(sock) is Socket and not sock.streaming and sock.responder is None
            and type(sock.sent) is list
            and cls._render is Kobj._render and cls._yield_data is Kobj._yield_data)


def _message_state(obj):
    """(type, identity, opcode, serialisation) of obj's message as it stands,
    nothing of it held on return."""
    msg = obj.proto
    return type(msg), id(msg), getattr(msg, "opcode", None), msg.SerializeToString()


def checked_send(obj, kind="update", held=False, respond=None, during=None):
    """Kobj.update(obj) or Kobj.debug(obj) (the base send, whatever obj's
    class adds) on a recording connection (see recording), the statement
    `respond` (about `obj`), when given, run by the connection's responder
    while the send runs, as an engine stand-in that writes back; then checks:

    - the frame recorded is obj.proto.SerializeToString() as it stood just
      before, byte for byte; a debug() frame reads the same but for its
      opcode, STOP;
    - obj.copy reads as what was sent, with the opcode from before;
    - held (a kept part reaches into the message): obj.proto is still that
      message, for a move into a fresh one would cut the part off;
    - without a responder, the message's own unknown fields are still
      there: no clearing removes them.

    Raises SendMismatch naming what differed; an ordinary error of the send
    itself is raised again after the checks of what it did send. `during`,
    when given, is a context manager entered around the send alone."""
    from kestro.proto import opcode_msg
    from kestro.render.kobj import Kobj

    sock = obj.socket
    sent = sock.sent
    message_class, identity, opcode, before = _message_state(obj)
    unknown = unknown_fields(obj.proto)
    count = len(sent)
    error = None
    if respond is not None:
        code = compile(respond, "<responder>", "exec")
        sock.responder = lambda message, debug: exec(code, {"obj": obj})
    try:
        with during if during is not None else contextlib.nullcontext():
            (Kobj.debug if kind == "debug" else Kobj.update)(obj)
    except SystemError:
        raise
    except Exception as e:
        error = e
    finally:
        sock.responder = None
    frames = sent[count:]
    wrong = []
    if error is None and len(frames) != 1:
        wrong.append(f"{len(frames)} frames recorded, not 1")
    if frames:
        frame = frames[0]
        at_send = message_class.FromString(before)
        expected = at_send.SerializeToString(deterministic=True)
        if frame.message_class is not message_class:
            wrong.append(f"the frame is a {frame.message_class.__name__}, "
                         f"the message a {message_class.__name__}")
        elif kind == "update":
            if frame.debug:
                wrong.append("update() sent a debug frame")
            if frame.data != before:
                wrong.append(f"the frame ({len(frame.data)} bytes) is not the message's "
                             f"serialisation at the send ({len(before)} bytes); differing: "
                             f"{differing_fields(frame.decode(), at_send)}")
        else:
            got = frame.decode()
            if not frame.debug or got.opcode != opcode_msg.STOP:
                wrong.append(f"a debug() frame with debug={frame.debug}, opcode {got.opcode}")
            got.opcode = opcode
            if got.SerializeToString(deterministic=True) != expected:
                wrong.append(f"the frame (its opcode set back to {opcode}) is not the message "
                             f"at the send; differing: {differing_fields(got, at_send)}")
        copy = getattr(obj, "copy", None)
        if not isinstance(copy, message_class):
            wrong.append(f"copy is {type(copy).__name__}, not the message sent")
        elif copy is obj.proto:
            wrong.append("copy is the object's message itself")
        elif copy.SerializeToString(deterministic=True) != expected:
            wrong.append(f"copy is not the message sent; differing: "
                         f"{differing_fields(copy, at_send)}")
    if held and id(obj.proto) != identity:
        wrong.append("the object moved into a fresh message while a kept part reaches into "
                     "its message: writes through that part no longer reach the object")
    if respond is None and unknown_fields(obj.proto) != unknown:
        wrong.append(f"the message's unknown fields {unknown} are "
                     f"{unknown_fields(obj.proto)} after the send")
    if wrong:
        raise SendMismatch("; ".join(wrong))
    if error is not None:
        raise error
