import importlib
import os
import time
import types
from pathlib import Path

import pytest

MODULE = "ombix.log.commands.logs"


def _load_logs():
    """The logs module with the server and archive modules it loads: a
    module of ours that does not load fails the tests that need it."""
    return importlib.import_module(MODULE)


@pytest.fixture(scope="session")
def logs():
    return _load_logs()


@pytest.fixture
def cfg():
    import ombix.configuration as cfg

    cfg.reset()
    cfg._values = {}
    yield cfg
    cfg.reset()


class Locations:
    """The two archive locations of a fake user 'tester' under tmp_path."""

    def __init__(self, root):
        self.prefix = root / "venv"
        self.home = root / "home"
        self.home.mkdir()
        self.shared = self.prefix / "users" / "tester" / "archive"
        self.user = self.home / ".ombix" / "archive"
        self.shared_live = self.prefix / "users" / "tester" / "runinfo"
        self.user_live = self.home / ".ombix" / "runinfo"
        self._clock = 1_600_000_000

    def add(self, path, mtime=None, content=b"PK"):
        """Create file `path` with modification time `mtime` (default: one
        second after the previous one added)."""
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        if mtime is None:
            self._clock += 1
            mtime = self._clock
        os.utime(path, (mtime, mtime))
        return path


@pytest.fixture
def locations(tmp_path, monkeypatch, logs):
    loc = Locations(tmp_path)
    monkeypatch.setenv("HOME", str(loc.home))
    for var in ("LOGNAME", "USER", "LNAME", "USERNAME"):
        monkeypatch.setenv(var, "tester")
    monkeypatch.setattr(logs, "sys", types.SimpleNamespace(prefix=str(loc.prefix)))
    return loc


def _wait_for(path, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists():
            return path.read_text()
        time.sleep(0.01)
    raise AssertionError("%s was never written" % path)


@pytest.fixture
def wait_for():
    """wait_for(path): the text of a file that a child process writes
    (the child moves it into place whole)."""
    return _wait_for
