"""The request log of the loopback servers: one JSON object a line, appended
by the servers here and read back by the end-to-end tests (RequestLog.h reads
the same lines for the unit tests)."""
import json
import os
import threading

_LOCK = threading.Lock()


def append(path, entry):
    """Logs one request: entry as one JSON line at the end of path."""
    with _LOCK:
        with open(path, "a") as f:
            f.write(json.dumps(entry) + "\n")


def read_log(path, missing_ok=False):
    """The logged requests as dicts; [] for a missing log with missing_ok."""
    if missing_ok and not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


class LogReader:
    """The logged requests of path so far, read on from where the last call
    stopped (whole lines only): for a test that asks after each of hundreds
    of runs. The log must only grow while it is read."""

    def __init__(self, path):
        self.path = path
        self.at = 0
        self.seen = []

    def entries(self):
        if os.path.exists(self.path):
            with open(self.path, "rb") as f:
                f.seek(self.at)
                text = f.read()
            whole = text[:text.rfind(b"\n") + 1]
            self.at += len(whole)
            self.seen += [json.loads(line) for line in whole.decode().splitlines() if line.strip()]
        return self.seen


def clear_log(path):
    """Empties the log, so that later reads see only later requests."""
    open(path, "w").close()


def connections(entries):
    """Number of distinct connections among logged requests."""
    return len({e["conn"] for e in entries})
