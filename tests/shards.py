"""Splitting the collected tests in shards, for runs side by side
(KESTRO_TEST_SHARD=I/N, read by conftest.py; .ci/run runs the shards)."""


def setting(text):
    """(index, count) of KESTRO_TEST_SHARD "I/N" (1 <= I <= N), or None
    when it is empty or unset."""
    text = (text or "").strip()
    if not text:
        return None
    try:
        index, count = (int(part) for part in text.split("/"))
    except ValueError:
        raise ValueError(f"KESTRO_TEST_SHARD must be I/N, not {text!r}") from None
    if not 1 <= index <= count:
        raise ValueError(f"KESTRO_TEST_SHARD {text!r}: I must be between 1 and N")
    return index, count


def groups(items):
    """The collected tests in groups that stay together in one shard: the
    tests of a file that use a fixture made once for the file (or class)
    form one group, so that no shard makes it again; every other test is a
    group of its own. In the order collected."""
    made, by_file = [], {}
    for item in items:
        info = getattr(item, "_fixtureinfo", None)
        defs = info.name2fixturedefs.values() if info is not None else ()
        shared = any(d.scope in ("module", "class", "package") for ds in defs for d in ds)
        if not shared:
            made.append([item])
        elif item.path in by_file:
            by_file[item.path].append(item)
        else:
            by_file[item.path] = [item]
            made.append(by_file[item.path])
    return made


def shard_of(items, index, count):
    """The tests of shard `index` (1-based) of `count`. The groups of several
    tests (groups) are dealt out in turn: their fixtures are the costly
    ones (models trained, files written by every library), so dealing them
    keeps any shard from getting most of them; then each single test goes to
    the shard that holds the fewest tests so far. Every test is in exactly
    one shard, and every run that collects the same tests splits them the
    same way. In the order collected."""
    shards = [[] for _ in range(count)]
    made = groups(items)
    several = [group for group in made if len(group) > 1]
    for k, group in enumerate(several):
        shards[k % count].extend(group)
    for group in made:
        if len(group) == 1:
            min(shards, key=len).extend(group)
    mine = {id(item) for item in shards[index - 1]}
    return [item for item in items if id(item) in mine]
