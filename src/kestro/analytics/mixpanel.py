"""Analytics client.

Records profiles and events locally; nothing is sent over the network.
"""

__all__ = ["Mixpanel"]


class Mixpanel:
    """An analytics client for the project `token` that keeps what it is
    given in ``profiles`` and ``events``."""

    def __init__(self, token):
        self.token = token
        self.profiles = []  # (distinct_id, properties)
        self.events = []    # (distinct_id, event_name, properties)

    def people_set(self, distinct_id, properties, meta=None):
        """Record the profile properties of `distinct_id`."""
        self.profiles.append((distinct_id, dict(properties)))

    def track(self, distinct_id, event_name, properties=None, meta=None):
        """Record the event `event_name` of `distinct_id` with its properties."""
        self.events.append((distinct_id, event_name, dict(properties or {})))
