"""`ombix.sh` as a user runs it from another folder: paths on its command
line are taken against the caller's directory, not the checkout."""
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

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
        done = subprocess.run([SCRIPT, "test"], cwd=case, env=env, capture_output=True, text=True, timeout=60)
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
                          capture_output=True, text=True, timeout=120)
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
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and "3 passed" in done.stdout, (done.stdout[-3000:], done.stderr[-3000:])
