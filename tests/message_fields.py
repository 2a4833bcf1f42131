"""What a sent message carried, as plain values that tests compare."""

from google.protobuf import json_format


def rounded(value):
    # The wire floats are 32-bit: compare them at float32 precision.
    if isinstance(value, float):
        return float(f"{value:.6g}")
    if isinstance(value, dict):
        return {k: rounded(v) for k, v in value.items()}
    if isinstance(value, list):
        return [rounded(v) for v in value]
    return value


def fields(message):
    """The fields present in a message, as plain values (floats to 6 digits)."""
    return rounded(json_format.MessageToDict(message, preserving_proto_field_name=True))
