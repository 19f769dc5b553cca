"""What the end-to-end and reliability runners share: the data format and the way a case fails."""


def string(text, count=None):
    """A length-prefixed string: a two-byte big-endian count (the text's length unless given),
    then the text."""
    if isinstance(text, str):
        text = text.encode()
    count = len(text) if count is None else count
    return count.to_bytes(2, "big") + text


class Failure(Exception):
    """A case found the program wrong."""


class Skip(Exception):
    """A case cannot run here; the message says why."""


def check(condition, what):
    if not condition:
        raise Failure(what)


def check_equal(actual, expected, what):
    if actual != expected:
        raise Failure(f"{what}: expected {expected!r}, got {actual!r}")
