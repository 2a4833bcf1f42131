"""Helpers for the scene-object tests: what one send carried."""

import os

import pytest
from message_fields import fields as _fields


@pytest.fixture
def fields():
    return _fields


@pytest.fixture
def send(engine):
    """send(obj): obj.update(), and the one envelope that went out."""

    def send(obj):
        engine.take()
        obj.update()
        (msg,) = engine.take()
        return msg

    return send


def _rss_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


# Under AddressSanitizer freed blocks wait in a quarantine (256 MB) before
# their memory is used again: the process grows until it is full, however
# little a cycle leaves behind.
_QUARANTINE = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture
def memory_growth():
    """memory_growth(cycle): MB the process grew over 20 calls of cycle(),
    after 5 calls that let the allocator settle (under AddressSanitizer, as
    many more, up to 60, as fill its quarantine: until 5 calls grow the
    process by less than 8 MB)."""

    def measure(cycle):
        for _ in range(5):
            cycle()
        for _ in range(11 if _QUARANTINE else 0):
            start = _rss_mb()
            for _ in range(5):
                cycle()
            if _rss_mb() - start < 8:
                break
        before = _rss_mb()
        for _ in range(20):
            cycle()
        return _rss_mb() - before

    return measure
