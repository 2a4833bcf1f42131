"""The shards of a run (shards.py): together they hold every test exactly
once, in the order collected, and a file's tests that share a fixture made
once for the file are in one shard."""

import os
import random
import re
import subprocess
import sys
import types

import pytest

import shards

HERE = os.path.dirname(os.path.abspath(__file__))


def item(path, scopes=()):
    """A stand-in for a collected test in file `path` using fixtures of
    `scopes`."""
    defs = {f"f{i}": [types.SimpleNamespace(scope=scope)] for i, scope in enumerate(scopes)}
    return types.SimpleNamespace(path=path,
                                 _fixtureinfo=types.SimpleNamespace(name2fixturedefs=defs))


def collected(seed):
    rng = random.Random(seed)
    items = []
    for f in range(rng.randrange(1, 30)):
        scope = rng.choice(["function", "module", "class", "session", None])
        for _ in range(rng.randrange(1, 40)):
            # in a file with a module fixture, some tests do not use it
            used = [scope] if scope and rng.random() < 0.8 else []
            items.append(item(f"test_{f}.py", used))
    return items


@pytest.mark.parametrize("count", [1, 2, 3, 5])
def test_shards_hold_every_test_once_in_order(count):
    for seed in range(30):
        items = collected(seed)
        parts = [shards.shard_of(items, i, count) for i in range(1, count + 1)]
        every = [id(x) for part in parts for x in part]
        assert sorted(every) == sorted(id(x) for x in items)  # each exactly once
        position = {id(x): k for k, x in enumerate(items)}
        for part in parts:
            assert [position[id(x)] for x in part] == sorted(position[id(x)] for x in part)
        # the same tests split the same way
        assert [id(x) for x in shards.shard_of(items, 1, count)] == [id(x) for x in parts[0]]
        # shared fixtures stay in one shard; the rest spreads evenly
        for path in {x.path for x in items}:
            sharing = {k for k, part in enumerate(parts) for x in part if x.path == path
                       and any(d.scope in ("module", "class") for ds in
                               x._fixtureinfo.name2fixturedefs.values() for d in ds)}
            assert len(sharing) <= 1, path
        if all(len(g) == 1 for g in shards.groups(items)):
            assert max(map(len, parts)) - min(map(len, parts)) <= 1


def test_groups_of_several_are_dealt_out():
    heavy = [item(f"heavy_{k}.py", ["module"]) for k in range(6) for _ in range(2)]
    light = [item("light.py") for _ in range(60)]
    parts = [shards.shard_of(heavy + light, i, 3) for i in range(1, 4)]
    assert [len({x.path for x in part if x.path != "light.py"}) for part in parts] == [2, 2, 2]
    assert [len(part) for part in parts] == [24, 24, 24]


@pytest.mark.parametrize("text, expected", [
    ("", None), (None, None), (" 2/3 ", (2, 3)), ("1/1", (1, 1)),
    ("0/3", ValueError), ("4/3", ValueError), ("1", ValueError), ("a/b", ValueError),
    ("1/2/3", ValueError)])
def test_setting(text, expected):
    if expected is ValueError:
        with pytest.raises(ValueError, match="KESTRO_TEST_SHARD"):
            shards.setting(text)
    else:
        assert shards.setting(text) == expected


def test_a_sharded_run_runs_its_share_and_says_what_it_left(tmp_path):
    """Through pytest itself: the shards of a file's tests run each test once,
    the ones left to other shards are reported deselected, and a setting
    that is not I/N stops the run with its message."""
    (tmp_path / "conftest.py").write_text(
        f"import sys\nsys.path.insert(0, {HERE!r})\n"
        f"exec(open({os.path.join(HERE, 'conftest.py')!r}).read())\n")
    (tmp_path / "test_some.py").write_text(
        "import pytest\n"
        "@pytest.fixture(scope='module')\n"
        "def made():\n    return object()\n"
        "@pytest.mark.parametrize('k', range(7))\n"
        "def test_single(k):\n    print('RAN single', k)\n"
        "@pytest.mark.parametrize('k', range(3))\n"
        "def test_shared(k, made):\n    print('RAN shared', k)\n")
    ran = []
    for i in (1, 2):
        proc = subprocess.run([sys.executable, "-m", "pytest", "-s", "-p", "no:cacheprovider",
                               str(tmp_path)], cwd=tmp_path, capture_output=True, text=True,
                              env={**os.environ, "KESTRO_TEST_SHARD": f"{i}/2"}, timeout=300)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        mine = re.findall(r"RAN \w+ \d", proc.stdout)
        assert f"{10 - len(mine)} deselected" in proc.stdout
        shared = [line for line in mine if "shared" in line]
        assert len(shared) in (0, 3)  # the module fixture's tests together
        ran += mine
    assert sorted(ran) == sorted([f"RAN single {k}" for k in range(7)]
                                 + [f"RAN shared {k}" for k in range(3)])
    proc = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider",
                           str(tmp_path)], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "KESTRO_TEST_SHARD": "3/2"}, timeout=300)
    assert proc.returncode != 0 and "I must be between 1 and N" in proc.stderr
