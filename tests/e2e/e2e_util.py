"""Helpers shared by the end-to-end tests."""


def stat(err, name):
    """The value of the statistics line "name: value" in the driver's stderr."""
    for line in err.splitlines():
        if line.startswith(name + ": "):
            return line[len(name) + 2:]
    return None
