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


@pytest.fixture
def memory_growth():
    """memory_growth(cycle): MB the process grew over 20 calls of cycle(),
    after 5 calls that let the allocator settle."""

    def measure(cycle):
        for _ in range(5):
            cycle()
        before = _rss_mb()
        for _ in range(20):
            cycle()
        return _rss_mb() - before

    return measure
