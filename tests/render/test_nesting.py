"""Messages that nest deeper than the protobuf runtime parses: a Form's
subforms nest without end in the schema, and any sub-message can hold
groups of fields the schema does not know (merged in from bytes), each a
level to the runtime, which reads at most 100 levels below the message
parsed. Such a message is refused before its frame goes out, on every kind
of connection, and the object is left as it was; one level less sends and
reads back."""

import collections
import itertools
import os
import pickle
import random

import pytest
from google.protobuf.message import DecodeError

from kestro.proto import kobj_msg, snapshot_msg
from kestro.render.metric import Metric
from kestro.render.form import Form
from kestro.render.text import Text
from kestro.snapshot import Snapshot
from kestro.socket import Socket

from frames import connection
from stand_in_protos import endless_proto, nested_bytes

LIMIT = 100  # levels of sub-messages below the envelope that the runtime parses


def nest(form, depth):
    """Puts `depth` levels of subforms below the form's query; returns the
    levels, the query first."""
    levels = [form.proto.form]
    for i in range(depth):
        levels.append(levels[-1].subforms.add(type=f"level {i + 1}"))
    return levels


def test_the_runtime_parses_100_levels_and_no_more():
    """What the refusal stands on: the installed runtime's parse limit."""
    def envelope(levels):
        msg = kobj_msg.Kobj(type="Form")
        level = msg.form
        for _ in range(levels - 1):
            level = level.subforms.add()
        return msg.SerializeToString()

    kobj_msg.Kobj.FromString(envelope(LIMIT))
    with pytest.raises(DecodeError):
        kobj_msg.Kobj.FromString(envelope(LIMIT + 1))


SENDS = [("recording", "update"), ("recording", "debug"), ("streaming", "update"),
         ("add_to_q", "update"), ("add_to_q", "debug")]


@pytest.mark.parametrize("kind, send", SENDS)
@pytest.mark.parametrize("depth", [LIMIT, LIMIT + 1, 300])
def test_a_form_nesting_past_the_limit_is_refused_and_left_as_it_was(kind, send, depth):
    with connection(kind) as (conn, bodies):
        fits = Form(conn, "node")
        nest(fits, LIMIT - 1)  # the envelope's form and 99 levels of subforms: 100 levels
        expected = kobj_msg.Kobj.FromString(fits.proto.SerializeToString())
        getattr(fits, send)()
        assert fits.copy == expected

        form = Form(conn, "node")
        levels = nest(form, depth)
        before = form.proto.SerializeToString()
        with pytest.raises(ValueError) as refused:
            getattr(form, send)()
        said = str(refused.value)
        assert f"nests sub-messages {depth + 1} levels deep (form > subforms x{depth})" in said
        assert "nothing was sent" in said
        assert form.proto.SerializeToString() == before and form.copy is None

        del levels[LIMIT - 1].subforms[:]  # a later fix sends
        getattr(form, send)()
        assert form.copy.form.subforms
    # Nothing of the refused send went out; every frame that did parses back.
    assert [kobj_msg.Kobj.FromString(body).id for body in bodies] == [fits.proto.id, form.proto.id]


def test_any_scene_object_whose_message_nests_too_deep_is_refused():
    conn = Socket()
    text = Text(conn, "a")
    level = text.proto.form
    for _ in range(LIMIT):
        level = level.subforms.add()
    with pytest.raises(ValueError, match="101 levels deep"):
        text.update()
    assert conn.sent == []


def test_pickle_and_snapshot_of_a_form_that_sent_read_back(tmp_path, monkeypatch):
    form = Form(Socket(), "node")
    nest(form, LIMIT - 1)
    form.update()
    form.socket = None
    assert pickle.loads(pickle.dumps(form)).copy == form.copy

    monkeypatch.chdir(tmp_path)
    snap = Snapshot(None)
    snap.capture({"form": form})
    # The snapshot nests one level more than the envelope: its file could
    # not be read back.
    with pytest.raises(ValueError, match=r"nests sub-messages 101 levels deep "
                                         r"\(kobj_pack > form > subforms x99\)"):
        snap.serialize("deep")
    assert not (tmp_path / "deep.kstx").exists()

    shallow = Form(Socket(), "node")
    nest(shallow, LIMIT - 2)
    shallow.update()
    snap = Snapshot(None)
    snap.capture({"form": shallow})
    snap.serialize("shallow")
    read = snapshot_msg.Snapshot.FromString((tmp_path / "shallow.kstx").read_bytes())
    assert read.kobj_pack[0] == shallow.copy


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append(n & 0x7F | 0x80)
        n >>= 7
    return bytes(out + bytes([n]))


def branching(form, levels):
    """`levels` levels of subforms, the deep one the last of three at each
    level, beside shallow ones holding data."""
    level = form.proto.form
    for i in range(levels):
        level.subforms.add(values=[i, 0.5], words=["w"] * 3)
        level.subforms.add(parent_name="p")
        level = level.subforms.add(type=f"level {i + 1}", values=range(i))


def groups(levels, number=99):
    """The bytes of `levels` nested groups of field `number`, which no
    message here knows."""
    return varint(number << 3 | 3) * levels + varint(number << 3 | 4) * levels


def with_groups(form, levels):
    """50 levels of subforms, then `levels - 50` nested groups of a field the
    schema does not know (each a level to the parser too)."""
    level = form.proto.form
    for _ in range(50):
        level = level.subforms.add()
    level.MergeFromString(groups(levels - 50))


def runtime_parses(data):
    """Whether the runtime reads `data` back as an envelope."""
    try:
        kobj_msg.Kobj.FromString(data)
    except DecodeError:
        return False
    return True


@pytest.mark.parametrize("build", [branching, with_groups])
@pytest.mark.parametrize("levels", [LIMIT - 1, LIMIT])
def test_the_refusal_agrees_with_the_runtime(build, levels):
    """`levels` below the envelope's form: LIMIT - 1 makes the envelope nest
    LIMIT levels, LIMIT one too many."""
    conn = Socket()
    form = Form(conn, "node")
    build(form, levels)
    data = form.proto.SerializeToString()
    parses = runtime_parses(data)
    assert parses == (levels < LIMIT)
    if parses:
        form.update()
        assert conn.sent[0].data == data
    else:
        with pytest.raises(ValueError, match=f"{levels + 1} levels deep"):
            form.update()
        assert conn.sent == []


# Sub-messages of a Text's envelope that cannot nest by their type: where
# unknown groups are merged, their way down as the refusal names it, and
# their level below the envelope.
SPOTS = [
    (lambda m: m.text, "text", 1),
    (lambda m: m.image, "image", 1),
    (lambda m: m.panel_id, "panel_id", 1),
    (lambda m: m.panel.navigation, "panel > navigation", 2),
    (lambda m: m.transformation["position"], "transformation > value", 2),
]


@pytest.mark.parametrize("kind, send", SENDS)
@pytest.mark.parametrize("spot, way, below", SPOTS)
def test_unknown_groups_merged_into_any_sub_message_count_as_levels(kind, send, spot, way, below):
    """The runtime's merge into a sub-message counts levels from there: 100
    nested groups merged into `text` serialise 101 levels below the envelope."""
    with connection(kind) as (conn, bodies):
        fits = Text(conn, "fits")
        spot(fits.proto).MergeFromString(groups(LIMIT - below))
        expected = kobj_msg.Kobj.FromString(fits.proto.SerializeToString())
        getattr(fits, send)()
        assert fits.copy == expected

        deep = Text(conn, "deep")
        spot(deep.proto).MergeFromString(groups(LIMIT - below + 1))
        before = deep.proto.SerializeToString()
        with pytest.raises(ValueError) as refused:
            getattr(deep, send)()
        said = str(refused.value)
        assert (f"nests sub-messages {LIMIT + 1} levels deep "
                f"({way} > field 99 x{LIMIT - below + 1})") in said
        assert "nothing was sent" in said
        assert deep.proto.SerializeToString() == before and deep.copy is None
    assert [kobj_msg.Kobj.FromString(body).id for body in bodies] == [fits.proto.id]


def envelope_with_groups(levels):
    """A Text's envelope whose image holds `levels` nested unknown groups."""
    text = Text(Socket(), "a")
    text.proto.image.MergeFromString(groups(levels))
    return text


@pytest.mark.parametrize("add", ["capture", "append"])
def test_a_snapshot_holding_unknown_groups_too_deep_is_refused(tmp_path, monkeypatch, add):
    """The envelope reads back with 99 groups in its image; the snapshot,
    one level deeper, would not."""
    monkeypatch.chdir(tmp_path)
    for levels, name in [(LIMIT - 1, "deep"), (LIMIT - 2, "shallow")]:
        text = envelope_with_groups(levels)
        snap = Snapshot(None)
        if add == "capture":
            text.update()
            snap.capture({"text": text})
        else:
            snap.append(text.proto)
        if name == "deep":
            with pytest.raises(ValueError, match=r"nests sub-messages 101 levels deep "
                                                 r"\(kobj_pack > image > field 99 x99\)"):
                snap.serialize(name)
            assert not (tmp_path / "deep.kstx").exists()
        else:
            snap.serialize(name)
            read = snapshot_msg.Snapshot.FromString((tmp_path / "shallow.kstx").read_bytes())
            assert read.kobj_pack[0].image == text.proto.image


def too_deep_to_copy():
    """An envelope whose image holds 100 nested unknown groups: it nests 101
    levels, and the runtime, which copies a message into a repeated field
    by parsing it, refuses it."""
    message = kobj_msg.Kobj(type="Text")
    message.image.MergeFromString(groups(LIMIT))
    return message


def appended(snap):
    snap.append(too_deep_to_copy())


def captured(snap):
    """After an object whose copy is appended: a capture that fails adds
    nothing."""
    fits, deep = Text(Socket(), "fits").update(), Text(Socket(), "deep")
    deep.copy = too_deep_to_copy()
    snap.capture({"fits": fits, "deep": deep})


@pytest.mark.parametrize("add", [appended, captured])
def test_an_envelope_too_deep_for_a_snapshot_is_refused_and_nothing_added(add):
    snap = Snapshot(None)
    snap.append(kobj_msg.Kobj(type="Text", name="kept"))
    before = snap.proto.kobj_pack[:]
    with pytest.raises(ValueError, match=r"the message appended nests sub-messages 101 levels "
                                         r"deep \(image > field 99 x100\).*nothing was added"):
        add(snap)
    assert snap.proto.kobj_pack[:] == before


def captured_through_the_runtimes_append():
    snap = Snapshot(None)
    snap.append = snap.proto.kobj_pack.append
    text = Text(Socket(), "a")
    text.copy = too_deep_to_copy()
    snap.capture({"a": text})


def attribute_set_on_the_runtimes_list():
    Metric(attributes=snapshot_msg.Snapshot().kobj_pack).set_attribute(
        [too_deep_to_copy()])


@pytest.mark.parametrize("call", [captured_through_the_runtimes_append,
                                  attribute_set_on_the_runtimes_list])
def test_the_runtimes_own_error_passes_where_it_fails_a_copy(call):
    """The runtime's append returns a result with its error set: the caller
    gets that error, not the interpreter's SystemError about it."""
    with pytest.raises(DecodeError):
        call()


class CutOffProto:
    """A stand-in for a message whose serialisation opens 105 groups and
    closes none: past the limit, then no serialisation at all."""

    DESCRIPTOR = kobj_msg.Kobj.DESCRIPTOR

    def SerializeToString(self):
        return varint(99 << 3 | 3) * 105


@pytest.mark.parametrize("kind", ["recording", "add_to_q"])
def test_bytes_past_the_limit_that_turn_out_malformed_are_refused_with_the_depth_seen(kind):
    with connection(kind) as (conn, bodies):
        text = Text(conn, "a")
        text.proto = CutOffProto()
        with pytest.raises(ValueError, match=r"nests sub-messages at least 105 levels deep "
                                             r"\(field 99 x105\)"):
            text.update()
    assert bodies == []


@pytest.mark.parametrize("kind", ["recording", "add_to_q"])
@pytest.mark.parametrize("levels, refused", [
    (0, None),
    (LIMIT, None),
    (LIMIT + 1, r"at least 101 levels deep \(f1 x101\)"),
    (300, r"at least 101 levels deep \(f1 x101\)"),
])
def test_a_stand_in_whose_descriptors_chain_types_without_end(kind, levels, refused):
    """Each field look-up makes a new message type: the schema is read as
    deep as a message the runtime parses can go, and no deeper; what lies
    below is counted as bytes (hence "at least")."""
    body = nested_bytes(levels)
    with connection(kind) as (conn, bodies):
        text = Text(conn, "a")
        text.proto = endless_proto(body)
        if refused:
            with pytest.raises(ValueError, match=refused):
                text.update()
        else:
            text.update()
    assert bodies == ([] if refused else [body])


def test_a_stand_in_whose_descriptors_make_too_many_types_is_refused():
    """Two new types per type: more than the reading takes in, refused with
    the type named, before anything is sent."""
    conn = Socket()
    text = Text(conn, "a")
    text.proto = endless_proto(width=2)
    with pytest.raises(ValueError, match=r"reaches more than 65536 message types within 101 "
                                         r"levels of fields"):
        text.update()
    assert conn.sent == []


def unknown_fields(rng):
    """Bytes of a few unknown fields that nest nothing (field numbers no
    message here knows): a varint, fixed numbers, and a length-delimited
    field whose payload looks like group tags, which the runtime keeps as
    bytes."""
    choices = [
        b"",
        varint(1001 << 3) + varint(rng.getrandbits(40)),
        varint(1002 << 3 | 1) + bytes(8),
        varint(1003 << 3 | 5) + bytes(4),
        varint(1004 << 3 | 2) + varint(300) + varint(5 << 3 | 3) * 300,
    ]
    return b"".join(rng.choice(choices) for _ in range(rng.randrange(3)))


def random_groups(rng, levels):
    """`levels` nested groups, of fields unknown or known to the message
    (a field of a message type sent as a group is unknown to the runtime),
    with unknown fields beside them at every level."""
    body = unknown_fields(rng)
    for _ in range(levels):
        number = rng.choice([4, 9, 16, 99, 536870911])
        body = (varint(number << 3 | 3) + unknown_fields(rng) + body + unknown_fields(rng)
                + varint(number << 3 | 4))
    return body


def random_envelope(rng, msg):
    """A name made of group tags, a chain of subforms of random length, then
    unknown groups merged into random sub-messages (of the chain, or of
    SPOTS), reaching around the limit; some wrapped in a subform of their
    own."""
    msg.name = "\x0b" * rng.randrange(300)  # a string of group tags: bytes to the runtime
    spots = [(msg, 0)] + [(spot(msg), below) for spot, _, below in SPOTS]
    level = msg.form
    for depth in range(1, rng.choice([0, 5, rng.randrange(1, LIMIT + 10)]) + 1):
        spots.append((level, depth))
        level = level.subforms.add(type="f")
    for _ in range(rng.randrange(1, 4)):
        target, depth = rng.choice(spots)
        levels = max(0, min(LIMIT, rng.randrange(LIMIT - 4, LIMIT + 4) - depth))
        if target.DESCRIPTOR.name == "Form" and levels and rng.random() < 0.3:
            inner = random_groups(rng, levels - 1)
            body = varint(4 << 3 | 2) + varint(len(inner)) + inner
        else:
            body = random_groups(rng, levels)
        target.MergeFromString(unknown_fields(rng) + body + unknown_fields(rng))


# Random messages checked against the runtime; a long run by hand:
# KESTRO_NESTING_CASES=20000 KESTRO_NESTING_SEED=2 pytest -k random_messages
CASES = int(os.environ.get("KESTRO_NESTING_CASES", 400))
SEED = int(os.environ.get("KESTRO_NESTING_SEED", 1215))


def test_the_check_agrees_with_the_runtime_on_random_messages():
    """Sent, on our connection and on a script's own, exactly when the
    runtime parses the serialisation back."""
    rng = random.Random(SEED)
    outcomes = set()
    for case in range(CASES):
        with connection(["recording", "add_to_q"][case % 2]) as (conn, bodies):
            text = Text(conn, "t")
            random_envelope(rng, text.proto)
            data = text.proto.SerializeToString()
            parses = runtime_parses(data)
            try:
                text.update()
                sent = True
            except ValueError as refused:
                assert "levels deep" in str(refused)
                sent = False
        assert sent == parses, f"case {case}: sent {sent}, parses {parses}"
        assert bodies == ([data] if sent else [])
        outcomes.add(parses)
    assert outcomes == {True, False}


class _Field:
    is_repeated = False
    message_type = None

    def __init__(self, number, kind, name="f"):
        self.number, self.type, self.name = number, kind, name


class _Descriptor:
    full_name = "standin.Odd"

    def __init__(self, field):
        self.fields = [field]


def _odd_proto(field):
    class OddProto:
        DESCRIPTOR = _Descriptor(field)

        def __init__(self):
            object.__setattr__(self, "_real", kobj_msg.Kobj(type="Text"))

        def SerializeToString(self, **_):
            return b""

        def __getattr__(self, name):
            return getattr(self._real, name)

        def __setattr__(self, name, value):
            setattr(self._real, name, value)

    return OddProto()


@pytest.mark.parametrize("kind", ["recording", "add_to_q"])
@pytest.mark.parametrize("number, type_, refused", [
    (-1, 11, (ValueError, r"the number of field 'f' of message type 'standin.Odd' must be an "
                          r"integer from 0 to 4294967295, not -1")),
    (2**40, 11, (ValueError, r"the number of field 'f' .* not 1099511627776")),
    (1.5, 11, (TypeError, r"the number of field 'f' of message type 'standin.Odd' must be an "
                          r"integer, not float 1.5")),
    (1, 1.5, (TypeError, r"the type of field 'f' of message type 'standin.Odd' must be an "
                         r"integer, not float 1.5")),
    (1, 2**70, (ValueError, r"the type of field 'f' .* not 1180591620717411303424")),
    (1, "11", (TypeError, r"the type of field 'f' .* not str '11'")),
])
def test_a_stand_in_field_that_is_no_integer_is_named(kind, number, type_, refused):
    """A stand-in's field number and type are read as integers, by the
    nesting check and by the field table: one that is none, or out of
    range, names the message type, the field and the value, and nothing is
    sent."""
    with connection(kind) as (conn, bodies):
        text = Text(conn, "a")
        text.proto = _odd_proto(_Field(number, type_))
        with pytest.raises(refused[0], match=refused[1]):
            text.update()
        with pytest.raises(refused[0], match=refused[1]):  # the field table's reading
            text.set_name(None, "b")
    assert bodies == []


class _DeepeningCopy(Form):
    """A Form whose `copy` setter nests its message 150 levels deeper: code
    of the script's run during a send, after the send's first measure."""

    deepen = False

    @property
    def copy(self):
        return Form.copy.__get__(self)

    @copy.setter
    def copy(self, value):
        Form.copy.__set__(self, value)
        if self.deepen:
            self.deepen = False
            nest(self, 150)


def test_a_script_connection_is_handed_only_what_was_measured():
    """What a connection of the script's own is handed is measured right
    before the call: a message deepened past the limit after the send's
    first measure (by the script's `copy` setter) is refused, and nothing
    is handed over."""
    with connection("add_to_q") as (conn, bodies):
        form = _DeepeningCopy(conn, "node")
        form.deepen = True
        with pytest.raises(ValueError, match=r"151 levels deep .* nothing was handed to the "
                                             r"connection"):
            form.update()
        del form.proto.form.subforms[:]
        form.update()  # as deep as the first measure saw it: handed over
    assert len(bodies) == 1 and kobj_msg.Kobj.FromString(bodies[0]).type == "Form"


class _Entered:
    """A connection of the script's own that notes when add_to_q is entered:
    code run after that (inside its own serialisation) is its own."""

    def __init__(self):
        self.entered, self.bodies = False, []

    def add_to_q(self, message, debug=False):
        self.entered = True
        self.bodies.append(message.SerializeToString())


def test_a_gc_callback_deepening_a_message_during_a_send_to_a_script_connection():
    """The collector runs at each allocation of the send in turn, its
    callback nesting the message 150 levels deeper there: a send either
    refuses it or hands over the message as it was measured (bytes the
    runtime parses back, unless the deepening ran inside add_to_q itself),
    and some turns deepen it after the send's first measure, where the
    measure right before add_to_q refuses it."""
    from gc_inside import GcEveryAllocation, taking_at

    outcomes = collections.Counter()
    for shift in range(3):
        for k in itertools.count(1):
            conn = _Entered()
            form = Form(conn, "node")
            inside = []
            callback, seen = taking_at(k, lambda: (inside.append(conn.entered),
                                                   nest(form, 150)), shift)
            try:
                with GcEveryAllocation(callback, shift):
                    form.update()
                outcomes["sent"] += 1
            except ValueError as e:
                outcomes[str(e).rpartition("; ")[2]] += 1
            for body in conn.bodies:
                try:
                    kobj_msg.Kobj.FromString(body)
                except DecodeError:
                    assert inside == [True], (shift, k)
            if seen[0] < k:
                break
    assert outcomes["nothing was handed to the connection"] > 0, outcomes


def _stand_in_class(i):
    class StandIn:
        DESCRIPTOR = kobj_msg.Kobj.DESCRIPTOR

        def __init__(self):
            object.__setattr__(self, "_real", kobj_msg.Kobj(type="Text"))

        def SerializeToString(self, **_):
            return self._real.SerializeToString()

        def __getattr__(self, name):
            return getattr(self._real, name)

        def __setattr__(self, name, value):
            setattr(self._real, name, value)

    StandIn.__name__ = f"StandIn{i}"
    return StandIn


def _taken(conn):
    """The body of the send just made, the connection made to let go of what
    it keeps of it (the message, the recording's message class)."""
    if isinstance(conn, Socket):
        body = conn.sent[-1].data
        conn.clear()
    else:
        body = conn.calls[-1][1]
        conn.calls.clear()
    return body


@pytest.mark.parametrize("kind", ["recording", "add_to_q"])
def test_stand_in_classes_sent_once_and_dropped_are_freed(kind):
    """The tables read once per message class (its schema, its fields) keep
    no class alive: 2,000 stand-in classes, each sent once and dropped, are
    all freed; one kept is still known, and sends as before."""
    import gc
    import weakref

    with connection(kind) as (conn, _):
        text = Text(conn, "a")
        refs, kept, bodies = [], None, []
        for i in range(2000):
            cls = _stand_in_class(i)
            text.proto = cls()
            text.proto.text.str_text = str(i)
            text.update()
            bodies.append(_taken(conn))
            refs.append(weakref.ref(cls))
            kept = kept or cls
            del cls
        text.proto = kobj_msg.Kobj(type="Text")
        text.update()  # copy: this message's
        _taken(conn)
        gc.collect()
        assert sum(r() is not None for r in refs) == 1  # the one kept
        text.proto = kept()
        text.proto.text.str_text = "again"
        text.update()
        bodies.append(_taken(conn))
    assert [kobj_msg.Kobj.FromString(b).text.str_text for b in bodies[:2] + bodies[-1:]] == [
        "0", "1", "again"]
