import datetime
import itertools
import logging
import os
import resource
import signal
import subprocess
import sys

import pytest

_names = itertools.count()


@pytest.fixture(autouse=True)
def zarvo():
    """The module, with its record factory in force for this test only: the
    process-wide factory that the import installs is put back afterwards so
    that tests of other folders see the interpreter's own records."""
    before = logging.getLogRecordFactory()
    from ombix.log import zarvo as module
    logging.setLogRecordFactory(module.ZarvoLogRecord)
    yield module
    logging.setLogRecordFactory(before)


@pytest.fixture
def fixed_time(monkeypatch, zarvo):
    """Every timestamp reads 2020-05-04T13:45:10."""
    when = datetime.datetime(2020, 5, 4, 13, 45, 10)
    monkeypatch.setattr(zarvo, "get_time", lambda seconds: when)
    return when


@pytest.fixture
def logger():
    """A fresh logger under ombix. that passes every record to its own handlers only."""
    log = logging.getLogger(f"ombix.testing{next(_names)}")
    log.propagate = False
    log.setLevel(logging.DEBUG)
    yield log
    for h in list(log.handlers):
        log.removeHandler(h)
        h.close()


def _make_record(name="__main__", level=logging.INFO, msg="Starting", args=(), exc_info=None, sinfo=None):
    from ombix.log import zarvo
    return zarvo.ZarvoLogRecord(name, level, __file__, 1, msg, args, exc_info, None, sinfo)


def _run_python(code, cwd=None, env=None):
    """Run `code` in a child interpreter that imports from the same tree."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=full_env, capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def make_record():
    """make_record(name="__main__", level=INFO, msg="Starting", ...): a ZarvoLogRecord."""
    return _make_record


@pytest.fixture
def run_python():
    """run_python(code, cwd=None, env=None): CompletedProcess of a child interpreter."""
    return _run_python


@pytest.fixture
def bounded_file_size():
    """Files written by this test (and by children it forks) stop growing at
    64 MiB with an error: a test that feeds a device such as /dev/zero into a
    log fails instead of filling the disk when the code under test regresses."""
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    cap = 64 << 20
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (cap if hard == resource.RLIM_INFINITY else min(cap, hard), hard))
    yield cap
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    signal.signal(signal.SIGXFSZ, handler)
