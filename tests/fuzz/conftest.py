"""Starts the per-module checks in the background as soon as the tests are
collected (children.py), so that they run beside the rest of the suite."""

import children


def pytest_collection_modifyitems(items):
    children.batches_last(items)


def pytest_collection_finish(session):
    factory = getattr(session.config, "_tmp_path_factory", None)
    if factory is not None:
        children.start_batches(session.items, factory)


def pytest_sessionfinish(session):
    children.stop_batches()
