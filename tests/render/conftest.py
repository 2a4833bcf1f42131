"""Helpers for the scene-object tests: what one send carried."""

import os

import pytest
from google.protobuf import json_format


def _rounded(value):
    # The wire floats are 32-bit: compare them at float32 precision.
    if isinstance(value, float):
        return float(f"{value:.6g}")
    if isinstance(value, dict):
        return {k: _rounded(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_rounded(v) for v in value]
    return value


def _fields(message):
    """The fields present in a message, as plain values (floats to 6 digits)."""
    return _rounded(json_format.MessageToDict(message, preserving_proto_field_name=True))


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
