"""Model outputs in forms Python indexes but the sequence protocol does not."""


class OnlyGetitem:
    """Indexable and nothing else: no len(), no iteration; item 0 is `value`."""

    def __init__(self, value):
        self.value = value

    def __getitem__(self, i):
        if i != 0:
            raise IndexError(i)
        return self.value
