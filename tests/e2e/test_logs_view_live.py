"""`python -m ombix logs view --liveview` in its own process, serving the
run-info directory of a job that is still writing its task log."""
import os
import re
import signal
import stat
import subprocess
import sys
import time
import urllib.error

import pytest

from .conftest import ENDING_SIGNALS, ROOT, Viewer, with_signals


def write_task_log(path, *messages):
    """Records written through a real TaskLogHandler, in another process."""
    code = ("import logging, sys\n"
            "from ombix.log.zarvo import TaskLogHandler\n"
            "log = logging.getLogger('job'); log.setLevel(logging.INFO); log.propagate = False\n"
            "log.addHandler(TaskLogHandler(sys.argv[1]))\n"
            "for m in sys.argv[2:]: log.info(m)\n")
    subprocess.run([sys.executable, "-c", code, str(path), *messages], check=True, timeout=60)


def test_live_view_serves_the_newest_run_info_directory(tmp_path, monkeypatch):
    home = tmp_path / "home"
    older = home / ".ombix" / "runinfo" / "2026" / "older-job"
    job = home / ".ombix" / "runinfo" / "2026" / "job 7"
    for rundir in (older, job):
        rundir.mkdir(parents=True)
        (rundir / "reporter.sock").write_bytes(b"")
    os.utime(older / "reporter.sock", (1, 1))
    write_task_log(job / "TaskLog.log", "task started", "ünïcode line")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    monkeypatch.setenv("HOME", str(home))
    # no target: the newest run-info directory under the home's .ombix
    viewer = Viewer("--liveview", tmpdir)
    try:
        assert viewer.json("/private/v1/standalone/archive_name") == {"archive_name": "job 7"}
        status, _, page = viewer.get("/result-detail/results")
        assert status == 200 and b"<html" in page.lower()
        names = [entry["item_path"] for entry in viewer.json("/private/v1/standalone/filelist")["results"]]
        assert names == ["reporter.sock", "TaskLog.log"]
        # the log as it grows
        for more in ([], ["a record written while the viewer serves"]):
            write_task_log(job / "TaskLog.log", *more)
            shown = viewer.json("/private/v1/standalone/filelines/TaskLog.log")
            assert shown["file_content"] == (job / "TaskLog.log").read_text(encoding="utf-8")
        assert viewer.json("/private/v1/standalone/results") == []
        assert viewer.json("/private/v1/standalone/tasks") == []
        for outside in ["..%2Folder-job%2Freporter.sock", "%2Fetc%2Fpasswd"]:
            try:
                viewer.get("/private/v1/standalone/filelines/" + outside)
            except urllib.error.HTTPError as refused:
                assert refused.code in (404, 500), refused
            else:
                raise AssertionError("a file outside the run-info directory was answered")

        code, output = viewer.interrupt()
    finally:
        viewer.kill()
    assert code == 0, output
    assert "Logfile: %s" % job in output
    assert "Bye..." not in output and "Traceback" not in output


def default_int_and_term():
    # The tool is ended as a user ends it, whatever the test run inherited.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


def test_the_tools_growing_run_info_directory_is_served_live(tmp_path):
    """tools/make_live_run.py, as the README has one try `--liveview`: the
    viewer serves the directory it makes, with its listening socket and its
    task log, which grows between two requests; on Ctrl-C the tool stops and
    takes its socket away."""
    rundir = tmp_path / "a run-info directory with a name long enough that its socket is bound from within" / "run"
    tool = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools", "make_live_run.py"), str(rundir),
                             "--interval", "0.1"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_int_and_term)
    viewer = None
    try:
        assert "--liveview %s" % rundir in tool.stdout.readline() + tool.stdout.readline()
        sock = rundir / "reporter.sock"
        assert stat.S_ISSOCK(sock.stat().st_mode)
        tmpdir = tmp_path / "tmp"
        tmpdir.mkdir()
        viewer = Viewer(str(rundir), tmpdir, command=[sys.executable, "-m", "ombix", "logs", "view", "--liveview"])
        names = [e["item_path"] for e in viewer.json("/private/v1/standalone/filelist")["results"]]
        assert sorted(names) == ["TaskLog.log", "reporter.sock"]
        shown = []
        deadline = time.monotonic() + 30
        while len(shown) < 2 or shown[-1] == shown[-2]:
            assert time.monotonic() < deadline, "the task log did not grow"
            shown.append(viewer.json("/private/v1/standalone/filelines/TaskLog.log")["file_content"])
            time.sleep(0.3)
        written = (rundir / "TaskLog.log").read_text(encoding="utf-8")
        assert shown[-2] and written.startswith(shown[-1]) and shown[-1].startswith(shown[-2])
        assert "Job started in %s" % rundir in shown[-1] and "step 1 passed" in shown[-1]
    finally:
        if viewer:
            viewer.kill()
        if tool.poll() is None:
            tool.send_signal(signal.SIGINT)
        out, err = tool.communicate(timeout=30)
    assert tool.returncode == 0, err
    assert "Stopped after" in out and "Traceback" not in err
    assert not (rundir / "reporter.sock").exists()
    assert "Job stopped after" in (rundir / "TaskLog.log").read_text(encoding="utf-8").splitlines()[-1]


@pytest.mark.parametrize("signum", ENDING_SIGNALS, ids=lambda signum: signum.name)
def test_the_tool_stops_alike_on_each_ending_signal(tmp_path, signum):
    """Ctrl-C, SIGTERM (a `kill`) and SIGHUP (its terminal closed) stop
    tools/make_live_run.py alike: the socket goes, the task log stays with
    its closing record, and the closing line says where it is."""
    rundir = tmp_path / "run"
    tool = subprocess.Popen(with_signals([sys.executable, os.path.join(ROOT, "tools", "make_live_run.py"),
                                          str(rundir), "--interval", "0.05"]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert "--liveview %s" % rundir in tool.stdout.readline() + tool.stdout.readline()
        tool.send_signal(signum)
        out, err = tool.communicate(timeout=30)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.communicate()
    assert tool.returncode == 0, err
    closing = r"Stopped after \d+ steps; the task log stays: %s" % re.escape(str(rundir / "TaskLog.log"))
    assert [line for line in out.splitlines() if re.fullmatch(closing, line)] == out.splitlines()[-1:], (out, err)
    assert "Traceback" not in err, err
    assert not (rundir / "reporter.sock").exists()
    assert "Job stopped after" in (rundir / "TaskLog.log").read_text(encoding="utf-8").splitlines()[-1]


# The tool with its records' text made by an argument that sends the
# process `signum` while the record is being written (the signal lands
# inside the logging call, where a failure of the record is reported and
# passed over).
SIGNAL_INSIDE_A_RECORD = '''
import os, signal, sys
sys.path.insert(0, os.path.join(sys.argv[1], "tools"))
import make_live_run

class SignalWhileWritten:
    def __str__(self):
        signal.raise_signal(int(sys.argv[2]))
        return "signalled"

def record(log, n):
    log.info("step %d: %s", n, SignalWhileWritten() if n == 3 else "passed")

make_live_run.record = record
sys.exit(make_live_run.main([sys.argv[3], "--interval", "0.01"]))
'''


@pytest.mark.parametrize("signum", ENDING_SIGNALS, ids=lambda signum: signum.name)
def test_the_tool_stops_on_a_signal_that_lands_inside_a_logging_call(tmp_path, signum):
    """The stop is not taken for a failure of the record being written."""
    rundir = tmp_path / "run"
    tool = subprocess.run(with_signals([sys.executable, "-c", SIGNAL_INSIDE_A_RECORD, ROOT, str(int(signum)),
                                        str(rundir)]),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    assert tool.returncode == 0, tool.stderr
    assert tool.stdout.splitlines()[-1].startswith("Stopped after 3 steps"), tool.stdout
    assert "Logging error" not in tool.stderr and "Traceback" not in tool.stderr, tool.stderr
    assert not (rundir / "reporter.sock").exists()
