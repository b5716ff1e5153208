"""Route table, viewer page, redirect, static files and construction."""
import os
import signal
import socket
import threading
import urllib.request

import pytest

P = "/private/v1/standalone"


def test_route_table(run_viewer):
    viewer = run_viewer
    rows = [(r.name, r.canonical) for r in viewer.router.resources()]
    assert rows == [
        ("results", P + "/results"), ("plugins", P + "/plugins"), ("metadata", P + "/metadata"),
        ("summary", P + "/summary"), ("tasks", P + "/tasks"), ("sections", P + "/sections/{section_uuid}"),
        ("executions", P + "/sections/{section_uuid}/executions"), ("archive_name", P + "/archive_name"),
        ("filelist", P + "/filelist"), ("filelines", P + "/filelines/{filename}"),
        ("download_archive", P + "/download"), ("download_file", P + "/download/{filename}"),
        ("logfile_sec", P + "/sections/{section_uuid}/log"),
        ("logfile_exe", P + "/sections/{section_uuid}/{execution_uuid}/log"),
        ("htmlviewer", "/result/archive/{filename}"), ("index2", "/result{tail}"), ("index", "/"),
        ("static", "/static"), ("static_assets", "/assets"),
    ]
    middlewares = list(viewer.middlewares)
    assert middlewares[0] == viewer.check_host_middleware
    assert middlewares[-1] == viewer.check_live_middleware


def test_redirect_page_and_static(server_module, run_viewer, fetch):
    viewer = run_viewer
    here = os.path.join(server_module.HERE, "static")
    page = open(os.path.join(here, "index.html"), "rb").read()
    script = open(os.path.join(here, "assets", "viewer.js"), "rb").read()
    root, *pages, assets, static, climbing = fetch(
        viewer, "/", "/result-detail/results", "/result", "/results", "/result/anything/else",
        "/result/archive/notes.txt", "/result/archive/REPORT.HTML",
        "/assets/viewer.js", "/static/assets/viewer.js", "/assets/..%2F..%2F..%2Fserver.hpp")
    assert root.status == 302
    assert root.headers["Location"] == "result-detail/results"
    for a in [root] + pages:
        assert "Access-Control-Allow-Origin" not in a.headers
    for a in pages:
        assert (a.status, a.body) == (200, page)
    assert (assets.status, assets.body) == (200, script)
    assert (static.status, static.body) == (200, script)
    assert climbing.status in (403, 404)


def test_only_get_reaches_the_handlers(run_viewer, fetch):
    answers = fetch(run_viewer, *[(P + "/metadata", None, m) for m in ("POST", "PUT", "DELETE")])
    assert [a.status for a in answers] == [405, 405, 405]


def test_construction_forms(server_module, run, monkeypatch):
    archive = run.archive
    from ombix.log.commands import liveview

    seen = []
    original = liveview.LiveViewSIO.__init__

    def spy(self, **kwargs):
        seen.append(kwargs)
        original(self)

    monkeypatch.setattr(liveview.LiveViewSIO, "__init__", spy)
    live = server_module.LogViewerServer(runinfo_dir="/run/info", keep_alive=True)
    assert seen == [{"runinfo_dir": "/run/info", "keep_alive": True}]
    assert not hasattr(live, "archive")
    plain = server_module.LogViewerServer(archive, fread_size=4096)
    assert seen[-1] == {}
    assert plain.archive is archive and plain.fread_size == 4096
    assert plain._default_header == {}
    assert plain.allowed_hosts == frozenset({"localhost", "127.0.0.1", "::1"})
    assert server_module.LogViewerServer.ACCEPTS_ALLOWED_HOSTS is True
    with pytest.raises(TypeError):
        server_module.LogViewerServer(archive, 1, 2)


def test_live_mode_of_the_stand_in(server_module, tmp_path):
    viewer = server_module.LogViewerServer(runinfo_dir=str(tmp_path), keep_alive=False)
    assert viewer.archive.dir == tmp_path


def serve_then_signal(viewer, signum, patience=None):
    """Serves `viewer` on a socket of its own while a client thread asks it
    for the archive name once and then sends `signum` to this process.  With
    `patience` (seconds), a SIGINT follows when serving has not ended by
    then.  The answers got, and whether that SIGINT was needed."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    port = sock.getsockname()[1]
    got, forced = [], []
    ended = threading.Event()

    def client():
        try:
            for _ in range(200):
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d%s/archive_name" % (port, P), timeout=5) as r:
                        got.append(r.read())
                    break
                except OSError:
                    threading.Event().wait(0.02)
        finally:
            os.kill(os.getpid(), signum)
            if patience is not None and not ended.wait(patience):
                forced.append(True)  # the signal did not end serving
                os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=client)
    thread.start()
    try:
        viewer.serve(sock=sock)
    finally:
        ended.set()
        thread.join()
        sock.close()
    return got, bool(forced)


def test_serve_runs_on_the_callers_socket(server_module, run_viewer):
    viewer = run_viewer
    with pytest.raises(TypeError):
        viewer.serve(sock=None, print=True)
    got, _ = serve_then_signal(viewer, signal.SIGINT)
    assert got == [b'{"archive_name": "My Run 2024.zip"}']


# name: (signal, whether the caller has a handler of its own for it)
ENDING_SIGNALS = {
    "SIGTERM, caller's handler": (signal.SIGTERM, True),
    "SIGHUP, caller's handler": (signal.SIGHUP, True),
    "SIGTERM, default action": (signal.SIGTERM, False),
}


@pytest.mark.parametrize("name", ENDING_SIGNALS)
def test_an_ending_signal_stops_serving_and_reaches_the_callers_handler(run_viewer, name):
    """SIGTERM, and SIGHUP when the caller handles it, end serving as Ctrl-C
    does; then the caller's handlers are in place again and the signal is
    handed to the caller's handler.  Without one, SIGTERM just ends serving."""
    signum, handled = ENDING_SIGNALS[name]
    received = []

    def handler(sig, frame):
        received.append(sig)

    before = signal.signal(signum, handler if handled else signal.SIG_DFL)
    try:
        got, forced = serve_then_signal(run_viewer, signum, patience=20)
    finally:
        after = signal.getsignal(signum)
        signal.signal(signum, before)
    assert got == [b'{"archive_name": "My Run 2024.zip"}']
    assert not forced
    assert received == ([signum] if handled else [])
    assert after == (handler if handled else signal.SIG_DFL)


# Which route answers a path: the file name of the file-lines route is one
# segment, the download route's may hold directories, and the html viewer
# takes lower-case html and pdf endings only.
@pytest.mark.parametrize("path, status, body", [
    (P + "/filelines/docs/deep/er/note.txt", 404, None),
    (P + "/filelines/docs%2Fdeep%2Fer%2Fnote.txt", 200, b"nested note"),
    (P + "/download/docs/deep/er/note.txt", 200, b"nested note\n"),
    (P + "/sections/SEC/EXE/log", 200, b"file_content"),
    (P + "/sections/SEC/executions", 200, b"EXE"),
    (P + "/sections/SEC/log", 200, b"previous"),
    (P + "/sections/SEC", 200, b"section_name"),
    ("/result/archive/report.html", 200, b"<html><body>report</body></html>"),
    ("/result/archive/docs/report.pdf", 200, b"%PDF-1.4"),
    ("/result/archive/report.HTML", 200, b"ombix log viewer"),
    ("/result/archive/report.txt", 200, b"ombix log viewer"),
    (P + "/nothing", 404, None),
])
def test_paths_reach_their_routes(run_viewer, run, fetch, path, status, body):
    path = path.replace("SEC", run.with_executions).replace("EXE", run.execution)
    (a,) = fetch(run_viewer, path)
    assert a.status == status
    if body is not None:
        assert body.replace(b"EXE", run.execution.encode()) in a.body


def test_a_loop_given_keeps_its_own_signal_handlers_while_serving(run_viewer):
    """A caller's event loop with a signal handler of its own (here SIGUSR1)
    still runs it while serving: the byte that wakes the loop for that
    signal reaches the loop's own reader.  Serving closes the loop, which
    then sets no wakeup descriptor and closes its own: none is put back."""
    import asyncio

    loop = asyncio.new_event_loop()
    heard = threading.Event()
    loop.add_signal_handler(signal.SIGUSR1, heard.set)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    port = sock.getsockname()[1]
    outcome = {}

    def client():
        try:
            for _ in range(200):
                try:
                    urllib.request.urlopen("http://127.0.0.1:%d%s/archive_name" % (port, P), timeout=5).close()
                    break
                except OSError:
                    threading.Event().wait(0.02)
            os.kill(os.getpid(), signal.SIGUSR1)
            outcome["heard"] = heard.wait(10)
        finally:
            os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=client)
    thread.start()
    try:
        run_viewer.serve(sock=sock, loop=loop)
        outcome["wakeup after"] = signal.set_wakeup_fd(-1)
    finally:
        thread.join()
        sock.close()
        signal.set_wakeup_fd(-1)
        if not loop.is_closed():
            loop.close()
        signal.signal(signal.SIGUSR1, signal.SIG_DFL)
    assert outcome == {"heard": True, "wakeup after": -1}


def test_a_handler_raising_as_it_is_put_back_does_not_cut_the_clean_up_short(run_viewer, monkeypatch):
    """A Ctrl-C that lands after serving ended runs the caller's handler as
    soon as `serve` puts it back, and that handler raises: every other
    handler, the wakeup descriptor and the loop are put back and closed all
    the same, and the KeyboardInterrupt reaches the caller."""
    real_signal = signal.signal

    def caller_handler(signum, frame):
        raise AssertionError("not called")

    def put_back_then_interrupted(signum, handler):
        previous = real_signal(signum, handler)
        if signum == signal.SIGINT and handler is signal.default_int_handler:
            raise KeyboardInterrupt  # what a Ctrl-C pending then does
        return previous

    before = real_signal(signal.SIGTERM, caller_handler)
    try:
        monkeypatch.setattr(signal, "signal", put_back_then_interrupted)
        with pytest.raises(KeyboardInterrupt):
            serve_then_signal(run_viewer, signal.SIGINT)
        monkeypatch.undo()
        assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
        assert signal.getsignal(signal.SIGTERM) is caller_handler
        assert signal.set_wakeup_fd(-1) == -1
    finally:
        real_signal(signal.SIGTERM, before)
        signal.set_wakeup_fd(-1)
