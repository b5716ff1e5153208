"""The user's mistakes on the real command line (`python -m ombix logs
view ...` in its own process): each fails with the kind of error the
command has always raised, in one line that names the thing and says what
to do, with no traceback and no temporary path."""
import os
import shutil
import socket
import subprocess
import sys
import zipfile

import pytest

import ombix

STAGE = os.path.dirname(os.path.dirname(ombix.__file__))
SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "samples", "sample-run.zip")


@pytest.fixture
def home(tmp_path):
    """A home of its own with three archives in ~/.ombix/archive."""
    home = tmp_path / "home"
    archives = home / ".ombix" / "archive"
    archives.mkdir(parents=True)
    for i, name in enumerate(["a.zip", "b.zip", "c.zip"]):
        shutil.copyfile(SAMPLE, archives / name)
        os.utime(archives / name, (1_600_000_000 + i, 1_600_000_000 + i))
    return home


@pytest.fixture
def busy_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        yield sock.getsockname()[1]


def run_view(home, tmp_path, *argv):
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    env = dict(os.environ, HOME=str(home), PYTHONPATH=STAGE, TMPDIR=str(tmp), LOGNAME="tester", USER="tester")
    env.pop("DISPLAY", None)
    return subprocess.run([sys.executable, "-m", "ombix", "logs", "view", *argv, "--no-browser"],
                          capture_output=True, text=True, env=env, cwd=str(tmp_path), timeout=60)


# name: (arguments ({zip}: an archive, {dir}: a directory, {port}: a port in
# use), kind shown, texts the message holds, whether the address was shown)
MISTAKES = {
    "port in use": (["{zip}", "--host", "127.0.0.1", "--port", "{port}"], "OSError",
                    ["'127.0.0.1'", "port {port}", "Address already in use", "choose another --port",
                     "0 for any free port"], False),
    "port out of range": (["{zip}", "--port", "70000"], "OverflowError",
                          ["--port 70000", "0 to 65535", "0: any free port"], False),
    "negative port": (["{zip}", "--port", "-1"], "OverflowError", ["--port -1", "0 to 65535"], False),
    "host that does not resolve": (["{zip}", "--host", "nohost.invalid"], "gaierror",
                                   ["'nohost.invalid'", "port 0", "does not resolve"], False),
    "host not of this machine": (["{zip}", "--host", "192.0.2.1", "--port", "0"], "OSError",
                                 ["'192.0.2.1'", "port 0", "not an address of this machine"], False),
    "IPv6 host": (["{zip}", "--host", "::1"], "gaierror", ["--host ::1", "IPv6", "IPv4 only", "127.0.0.1"], False),
    "bracketed IPv6 host": (["{zip}", "--host", "[::1]"], "gaierror", ["--host [::1]", "IPv6"], False),
    "index past the list": (["-9"], "IndexError",
                            ["index 9", "3 found", "indexes 0 to 2", "ombix logs list"], False),
    # These two are told before anything is bound: the port in use is never tried.
    "directory without --liveview": (["{dir}", "--host", "127.0.0.1", "--port", "{port}"], "IsADirectoryError",
                                     ["{dir}", "not an archive", "--liveview"], False),
    "file with --liveview": (["{zip}", "--liveview", "--host", "127.0.0.1", "--port", "{port}"],
                             "NotADirectoryError",
                             ["{zip} is not a directory", "run-info directory", "drop --liveview"], False),
}


@pytest.mark.parametrize("name", MISTAKES)
def test_mistakes_say_what_to_do(home, tmp_path, busy_port, name):
    argv, kind, texts, address_shown = MISTAKES[name]
    folder = tmp_path / "a run folder"
    folder.mkdir()
    values = dict(zip=str(home / ".ombix" / "archive" / "a.zip"), dir=str(folder), port=busy_port)
    done = run_view(home, tmp_path, *[a.format(**values) for a in argv])
    assert done.returncode == 1, done.stderr
    err = done.stderr
    assert err.startswith("ombix: error: %s: " % kind) and err.count("\n") == 1, err
    for text in texts:
        assert text.format(**values) in err, (text, err)
    assert "Traceback" not in err and str(tmp_path / "tmp") not in err and "ombix.logviewer." not in err, err
    # The address is shown once the socket listens, before the archive is
    # entered; a failure to bind comes before it.
    assert ("View at:" in done.stdout) == address_shown, done.stdout


@pytest.mark.parametrize("live, first_line, hint", [
    (False, "No archive file was found under the following directories:",
     "Name the archive to open: ombix logs view <archive.zip>"),
    (True, "No runinfo file was found under the following directories:",
     "Name the run-info directory to serve: ombix logs view --liveview <runinfo_dir>"),
])
def test_nothing_found_says_where_it_looked_and_what_to_do(tmp_path, live, first_line, hint):
    home = tmp_path / "empty home"
    home.mkdir()
    done = run_view(home, tmp_path, *(["--liveview"] if live else []))
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert lines[0] == "ombix: error: Exception: " + first_line
    assert str(home / ".ombix" / ("runinfo" if live else "archive")) in lines
    assert lines[-1] == hint and "Traceback" not in done.stderr


def test_help_texts(tmp_path):
    env = dict(os.environ, PYTHONPATH=STAGE)
    done = subprocess.run([sys.executable, "-m", "ombix", "logs", "view", "--help"], capture_output=True,
                          text=True, env=env, cwd=str(tmp_path), timeout=60)
    assert done.returncode == 0
    text = " ".join(done.stdout.split())
    assert "Opens an Ombix generated archive" in text
    assert "reuses a TCP port in TIME_WAIT state" in text
    assert "Interface port to bind to (0: any free port, picked by the system). Default to: 0" in text


def nameless(name):
    """A run's archive whose second member, a file, is named `name`."""
    def make(path):
        with zipfile.ZipFile(path, "w") as archive:
            archive.writestr("results.yaml", "report: {}\n")
            member = zipfile.ZipInfo("placeholder")
            member.filename = name  # as a zip read from disk holds it, uncleaned
            archive.writestr(member, "data")
    return make


def cut_short(path):
    """The first half of a run's archive: a download that stopped."""
    shutil.copyfile(SAMPLE, path)
    with open(path, "r+b") as archive:
        archive.truncate(os.path.getsize(path) // 2)


def not_a_zip(path):
    path.write_text("results: a text file, not an archive\n")


# name: (how the archive is made, its one line after "ombix: error: BadZipFile: {zip} ")
BAD_ARCHIVES = {
    "member named '.'": (nameless("."), "holds a member with no name ('.'): it cannot be unpacked"),
    "member named '..'": (nameless(".."), "holds a member with no name ('..'): it cannot be unpacked"),
    "member with an empty name": (nameless(""), "holds a member with no name (''): it cannot be unpacked"),
    "archive cut short": (cut_short, "is a damaged or incomplete zip archive: it starts as a zip archive but its "
                                     "end (the central directory) is missing, as when a download or copy stops "
                                     "early"),
    "no zip at all": (not_a_zip, "is not a zip archive (a run's results archive is a zip file holding "
                                 "results.yaml or ResultsDetails.xml)"),
}


@pytest.mark.parametrize("name", BAD_ARCHIVES)
def test_a_bad_archive_is_named_with_what_is_wrong(tmp_path, name):
    make, told = BAD_ARCHIVES[name]
    home = tmp_path / "home"
    home.mkdir()
    path = tmp_path / "run.zip"
    make(path)
    done = run_view(home, tmp_path, str(path))
    assert done.returncode == 1, done.stderr
    assert done.stderr == "ombix: error: BadZipFile: %s %s\n" % (path, told)
    assert os.listdir(tmp_path / "tmp") == []
