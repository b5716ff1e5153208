"""`ombix.sh` as a user runs it from another folder: paths on its command
line are taken against the caller's directory, not the checkout."""
import os
import pathlib
import pty
import re
import shutil
import signal
import subprocess
import sys
import time

import pytest

from .conftest import ROOT, SAMPLE, Viewer, with_signals

SCRIPT = os.path.join(ROOT, "ombix.sh")


def script_env():
    # The checkout's build for this interpreter; the script sets the path.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["OMBIX_PYTHON"] = "%d.%d" % sys.version_info[:2]
    return env


def test_python_and_demo_run_in_the_callers_directory(tmp_path):
    (tmp_path / "job.py").write_text("import os, ombix.log.zarvo\nprint('ran in', os.getcwd())\n")
    done = subprocess.run([SCRIPT, "python", "job.py"], cwd=tmp_path, env=script_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ran in %s" % tmp_path

    in_checkout = os.path.join(ROOT, "demo-task.log")
    before = os.stat(in_checkout).st_mtime_ns if os.path.exists(in_checkout) else None
    done = subprocess.run([SCRIPT, "demo"], cwd=tmp_path, env=script_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Starting the demo" in (tmp_path / "demo-task.log").read_text()
    assert (os.stat(in_checkout).st_mtime_ns if os.path.exists(in_checkout) else None) == before


def test_view_opens_a_relative_archive_of_the_callers_directory(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(SAMPLE, work / "run.zip")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    viewer = Viewer("run.zip", tmpdir, command=[SCRIPT, "view"], cwd=work, env=script_env())
    try:
        assert viewer.json("/private/v1/standalone/archive_name") == {"archive_name": "run.zip"}
        assert str(work / "run.zip") in "".join(viewer.output)
        code, output = viewer.interrupt()
        assert code == 0, output
        assert "Bye..." in output
    finally:
        viewer.kill()


def run_info_dir(path, mtime=None):
    """A running job's run-info directory: its reporter socket's name and a
    task log."""
    path.mkdir(parents=True)
    (path / "reporter.sock").write_bytes(b"")
    (path / "TaskLog.log").write_text("task started\n")
    if mtime is not None:
        os.utime(path / "reporter.sock", (mtime, mtime))
    return path


def serve_and_stop(viewer, name):
    """Checks that `viewer` serves the target `name`, then stops it."""
    try:
        assert viewer.json("/private/v1/standalone/archive_name") == {"archive_name": name}
        code, output = viewer.interrupt()
    finally:
        viewer.kill()
    assert code == 0, output
    return output


def test_view_takes_the_arguments_of_logs_view_in_any_order(tmp_path):
    """`./ombix.sh view` passes its arguments to `logs view` as they are:
    --liveview with a directory (relative to the caller) and options on both
    sides of it, --liveview alone finding the newest running job, and the
    sample only when no target is named at all."""
    home = tmp_path / "home"
    run_info_dir(home / ".ombix" / "runinfo" / "older-job", mtime=1)
    run_info_dir(home / ".ombix" / "runinfo" / "job 7")
    work = tmp_path / "work"
    run_info_dir(work / "runs" / "job 9")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    env = dict(script_env(), HOME=str(home))
    cases = [
        # (arguments before the ones the Viewer adds, its first argument, target served)
        (["--host=127.0.0.1", "--liveview"], "runs/job 9", work / "runs" / "job 9"),
        (["--port", "0"], "--liveview", home / ".ombix" / "runinfo" / "job 7"),
        (["--liveview", "--host", "127.0.0.1"], "runs/job 9", work / "runs" / "job 9"),
        (["--host", "127.0.0.1"], "--keepalive", pathlib.Path(SAMPLE)),
    ]
    for before, first, target in cases:
        viewer = Viewer(first, tmpdir, command=[SCRIPT, "view", *before], cwd=work, env=env)
        output = serve_and_stop(viewer, target.name)
        assert "Logfile: %s" % target in output, (before, first, output)
        assert ("Bye..." in output) == (target.suffix == ".zip"), output  # a live view ends without it


def test_view_argument_mistakes_show_the_usage_of_logs_view(tmp_path):
    for arguments, told in [(["--bad"], "unrecognized arguments: --bad"),
                            (["--liveview", "one", "two"], "unrecognized arguments: two"),
                            (["--port", "eighty"], "argument --port: invalid int value: 'eighty'")]:
        done = subprocess.run([SCRIPT, "view", *arguments], cwd=tmp_path, env=script_env(),
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 2, done.stderr
        assert done.stderr.startswith("usage: ombix logs view [archive] [options]\n"), done.stderr
        assert done.stderr.endswith("ombix logs view: error: %s\n" % told), done.stderr
        assert done.stdout == ""


def script_path(tmp_path, *tools):
    """A folder for PATH holding only the machine's own `tools` (linked):
    no CPython and no browser are found through it."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for tool in ("bash", "dirname", "id", *tools):
        os.symlink(shutil.which(tool), folder / tool)
    return folder


APT_LOCKED = """#!/bin/sh
echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
exit 100
"""


def test_test_run_says_at_its_end_that_the_browser_test_was_skipped(tmp_path):
    """`./ombix.sh test` on a machine where no chromium is found and none can
    be installed (apt's lock held by another install, or no apt-get) says so
    in its closing summary, not only at the start.  No CPython is found here
    either, so nothing is built and the run fails at once."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    cases = [
        # (apt-get, the browser found, what the summary ends with)
        (APT_LOCKED, None, "; browser test: skipped (no chromium) ==="),
        (None, None, "; browser test: skipped (no chromium) ==="),
    ]
    if chromium:
        cases.append((None, chromium, "not found: 3.11 3.12 3.13 ==="))
    for n, (apt_get, browser, end) in enumerate(cases):
        case = tmp_path / str(n)
        case.mkdir()
        folder = script_path(case)
        if apt_get:
            (folder / "apt-get").write_text(apt_get)
            (folder / "apt-get").chmod(0o755)
        if browser:
            os.symlink(browser, folder / os.path.basename(browser))
        (case / "pyenv").mkdir()
        env = {"PATH": str(folder), "HOME": str(case), "PYENV_ROOT": str(case / "pyenv")}
        # Each test run started here is in a session of its own: on the
        # terminal this suite may run on, the run would make its command the
        # foreground, and a Ctrl-C typed there would reach that command alone.
        done = subprocess.run([SCRIPT, "test"], cwd=case, env=env, capture_output=True, text=True, timeout=60,
                              start_new_session=True)
        assert done.returncode == 1, (n, done.stdout, done.stderr)
        last = done.stdout.splitlines()[-1]
        assert last.startswith("=== passed on: none; failed on: none; not found: 3.11 3.12 3.13"), (n, last)
        assert last.endswith(end), (n, last)
        tried = apt_get is not None and os.geteuid() == 0
        assert ("could not install chromium; the browser test will be skipped" in done.stderr) == tried, \
            (n, done.stderr)


# `python ...` or `python3.X ...` given the package on PYTHONPATH or told to
# run it, but not the interpreter of an environment nor `ombix.sh python`.
BARE_PYTHON = re.compile(r"(?<![\w./-])(?<!ombix\.sh )python[0-9.]* -m ombix|PYTHONPATH=\S+ python")


def test_readme_runs_the_package_with_an_interpreter_that_has_its_dependencies(tmp_path):
    """The machine's own `python` lacks aiohttp: every command line of the
    README that runs the package names an environment's interpreter or
    `./ombix.sh python`, and that form works from another folder."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as stream:
        text = " ".join(stream.read().split())
    assert BARE_PYTHON.findall(text) == []
    assert "./ombix.sh python -m ombix logs list" in text
    archives = tmp_path / "home" / ".ombix" / "archive"
    archives.mkdir(parents=True)
    shutil.copy(SAMPLE, archives / "run.zip")
    done = subprocess.run([SCRIPT, "python", "-m", "ombix", "logs", "list"], cwd=tmp_path,
                          env=dict(script_env(), HOME=str(tmp_path / "home")),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert str(archives / "run.zip") in done.stdout + done.stderr


def layout_entry(text, folder):
    """The README's Layout entry of a folder: its bullet, up to the next one."""
    layout = text[text.index("\n## Layout\n"):]
    start = layout.index("\n- `%s`" % folder)
    end = layout.find("\n- ", start + 1)
    return " ".join(layout[start:end if end >= 0 else None].split())


def test_readme_layout_names_every_header_with_what_it_is_for():
    """Each header of the core and the toolkit is named in its folder's entry
    under Layout, followed by what it is for in parentheses, and every header
    named there exists."""
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as stream:
        text = stream.read()
    for folder in ("src/core/include/ombix/core/", "src/toolkit/include/ombix/toolkit/"):
        entry = layout_entry(text, folder)
        described = set(re.findall(r"`([\w-]+\.hpp)` \(", entry))
        named = set(re.findall(r"`([\w-]+\.hpp)`", entry))
        headers = {name for name in os.listdir(os.path.join(ROOT, folder)) if name.endswith(".hpp")}
        assert sorted(headers - described) == [], (folder, "not named with what it is for")
        assert sorted(named - headers) == [], (folder, "named but not in the folder")


TINY_SUITE = '''
import os, tempfile

def test_makes_temporary_files(tmp_path):
    (tmp_path / "kept.txt").write_text("x")
    os.close(tempfile.mkstemp()[0])
    tempfile.mkdtemp()

def test_fails(tmp_path):
    (tmp_path / "kept.txt").write_text("x")
    assert False
'''


def test_a_test_run_leaves_nothing_in_the_temporary_directory(tmp_path):
    """`./ombix.sh pytest` gives the run a temporary directory of its own and
    removes it when the run ends, failed or not: pytest's folders and what
    the programs under test put in the temporary directory go with it."""
    (tmp_path / "suite").mkdir()
    (tmp_path / "suite" / "test_tiny.py").write_text(TINY_SUITE)
    temp = tmp_path / "temp"
    temp.mkdir()
    env = script_env()
    env["TMPDIR"] = str(temp)
    done = subprocess.run([SCRIPT, "pytest", "-n", "0", "-q", "suite"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120, start_new_session=True)
    assert done.returncode == 1 and "1 failed, 1 passed" in done.stdout, (done.stdout, done.stderr)
    assert os.listdir(temp) == []


def test_the_signal_tests_pass_when_the_run_starts_with_sigint_ignored(tmp_path):
    """A test run started as a background job of a script inherits SIGINT
    ignored: the tests that end a viewer child with Ctrl-C, during
    extraction and while serving, and the in-process ones that end `serve`
    with SIGINT, set the disposition they mean instead of inheriting it."""
    env = script_env()
    env["TMPDIR"] = str(tmp_path)
    tests = ["tests/e2e/test_logs_view_signals.py::test_a_signal_during_extraction[SIGINT]",
             "tests/e2e/test_logs_view_signals.py::test_a_signal_while_serving_an_archive[SIGINT]",
             "tests/server/test_routes_and_pages.py::test_serve_runs_on_the_callers_socket"]
    done = subprocess.run(with_signals([SCRIPT, "pytest", "-n", "0", "-q", *tests], ignored=[signal.SIGINT]),
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=600, start_new_session=True)
    assert done.returncode == 0 and "3 passed" in done.stdout, (done.stdout[-3000:], done.stderr[-3000:])


# What a test run leaves running when it is killed: a child, a child in a
# session of its own, a grandchild whose parent has ended (orphaned), and
# with `stubborn` a child that ignores every ending signal.  Each pid is
# written to a file of the folder $OMBIX_TEST_PIDS once the process runs.
LONG_LIVED = '''
import os, signal, subprocess, sys, time

def record(name, pid):
    path = os.path.join(os.environ["OMBIX_TEST_PIDS"], name)
    with open(path + ".part", "w") as stream:
        stream.write(str(pid))
    os.rename(path + ".part", path)

STUBBORN = """import os, signal, sys, time
for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
    signal.signal(signum, signal.SIG_IGN)
sys.path.insert(0, sys.argv[1])
from recorder import record
record(sys.argv[2], os.getpid())
time.sleep(600)
"""

def start_children(me, stubborn=False):
    record(me, os.getpid())
    record(me + "-child", subprocess.Popen(["sleep", "600"]).pid)
    record(me + "-session", subprocess.Popen(["sleep", "600"], start_new_session=True).pid)
    shell = subprocess.run(["sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"],
                           capture_output=True, text=True, check=True)
    record(me + "-orphan", int(shell.stdout))
    if stubborn:
        subprocess.Popen([sys.executable, "-c", STUBBORN, os.path.dirname(__file__), me + "-stubborn"])
'''

LONG_SUITE = '''
import os, time
from recorder import record, start_children

def test_starts_processes():
    record("pytest", os.getppid())
    start_children("worker-a")
    time.sleep(600)

def test_waits():
    record("worker-b", os.getpid())
    time.sleep(600)
'''

# A CPython that does not answer ombix.sh's look for one: the step of
# `./ombix.sh test` the signal comes in.  On Ctrl-C it ends as pytest does,
# with a status of its own rather than by the signal, a second later: a
# second SIGINT meanwhile is noted ("<name>-interrupted-again").
SLOW_INTERPRETER = '''
import os, signal, sys, time
from recorder import record, start_children

me = os.path.basename(sys.argv[0])
start_children(me, stubborn=True)
try:
    time.sleep(600)
except KeyboardInterrupt:
    signal.signal(signal.SIGINT, lambda *_: record(me + "-interrupted-again", os.getpid()))
    time.sleep(1)
    sys.exit(2)
'''


def start_time(pid):
    """When a process started, or None once it has ended (a zombie has)."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stream:
            fields = stream.read().rpartition(b")")[2].split()
    except FileNotFoundError:
        return None
    return None if fields[0] in (b"Z", b"X") else int(fields[19])


CTRL_C = "Ctrl-C"  # typed at the script's terminal: SIGINT to the terminal's foreground group
# Where a signal is sent: to the script's process alone; to its whole process
# group, as a CI runner's cancel often sends it (the script in a session of
# its own, no terminal); to the group of the script started as a background
# job of a terminal.
ALONE, GROUP, BACKGROUND_GROUP = "alone", "group", "group-of-a-background-job"

# A job-control shell in a session of its own, the pty on stdin its
# controlling terminal: runs the command argv[3:] in its foreground
# (argv[1] "foreground", in the shell's process group) or as a background
# job (in a group of its own), writes the command's pid to the file argv[2],
# and ends as the command ends; with status 99 if the terminal's foreground
# is not the shell's group once the command has ended.
JOB_SHELL = '''
import fcntl, os, signal, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGINT, signal.SIG_IGN)  # as a shell does; the command gets what it means
mode, record, command = sys.argv[1], sys.argv[2], sys.argv[3:]
pid = os.fork()
if pid == 0:
    if mode == "background":
        os.setpgid(0, 0)
    os.execvp(command[0], command)
if mode == "background":
    try:
        os.setpgid(pid, pid)
    except OSError:
        pass
with open(record + ".part", "w") as stream:
    stream.write(str(pid))
os.rename(record + ".part", record)
status = os.waitpid(pid, 0)[1]
if os.tcgetpgrp(0) != os.getpgrp():
    print("job shell: the terminal's foreground is group %d" % os.tcgetpgrp(0), file=sys.stderr)
    sys.exit(99)
code = os.waitstatus_to_exitcode(status)
if code < 0:
    signal.signal(-code, signal.SIG_DFL)
    os.kill(os.getpid(), -code)
sys.exit(code)
'''


def signal_case(command, signum, ignored=(), to=ALONE):
    name = "-".join([command, getattr(signum, "name", signum)] + ([] if to == ALONE else ["to-the-" + to])
                    + ["%s-ignored" % s.name for s in ignored])
    return pytest.param(command, signum, ignored, to, id=name)


def interrupted_summary(output, errors):
    """pytest's summary after an interruption, with no traceback."""
    assert re.search(r"^!+ KeyboardInterrupt !+$", output, re.M), output
    for text in (output, errors):
        assert "Traceback" not in text, text
        assert "KeyboardInterrupt" not in text.splitlines(), text


@pytest.mark.parametrize("command, signum, ignored, to", [
    signal_case("pytest", signal.SIGTERM),
    signal_case("pytest", signal.SIGHUP),
    signal_case("pytest", signal.SIGINT),
    signal_case("pytest", signal.SIGTERM, [signal.SIGINT]),  # started as a background job of a script
    signal_case("pytest", signal.SIGINT, to=GROUP),
    signal_case("pytest", signal.SIGINT, to=BACKGROUND_GROUP),
    signal_case("pytest", CTRL_C),
    signal_case("test", signal.SIGTERM),
    signal_case("test", signal.SIGINT),
    signal_case("test", signal.SIGHUP, [signal.SIGINT]),
    signal_case("test", signal.SIGINT, to=GROUP),
    signal_case("test", CTRL_C),
])
def test_a_signal_to_the_script_ends_the_whole_test_run(tmp_path, command, signum, ignored, to):
    """SIGTERM, SIGHUP or SIGINT sent to the script's process alone (as a
    `kill`, a closed terminal or a CI runner's cancel sends it) ends every
    process of the run, in whatever process group or orphaned, removes the
    run's temporary directory, and ends the script by that signal.  SIGINT
    sent to the script's whole process group does the same, each process of
    the run getting it once: pytest prints its summary and no traceback.
    Ctrl-C at the terminal ends pytest as it always has (its summary, status
    2), and the processes it leaves go too; the terminal's foreground is the
    command's while it runs, and the shell's again once it has ended; a
    background job leaves the terminal alone.  On either SIGINT
    `./ombix.sh test` starts no further step."""
    pids = tmp_path / "pids"
    pids.mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()
    (tmp_path / "suite").mkdir()
    (tmp_path / "suite" / "recorder.py").write_text(LONG_LIVED)
    if command == "pytest":
        (tmp_path / "suite" / "test_long.py").write_text(LONG_SUITE)
        arguments = ["pytest", "-n", "2", "-q", "suite"]
        env = script_env()
        names = {"pytest", "worker-a", "worker-a-child", "worker-a-session", "worker-a-orphan", "worker-b"}
    else:
        # No CPython on the path but ones that do not answer (the checkout's
        # environment runs the script's helper): the run stops in its first step.
        folder = script_path(tmp_path, "sleep", "sh")
        for version in ("3.11", "3.12", "3.13"):
            (folder / ("python" + version)).write_text(
                "#!%s\nimport sys; sys.path.insert(0, %r)\n%s" % (sys.executable, str(tmp_path / "suite"),
                                                                  SLOW_INTERPRETER))
            (folder / ("python" + version)).chmod(0o755)
        (tmp_path / "pyenv").mkdir()
        arguments = ["test"]
        env = {"PATH": str(folder), "HOME": str(tmp_path), "PYENV_ROOT": str(tmp_path / "pyenv"),
               "OMBIX_PYTHON": "%d.%d" % sys.version_info[:2]}
        names = {"python3.11" + suffix for suffix in ("", "-child", "-session", "-orphan", "-stubborn")}
    env.update(TMPDIR=str(temp), OMBIX_TEST_PIDS=str(pids))
    # Every case in a session of its own: the script finds no terminal but
    # the pty given here, never the one this test run may have.
    script_command = with_signals([SCRIPT, *arguments], ignored)
    terminal = pty.openpty() if signum == CTRL_C or to == BACKGROUND_GROUP else None
    if terminal:
        mode = "background" if to == BACKGROUND_GROUP else "foreground"
        script_command = [sys.executable, "-c", JOB_SHELL, mode, str(tmp_path / "script")] + script_command
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        script = subprocess.Popen(script_command, cwd=tmp_path, env=env, stdout=out, stderr=err,
                                  stdin=terminal[1] if terminal else subprocess.DEVNULL, start_new_session=True)
    started = {}
    try:
        deadline = time.monotonic() + 120
        while set(started) != names:
            assert script.poll() is None and time.monotonic() < deadline, \
                ((tmp_path / "out").read_text(), (tmp_path / "err").read_text(), sorted(started))
            time.sleep(0.05)
            for name in set(os.listdir(pids)) & names - set(started):
                pid = int((pids / name).read_text())
                started[name] = (pid, start_time(pid))
        assert [name for name, (_, start) in started.items() if start is None] == []
        script_pid = int((tmp_path / "script").read_text()) if terminal else script.pid

        if terminal:
            first = started["pytest" if command == "pytest" else "python3.11"][0]
            foreground = os.getpgid(first) if signum == CTRL_C else script.pid  # the job shell's
            assert os.tcgetpgrp(terminal[0]) == foreground != script_pid
        if signum == CTRL_C:
            os.write(terminal[0], b"\x03")
            status = 2 if command == "pytest" else 130  # pytest's own; `test` stops
        else:
            if to == ALONE:
                os.kill(script_pid, signum)
            else:
                os.killpg(script_pid, signum)
            status = -signum
        assert script.wait(timeout=30) == status, ((tmp_path / "out").read_text(), (tmp_path / "err").read_text())
        output, errors = (tmp_path / "out").read_text(), (tmp_path / "err").read_text()
        assert sorted(name for name, (pid, start) in started.items() if start_time(pid) == start) == []
        assert os.listdir(temp) == []
        # (After a SIGINT sent to the script alone, pytest's summary comes
        # only if it ends within the supervisor's wait: not checked.)
        if command == "pytest" and (signum == CTRL_C or to != ALONE):
            interrupted_summary(output, errors)
        if command == "test":
            assert sorted(os.listdir(pids)) == sorted(names)  # no later version looked for
            assert "3.12" not in output, output
            assert "Traceback" not in output + errors, (output, errors)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        for name in set(os.listdir(pids)) - set(started):  # those of a step that should not have started
            if not name.endswith(".part"):
                pid = int((pids / name).read_text())
                started[name] = (pid, start_time(pid))
        for pid, start in started.values():
            if start is not None and start_time(pid) == start:
                os.kill(pid, signal.SIGKILL)
        for fd in terminal or ():
            os.close(fd)


# A test run that passes and leaves a process ignoring SIGTERM: the
# supervisor's clean-up gives it a grace period before SIGKILL.  When that
# clean-up has begun (SIGTERM has come), the process sends the signal
# $OMBIX_TEST_SIGNAL to the supervisor, whose pid the test writes to the file
# "supervisor" of $OMBIX_TEST_PIDS.
CLEAN_UP_SUITE = '''
import os, subprocess, sys, time

LINGERER = """import os, signal, sys, time
pids = os.environ["OMBIX_TEST_PIDS"]

def terminated(signum, frame):
    os.close(os.open(os.path.join(pids, "signal-sent"), os.O_CREAT | os.O_WRONLY))
    with open(os.path.join(pids, "supervisor")) as stream:
        os.kill(int(stream.read()), int(os.environ["OMBIX_TEST_SIGNAL"]))

signal.signal(signal.SIGTERM, terminated)
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGHUP, signal.SIG_IGN)
with open(os.path.join(pids, "lingerer.part"), "w") as stream:
    stream.write(str(os.getpid()))
os.rename(os.path.join(pids, "lingerer.part"), os.path.join(pids, "lingerer"))
while True:
    time.sleep(60)
"""

def test_leaves_a_process_behind():
    pids = os.environ["OMBIX_TEST_PIDS"]
    subprocess.Popen([sys.executable, "-c", LINGERER])
    deadline = time.monotonic() + 60
    while not all(os.path.exists(os.path.join(pids, name)) for name in ("lingerer", "supervisor")):
        assert time.monotonic() < deadline
        time.sleep(0.02)
'''


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda s: s.name)
def test_a_signal_during_the_clean_up_after_the_run_ends_the_script(tmp_path, signum):
    """The run passes but leaves a process that ignores SIGTERM.  A signal
    sent to the script while it ends that process (its grace before
    SIGKILL) is not lost: the script ends by that signal, not with the
    run's status 0, and nothing is left."""
    pids = tmp_path / "pids"
    pids.mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()
    (tmp_path / "suite").mkdir()
    (tmp_path / "suite" / "test_clean_up.py").write_text(CLEAN_UP_SUITE)
    env = dict(script_env(), TMPDIR=str(temp), OMBIX_TEST_PIDS=str(pids), OMBIX_TEST_SIGNAL=str(int(signum)))
    with open(tmp_path / "out", "w") as out, open(tmp_path / "err", "w") as err:
        script = subprocess.Popen(with_signals([SCRIPT, "pytest", "-n", "0", "-q", "suite"]), cwd=tmp_path, env=env,
                                  stdout=out, stderr=err, stdin=subprocess.DEVNULL, start_new_session=True)
    lingerer = None
    try:
        (pids / "supervisor.part").write_text(str(script.pid))
        os.rename(pids / "supervisor.part", pids / "supervisor")
        deadline = time.monotonic() + 120
        while lingerer is None:
            assert script.poll() is None and time.monotonic() < deadline, \
                ((tmp_path / "out").read_text(), (tmp_path / "err").read_text())
            time.sleep(0.05)
            if (pids / "lingerer").exists():
                pid = int((pids / "lingerer").read_text())
                lingerer = (pid, start_time(pid))
        status = script.wait(timeout=60)
        output, errors = (tmp_path / "out").read_text(), (tmp_path / "err").read_text()
        assert "1 passed" in output, (output, errors)
        assert (pids / "signal-sent").exists(), (output, errors)  # it came in the clean-up
        assert status == -signum, (output, errors)
        assert start_time(lingerer[0]) != lingerer[1]
        assert os.listdir(temp) == []
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        if lingerer is not None and start_time(lingerer[0]) == lingerer[1]:
            os.kill(lingerer[0], signal.SIGKILL)
