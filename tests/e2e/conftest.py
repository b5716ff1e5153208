import json
import os
import re
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLE = os.path.join(ROOT, "samples", "sample-run.zip")
TRUTH = os.path.join(ROOT, "samples", "sample-run.truth.json")
# The same run with the older XML results file (ResultsDetails.xml).
XML_SAMPLE = os.path.join(ROOT, "samples", "sample-run-xml.zip")
XML_TRUTH = os.path.join(ROOT, "samples", "sample-run-xml.truth.json")
SAMPLES = {"yaml": (SAMPLE, TRUTH), "xml": (XML_SAMPLE, XML_TRUTH)}
ADDRESS = re.compile(r"http://[^\s:/]+:(\d+)/")

ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Sets the ending signals' dispositions (argv[1]: the numbers of those to
# ignore, by commas; the others get their default action), unblocks them,
# and runs the command argv[2:] in its place (the same process).
_SET_SIGNALS = """import os, signal, sys
ignored = {int(n) for n in sys.argv[1].split(",") if n}
ending = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
for signum in ending:
    signal.signal(signum, signal.SIG_IGN if signum in ignored else signal.SIG_DFL)
signal.pthread_sigmask(signal.SIG_UNBLOCK, ending)
os.execvp(sys.argv[2], sys.argv[2:])
"""


def with_signals(command, ignored=()):
    """`command` started with SIGINT, SIGTERM and SIGHUP at their default
    action, but for those in `ignored`: what a test that signals a child
    means, whatever this process has (pytest run as a background job of a
    script ignores SIGINT, and a child inherits that)."""
    return [sys.executable, "-c", _SET_SIGNALS, ",".join(str(int(s)) for s in ignored)] + list(command)


class Viewer:
    """`python -m ombix logs view` running in a child process."""

    def __init__(self, archive, tmpdir, command=None, cwd=None, env=None, ignored=(), wait=True):
        self.tmpdir = str(tmpdir)
        env = dict(os.environ if env is None else env, TMPDIR=self.tmpdir, PYTHONUNBUFFERED="1")
        env.pop("DISPLAY", None)
        command = command or [sys.executable, "-m", "ombix", "logs", "view"]
        self.proc = subprocess.Popen(
            with_signals(command + [archive, "--port", "0", "--no-browser"], ignored),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env, cwd=cwd)
        self.output = []
        try:
            self._wait_address()
            self.base = "http://127.0.0.1:%d" % self.port
            if wait:
                self.wait_ready()
        except BaseException:
            self.kill()  # the fixture never gets to end a viewer that failed to start
            raise

    def _wait_address(self):
        deadline = time.monotonic() + 60
        self.port = None
        while self.port is None:
            line = self.proc.stdout.readline()
            if not line:
                raise AssertionError("viewer ended before showing its address:\n" + "".join(self.output))
            self.output.append(line)
            match = ADDRESS.search(line)
            if match:
                self.port = int(match.group(1))
            if time.monotonic() > deadline:
                raise AssertionError("no address shown:\n" + "".join(self.output))

    def wait_ready(self):
        """Waits until the viewer answers (the archive opened)."""
        deadline = time.monotonic() + 60
        while True:
            try:
                self.get("/private/v1/standalone/archive_name")
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.05)

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as answer:
            return answer.status, answer.headers, answer.read()

    def json(self, path):
        status, _, body = self.get(path)
        assert status == 200
        return json.loads(body)

    def interrupt(self, signum=signal.SIGINT):
        """Sends `signum` (Ctrl-C's by default); the exit status and all the
        output once the viewer has ended."""
        self.proc.send_signal(signum)
        rest, _ = self.proc.communicate(timeout=60)
        self.output.append(rest)
        return self.proc.returncode, "".join(self.output)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()


@pytest.fixture
def viewer(tmp_path):
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    v = Viewer(SAMPLE, tmpdir)
    yield v
    v.kill()


@pytest.fixture(scope="session")
def truth():
    with open(TRUTH, encoding="utf-8") as stream:
        return json.load(stream)


@pytest.fixture(params=sorted(SAMPLES))
def sample_viewer(request, tmp_path):
    """A viewer process on each shipped sample, with the sample's ground truth."""
    archive, truth_path = SAMPLES[request.param]
    with open(truth_path, encoding="utf-8") as stream:
        sample_truth = json.load(stream)
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    v = Viewer(archive, tmpdir)
    yield v, sample_truth
    v.kill()


def registered_id(tree, section_id):
    """The id under which the viewer registered the record with this
    section_id (an XML step record's step_id)."""
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            if node.get("section_id", node.get("step_id")) == section_id and "id" in node:
                return node["id"]
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    raise KeyError(section_id)
