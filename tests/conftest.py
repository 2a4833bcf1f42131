import builtins
import importlib.util
import os
from pathlib import Path

# tf.keras must be Keras 2 (tf-keras); this has to be set before TensorFlow
# first touches tf.keras, in this process and in every child it starts.
os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")

import pytest
from google.protobuf import json_format

import shards


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    """KESTRO_TEST_SHARD=I/N runs the I-th of N shards of the selected tests
    (after -m and -k), so that N runs side by side share them (.ci/run);
    the batches of child processes (tests/fuzz/children.py) are shared out
    with the tests that read them."""
    try:
        setting = shards.setting(os.environ.get("KESTRO_TEST_SHARD"))
    except ValueError as e:
        raise pytest.UsageError(str(e))
    if setting is None:
        return
    kept = shards.shard_of(items, *setting)
    kept_ids = {id(item) for item in kept}
    config.hook.pytest_deselected(items=[item for item in items if id(item) not in kept_ids])
    items[:] = kept


def fields(msg):
    """The fields of a message that are set, as a plain dict."""
    return json_format.MessageToDict(msg, preserving_proto_field_name=True)


def sub_fields(msg, field):
    """The sub-message `field` of an envelope as a dict of its set fields, or
    None when the envelope does not carry it."""
    if not msg.HasField(field):
        return None
    return fields(getattr(msg, field))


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

    fields = staticmethod(fields)
    sub_fields = staticmethod(sub_fields)

    def take_sub(self, field):
        """sub_fields(message, field) of each message since the last take()."""
        return [sub_fields(m, field) for m in self.take()]


@pytest.fixture
def engine():
    return Engine()


@pytest.fixture
def renew_at_every_send():
    """Every send moves its object into a fresh message, when it can (the
    renewal's measure set to 0), for tests of the renewal's steps; the
    measure is set back after the test."""
    from kestro.render import kobj

    before = kobj._renew_after(0)
    yield
    kobj._renew_after(before)


DEMO = Path(__file__).resolve().parent.parent / "demo" / "demo.py"


@pytest.fixture
def demo(tmp_path, monkeypatch):
    """The demo script loaded as a module, in a temporary working folder."""
    monkeypatch.chdir(tmp_path)
    spec = importlib.util.spec_from_file_location("kestro_demo", DEMO)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class PlantedLink:
    """A symbolic link planted where the library is about to write a file,
    pointing at a file of someone else's that must survive the write."""

    CONTENT = b"someone else's file\n"

    def __init__(self, where, victim):
        self.where, self.victim = str(where), str(victim)
        with open(self.victim, "wb") as f:
            f.write(self.CONTENT)
        self.mode = os.stat(self.victim).st_mode
        os.symlink(os.path.abspath(self.victim), self.where)

    def check_victim(self):
        with open(self.victim, "rb") as f:
            assert f.read() == self.CONTENT
        assert os.stat(self.victim).st_mode == self.mode

    def check_replaced(self):
        """The link is now a file of its own, the victim as it was, and the
        folder holds no temporary file left over."""
        assert not os.path.islink(self.where) and os.path.isfile(self.where)
        self.check_victim()
        folder = os.path.dirname(os.path.abspath(self.where))
        assert [n for n in os.listdir(folder) if n.startswith(".")] == []
        with open(self.where, "rb") as f:
            return f.read()


@pytest.fixture
def plant_link(tmp_path):
    """plant_link(path): a link at path to a victim file outside its folder."""
    victims = tmp_path / "victims"
    victims.mkdir(exist_ok=True)
    counter = iter(range(1000))
    return lambda where: PlantedLink(where, victims / f"victim{next(counter)}")


@pytest.fixture
def swap_reopened(monkeypatch, plant_link):
    """swap_reopened(folder): from then on, a hidden file in `folder` (a
    temporary file the library writes through) that is opened again or has
    its mode changed by its name is first replaced by a link to a victim
    file, as anyone who may write to the folder could do meanwhile. Returns
    the PlantedLinks made: their victims must survive."""
    swapped = []

    def swapping(folder):
        folder = os.path.abspath(folder)

        def swap(path):
            if isinstance(path, (str, bytes, os.PathLike)):
                path = os.path.abspath(os.fsdecode(path))
                if (os.path.dirname(path) == folder and os.path.basename(path).startswith(".")
                        and os.path.isfile(path) and not os.path.islink(path)):
                    os.unlink(path)
                    swapped.append(plant_link(path))

        for module, name in ((builtins, "open"), (os, "open"), (os, "chmod")):
            real = getattr(module, name)

            def opening(path, *args, _real=real, **kwargs):
                swap(path)
                return _real(path, *args, **kwargs)

            monkeypatch.setattr(module, name, opening)
        return swapped

    return swapping
