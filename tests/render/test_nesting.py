"""Messages that nest deeper than the protobuf runtime parses: a Form's
subforms nest without end in the schema, but the runtime reads at most 100
levels of sub-messages below the message parsed. Such a message is refused
before its frame goes out, on every kind of connection, and the object is
left as it was; one level less sends and reads back."""

import pickle

import pytest
from google.protobuf.message import DecodeError

from kestro.proto import kobj_msg, snapshot_msg
from kestro.render.form import Form
from kestro.render.text import Text
from kestro.snapshot import Snapshot
from kestro.socket import Socket

from frames import connection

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


def with_groups(form, levels):
    """50 levels of subforms, then `levels - 50` nested groups of a field the
    schema does not know (each a level to the parser too)."""
    level = form.proto.form
    for _ in range(50):
        level = level.subforms.add()
    groups = levels - 50
    level.MergeFromString(varint(99 << 3 | 3) * groups + varint(99 << 3 | 4) * groups)


@pytest.mark.parametrize("build", [branching, with_groups])
@pytest.mark.parametrize("levels", [LIMIT - 1, LIMIT])
def test_the_refusal_agrees_with_the_runtime(build, levels):
    """`levels` below the envelope's form: LIMIT - 1 makes the envelope nest
    LIMIT levels, LIMIT one too many."""
    conn = Socket()
    form = Form(conn, "node")
    build(form, levels)
    data = form.proto.SerializeToString()
    try:
        kobj_msg.Kobj.FromString(data)
        parses = True
    except DecodeError:
        parses = False
    assert parses == (levels < LIMIT)
    if parses:
        form.update()
        assert conn.sent[0].data == data
    else:
        with pytest.raises(ValueError, match=f"{levels + 1} levels deep"):
            form.update()
        assert conn.sent == []
