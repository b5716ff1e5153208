"""`logs view`'s run, with the archive and the viewer application replaced
by recording fakes (the real ones are exercised end to end elsewhere)."""
import argparse
import contextlib
import errno
import logging
import os
import shutil
import signal
import socket
import types
from pathlib import Path

import pytest

RULE = "\n" + "-" * 80 + "\n"


class Recorder:
    """Fake Archive and LogViewerServer classes that write what happens to
    them, in order, into `events`."""

    def __init__(self, tmp_path):
        self.events = []
        self.sockets = []
        self.extracted = []
        self.serve_error = None
        self.enter_error = None
        self.server_kwargs = []
        rec = self

        class FakeArchive:
            def __init__(self, archive):
                self.file = archive
                self.dir = None
                rec.events.append(("archive", archive))

            def __enter__(self):
                if rec.enter_error:
                    raise rec.enter_error
                self.dir = tmp_path / ("ombix.logviewer.%d" % len(rec.extracted))
                self.dir.mkdir()
                rec.extracted.append(self.dir)
                rec.events.append("enter")
                return self

            def __exit__(self, *exc):
                rec.events.append(("exit", exc[0]))
                shutil.rmtree(self.dir)
                self.dir = None

        class FakeServer:
            def __init__(self, archive=None, **kwargs):
                self.archive = archive
                rec.server_kwargs.append(kwargs)
                rec.events.append(("server", archive, dict(kwargs)))

            def serve(self, *args, **kwargs):
                assert args == () and list(kwargs) == ["sock"]
                sock = kwargs["sock"]
                rec.sockets.append(sock)
                rec.bound = sock.getsockname()
                # The socket is already listening: a client can connect.
                with socket.create_connection(sock.getsockname()[:2], timeout=5):
                    pass
                rec.events.append(("serve", sock.getsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR)))
                if rec.serve_error:
                    raise rec.serve_error

        self.Archive = FakeArchive
        self.Server = FakeServer


@pytest.fixture
def rec(logs, monkeypatch, tmp_path, caplog, cfg):
    r = Recorder(tmp_path)
    monkeypatch.setattr(logs, "Archive", r.Archive)
    monkeypatch.setattr(logs, "LogViewerServer", r.Server)
    r.real_open_browser = logs.ViewSubcommand.__dict__["_open_browser"]
    monkeypatch.setattr(logs.ViewSubcommand, "_open_browser",
                        lambda self, *a, **k: r.events.append(("browser", a, k)))
    aiohttp_logger = logging.getLogger("aiohttp")
    saved = aiohttp_logger.level, logging.getLogger().level
    caplog.set_level(logging.INFO, logger="ombix.log.commands.logs")
    yield r
    aiohttp_logger.setLevel(saved[0])
    logging.getLogger().setLevel(saved[1])


def args(archive=None, **changed):
    values = dict(archive=archive, host="127.0.0.1", port=0, reuse_port=False, open_browser=True,
                  liveview=False, keepalive=False)
    values.update(changed)
    return argparse.Namespace(**values)


def view(logs):
    return logs.ViewSubcommand(prog="logs view")


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "ombix.log.commands.logs"]


def test_archive_mode_road(logs, rec, caplog, tmp_path):
    zip_path = tmp_path / "run.zip"
    zip_path.write_bytes(b"PK")
    assert view(logs).run(args(str(zip_path))) is None
    sock = rec.sockets[0]
    url_line = messages(caplog)[1]
    port = int(url_line.rsplit(":", 1)[1].rstrip("/"))
    assert port != 0 and rec.bound == ("127.0.0.1", port)
    url = "http://127.0.0.1:%d/" % port
    assert messages(caplog) == ["Logfile: %s" % zip_path, "\nView at: \n    %s" % url, "\nPress Ctrl-C to exit",
                                RULE, "Bye..."]
    entered = rec.events[2][1]
    assert rec.events == [
        ("archive", zip_path),
        "enter",
        ("server", entered, rec.server_kwargs[0]),
        ("browser", (), {"url": url}),
        ("serve", 0),
        ("exit", None),
    ]
    assert isinstance(entered, rec.Archive) and entered.file == zip_path and isinstance(entered.file, Path)
    assert rec.server_kwargs[0] == {"allowed_hosts": ["127.0.0.1", "localhost"]}
    assert sock.fileno() == -1
    assert not rec.extracted[0].exists()
    assert caplog.records[-1].getMessage() == "Bye..." and caplog.records[0].args == (str(zip_path),)


def test_archive_selection(logs, rec, locations, monkeypatch, tmp_path):
    loc = locations
    zips = [loc.add(loc.user / ("r%d.zip" % i)) for i in range(3)][::-1]
    lone_dash = tmp_path / "cwd" / "-"
    lone_dash.parent.mkdir()
    monkeypatch.chdir(lone_dash.parent)
    loc.add(lone_dash.parent / "rel.zip")
    cases = [(None, zips[0]), ("", zips[0]), ("-0", zips[0]), ("-1", zips[1]), ("-12", zips[2]),
             ("x-2", lone_dash.parent / "x-2"), ("rel.zip", lone_dash.parent / "rel.zip")]
    (lone_dash.parent / "x-2").write_bytes(b"")
    for given, expected in cases:
        rec.events.clear()
        view(logs).run(args(given, open_browser=False))
        assert rec.events[0] == ("archive", expected), given
    rec.events.clear()
    with pytest.raises(IndexError):
        view(logs).run(args("-5"))
    assert rec.events == []
    with pytest.raises(FileNotFoundError) as info:
        view(logs).run(args("-"))
    assert info.value.args == (str(lone_dash),)


def test_missing_target_creates_nothing(logs, rec, caplog, tmp_path, monkeypatch):
    made = []
    monkeypatch.setattr(logs, "socket", types.SimpleNamespace(socket=lambda *a: made.append(a)))
    with pytest.raises(FileNotFoundError) as info:
        view(logs).run(args(str(tmp_path / "nope.zip")))
    assert info.value.args == (str(tmp_path / "nope.zip"),)
    with pytest.raises(Exception, match="^No archive file was found"):
        view(logs).run(args(None))
    assert made == [] and rec.events == [] and messages(caplog) == []


def test_explicit_port_reuse_and_no_browser(logs, rec, caplog, tmp_path):
    zip_path = tmp_path / "run.zip"
    zip_path.write_bytes(b"")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    view(logs).run(args(str(zip_path), port=str(port), reuse_port=True, open_browser=False, keepalive=True))
    assert "\nView at: \n    http://127.0.0.1:%d/" % port in messages(caplog)
    assert [e[0] for e in rec.events if isinstance(e, tuple)] == ["archive", "server", "serve", "exit"]
    assert ("serve", 1) in rec.events
    assert rec.server_kwargs == [{"allowed_hosts": ["127.0.0.1", "localhost"]}]


def test_port_in_use(logs, rec, caplog, tmp_path):
    zip_path = tmp_path / "run.zip"
    zip_path.write_bytes(b"")
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        with pytest.raises(OSError):
            view(logs).run(args(str(zip_path), port=busy.getsockname()[1]))
    assert messages(caplog) == ["Logfile: %s" % zip_path]
    assert rec.events == []


def test_bad_port_value(logs, rec, tmp_path):
    (tmp_path / "a.zip").write_bytes(b"")
    with pytest.raises(ValueError):
        view(logs).run(args(str(tmp_path / "a.zip"), port="http"))


def test_live_mode(logs, rec, caplog, tmp_path):
    runinfo = tmp_path / "job"
    runinfo.mkdir()
    view(logs).run(args(str(runinfo), liveview=True, keepalive=True))
    assert [e[0] for e in rec.events] == ["server", "browser", "serve"]
    _, archive, kwargs = rec.events[0]
    assert archive is None
    assert kwargs.pop("runinfo_dir") == runinfo and kwargs.pop("keep_alive") is True
    assert kwargs == {"allowed_hosts": ["127.0.0.1", "localhost"]}
    assert messages(caplog)[-1] == RULE
    assert rec.sockets[0].fileno() == -1


def test_live_mode_refuses_a_file_before_binding(logs, rec, caplog, tmp_path, monkeypatch):
    z = tmp_path / "a.zip"
    z.write_bytes(b"")
    made, real = [], socket.socket
    monkeypatch.setattr(logs.socket, "socket", lambda *a, **k: made.append(a) or real(*a, **k))
    with pytest.raises(NotADirectoryError) as refused:
        view(logs).run(args(str(z), liveview=True, open_browser=False))
    assert refused.value.errno == errno.ENOTDIR and str(z) in str(refused.value)
    assert made == [] and rec.events == [] and messages(caplog) == []


def test_live_mode_newest_runinfo(logs, rec, locations):
    loc = locations
    loc.add(loc.user_live / "old" / "reporter.sock")
    os.utime(loc.user_live / "old", (10, 10))
    loc.add(loc.user_live / "new" / "reporter.sock")
    view(logs).run(args(None, liveview=True, open_browser=False))
    assert rec.events[0][2]["runinfo_dir"] == loc.user_live / "new"


@pytest.mark.parametrize("root_level, expected", [
    (logging.WARNING, logging.ERROR), (logging.INFO, logging.WARNING), (logging.NOTSET, logging.DEBUG)])
def test_web_library_log_level(logs, rec, tmp_path, root_level, expected):
    (tmp_path / "a.zip").write_bytes(b"")
    logging.getLogger().setLevel(root_level)
    view(logs).run(args(str(tmp_path / "a.zip"), open_browser=False))
    assert logging.getLogger("aiohttp").level == expected


@pytest.mark.parametrize("where", ["browser", "server", "serve"])
def test_failures_after_entering_leave_the_archive(logs, rec, caplog, tmp_path, monkeypatch, where):
    (tmp_path / "a.zip").write_bytes(b"")
    boom = ValueError("No closing quotation")
    if where == "browser":
        monkeypatch.setenv("BROWSER", 'firefox "unterminated')
        monkeypatch.setattr(logs.ViewSubcommand, "_open_browser", rec.real_open_browser)
    elif where == "server":
        def failing(*a, **k):
            raise boom
        monkeypatch.setattr(logs, "LogViewerServer", failing)
    else:
        rec.serve_error = boom
    with pytest.raises(ValueError) as info:
        view(logs).run(args(str(tmp_path / "a.zip")))
    if where != "browser":
        assert info.value is boom
    assert rec.events[-1] == ("exit", ValueError)
    assert not rec.extracted[0].exists()
    assert "Bye..." not in messages(caplog) and RULE in messages(caplog)
    assert not any(e[0] == "serve" for e in rec.events if isinstance(e, tuple)) or where == "serve"


def test_archive_that_cannot_be_entered(logs, rec, caplog, tmp_path):
    (tmp_path / "a.zip").write_bytes(b"")
    rec.enter_error = FileNotFoundError("ResultsDetails.xml")
    with pytest.raises(FileNotFoundError) as info:
        view(logs).run(args(str(tmp_path / "a.zip")))
    assert info.value is rec.enter_error
    assert [e[0] for e in rec.events] == ["archive"]
    assert messages(caplog)[-1] == RULE


def test_shown_host_name_in_address_and_allowed_hosts(logs, rec, caplog, tmp_path, monkeypatch):
    (tmp_path / "a.zip").write_bytes(b"")
    asked = []
    monkeypatch.setattr(logs.ViewSubcommand, "_guess_hostname",
                        lambda self, host: asked.append(host) or "box.example.org")
    view(logs).run(args(str(tmp_path / "a.zip"), open_browser=False))
    assert asked == ["127.0.0.1"]
    url = messages(caplog)[1]
    assert url.startswith("\nView at: \n    http://box.example.org:") and url.endswith("/")
    assert rec.server_kwargs == [{"allowed_hosts": ["box.example.org", "127.0.0.1", "localhost"]}]


@pytest.mark.parametrize("where", ["bind", "enter", "server", "browser", "serve"])
def test_socket_is_closed_on_every_failure(logs, rec, tmp_path, monkeypatch, where):
    (tmp_path / "a.zip").write_bytes(b"")
    made = []

    def make_socket(*a):
        made.append(socket.socket(*a))
        return made[-1]

    monkeypatch.setattr(logs, "socket", types.SimpleNamespace(
        socket=make_socket, SOL_SOCKET=socket.SOL_SOCKET, SO_REUSEADDR=socket.SO_REUSEADDR))
    boom = RuntimeError(where)
    port = 0
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen()
    if where == "bind":
        port = busy.getsockname()[1]
    elif where == "enter":
        rec.enter_error = boom
    elif where == "server":
        monkeypatch.setattr(logs, "LogViewerServer", lambda *a, **k: (_ for _ in ()).throw(boom))
    elif where == "browser":
        monkeypatch.setenv("BROWSER", 'mybrowser "unterminated')
        monkeypatch.setattr(logs.ViewSubcommand, "_open_browser", rec.real_open_browser)
    else:
        rec.serve_error = boom
    with busy, pytest.raises((OSError, RuntimeError, ValueError)):
        view(logs).run(args(str(tmp_path / "a.zip"), port=port))
    assert len(made) == 1 and made[0].fileno() == -1


@pytest.mark.parametrize("given, index", [
    ("\udcff.zip", None),          # bytes that are not UTF-8, as the interpreter hands them over
    ("-\udcff", None),
    ("-\udcff1", 1),
    ("-\u0661", None),             # a digit of another script is no index
], ids=["undecodable-path", "dash-undecodable", "dash-undecodable-digit", "dash-arabic-indic-digit"])
def test_targets_that_are_not_utf8(logs, rec, locations, monkeypatch, tmp_path, given, index):
    loc = locations
    zips = [loc.add(loc.user / ("r%d.zip" % i)) for i in range(3)][::-1]
    monkeypatch.chdir(tmp_path)
    # Records holding such paths cannot travel in a test report (xdist
    # sends reports as UTF-8): let them go nowhere.
    quiet = logging.getLogger("tests.logs.quiet")
    quiet.propagate = False
    if not quiet.handlers:
        quiet.addHandler(logging.NullHandler())
    monkeypatch.setattr(logs, "logger", quiet)
    missing = os.path.abspath(given)
    with pytest.raises(FileNotFoundError) if index is None else contextlib.nullcontext():
        view(logs).run(args(given, open_browser=False))
    if index is None:
        assert rec.events == []
        on_disk = tmp_path / given
        on_disk.write_bytes(b"PK")
        view(logs).run(args(given, open_browser=False))
        assert rec.events[0] == ("archive", Path(missing))
    else:
        assert rec.events[0] == ("archive", zips[index])


def own_handler(signum, frame):
    pass


# The process's disposition of SIGINT, SIGTERM and SIGHUP before the run: the
# run takes over only the default action, and puts back what it found.
@pytest.mark.parametrize("before", [signal.SIG_DFL, signal.SIG_IGN, own_handler], ids=["default", "ignored", "own"])
def test_ending_signals_are_taken_over_while_running_only_from_the_default(logs, rec, tmp_path, monkeypatch, before):
    zip_path = tmp_path / "run.zip"
    zip_path.write_bytes(b"PK")
    ending = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    during = []
    serve = rec.Server.serve
    monkeypatch.setattr(rec.Server, "serve",
                        lambda self, **kw: during.append([signal.getsignal(s) for s in ending]) or serve(self, **kw))
    saved = [signal.signal(s, before) for s in ending]
    try:
        view(logs).run(args(str(zip_path)))
        after = [signal.getsignal(s) for s in ending]
    finally:
        for s, handler in zip(ending, saved):
            signal.signal(s, handler)
    assert after == [before] * 3
    if before is signal.SIG_DFL:
        assert all(callable(h) for h in during[0]), during
    else:
        assert during == [[before] * 3]
