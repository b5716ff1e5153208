import logging
import os
import subprocess
import sys
import textwrap

import pytest


@pytest.fixture
def utils():
    from ombix.log import utils as module
    return module


@pytest.fixture
def records(caplog):
    """The records the module logs, as (level, message) pairs."""
    caplog.set_level(logging.DEBUG, logger="ombix.log.utils")

    def read():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "ombix.log.utils"]
    return read


@pytest.fixture
def zarvo():
    """The zarvo module, with the record factory its import installs put back
    afterwards so that other tests see the interpreter's own records."""
    before = logging.getLogRecordFactory()
    from ombix.log import zarvo as module
    yield module
    logging.setLogRecordFactory(before)


def _run_python(code, cwd=None, env=None, timeout=60, **kw):
    """Run `code` in a child interpreter that imports from the same tree."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=full_env,
                          capture_output=True, text=True, timeout=timeout, **kw)


@pytest.fixture
def run_python():
    """run_python(code, cwd=None, env=None, timeout=60, **kw): CompletedProcess of a child interpreter."""
    return _run_python
