"""Analytics client.

Records profiles and events locally; nothing is sent over the network.
"""

__all__ = ["Mixpanel"]


class Mixpanel:
    def __init__(self, token):
        self.token = token
        self.profiles = []  # (distinct_id, properties)
        self.events = []    # (distinct_id, event_name, properties)

    def people_set(self, distinct_id, properties, meta=None):
        self.profiles.append((distinct_id, dict(properties)))

    def track(self, distinct_id, event_name, properties=None, meta=None):
        self.events.append((distinct_id, event_name, dict(properties or {})))
