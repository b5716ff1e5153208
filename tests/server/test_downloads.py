"""Downloads and archive pages from a real archive through a real server."""
import asyncio
import email.message
import email.utils
import hashlib
import logging
import os
import urllib.parse

import aiohttp
import pytest
from aiohttp import web

P = "/private/v1/standalone"
LOGGER = "ombix.log.commands.server"


def filename_of(disposition):
    """The file name a browser takes from the header (RFC 6266: the
    extended filename* when given, else filename), read by the standard
    library's header parser."""
    message = email.message.Message()
    message["Content-Disposition"] = disposition
    names = [v for k, v in message.get_params(header="content-disposition") if k == "filename"]
    extended = [v for v in names if isinstance(v, tuple)]
    return email.utils.collapse_rfc2231_value(extended[0]) if extended else names[0]


def test_download_of_the_archive_and_a_nested_file(run_viewer, run, fetch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    whole, nested, log = fetch(run_viewer, P + "/download", P + "/download/docs/deep/er/note.txt",
                               P + "/download/TaskLog.bgp_sanity")
    assert whole.status == 200
    assert whole.body == run.archive.file.read_bytes()
    assert whole.headers["Content-Disposition"] == 'attachment; filename="My Run 2024.zip"'
    assert whole.headers["Content-Type"] == "application/force-download"
    assert whole.headers["Content-Length"] == str(len(whole.body))
    assert (nested.status, nested.body) == (200, b"nested note\n")
    assert nested.headers["Content-Disposition"] == 'attachment; filename="note.txt"'
    assert log.body == (run.dir / "TaskLog.bgp_sanity").read_bytes()
    assert caplog.records == []


# (file name, Content-Disposition sent)
AWKWARD_NAMES = [
    ("semi;colon.txt", 'attachment; filename="semi;colon.txt"'),
    ("com,ma.txt", 'attachment; filename="com,ma.txt"'),
    ('quo"te.txt', 'attachment; filename="quo\\"te.txt"'),
    ("back\\slash.txt", 'attachment; filename="back\\\\slash.txt"'),
    ("with blank.txt", 'attachment; filename="with blank.txt"'),
    ("100%25.txt", "attachment; filename=\"100%25.txt\"; filename*=UTF-8''100%2525.txt"),
    ("r\u00e9sum\u00e9.txt", "attachment; filename=\"r_sum_.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9.txt"),
    ("\u63a5\u53e3\U0001f680.log", "attachment; filename=\"___.log\"; filename*=UTF-8''%E6%8E%A5%E5%8F%A3%F0%9F%9A%80.log"),
    ("tab\there.txt", "attachment; filename=\"tab_here.txt\"; filename*=UTF-8''tab%09here.txt"),
]


@pytest.mark.parametrize("name, header", AWKWARD_NAMES, ids=[n for n, _ in AWKWARD_NAMES])
def test_download_names_in_content_disposition(run_viewer, run, fetch, name, header):
    data = ("content of %s\n" % name).encode()
    (run.dir / "docs" / name).write_bytes(data)
    if any(c.isspace() for c in name):
        # The route takes no blanks (the archive's own name may hold them).
        assert run_viewer._download(run.dir / "docs" / name).headers["Content-Disposition"] == header
    else:
        (answer,) = fetch(run_viewer, P + "/download/docs/" + urllib.parse.quote(name))
        assert (answer.status, answer.body) == (200, data)
        assert answer.headers["Content-Disposition"] == header
    # A standard parser reads the exact name back.
    assert filename_of(header) == name


def test_download_answers_the_file_itself_not_a_compressed_sibling(run_viewer, run, fetch):
    import gzip

    (run.dir / "data.bin").write_bytes(b"the real file")
    (run.dir / "data.bin.gz").write_bytes(gzip.compress(b"another file"))
    (answer,) = fetch(run_viewer, (P + "/download/data.bin", {"Accept-Encoding": "gzip, br"}))
    assert answer.body == b"the real file"
    assert "Content-Encoding" not in answer.headers


def open_descriptors_of(path):
    """How many descriptors of this process are open on `path`."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == str(path):
                count += 1
        except OSError:
            pass
    return count


async def _serve(app, body):
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    try:
        return await body("http://127.0.0.1:%d" % runner.addresses[0][1])
    finally:
        await runner.cleanup()


def test_large_download_is_streamed_with_flat_memory(run_viewer, run):
    # A 96 MB file (sparse, with marks) goes out in chunks: the server never
    # holds more than a small part of it, and the bytes arrive unchanged.
    import tracemalloc

    size = 96 << 20
    big = run.dir / "big.bin"
    with open(big, "wb") as stream:
        for at in range(0, size, 7 << 20):
            stream.seek(at)
            stream.write(b"mark %d" % at)
        stream.truncate(size)
    expected = hashlib.sha256(big.read_bytes()).hexdigest()

    async def body(base):
        digest, received = hashlib.sha256(), 0
        async with aiohttp.ClientSession() as session:
            async with session.get(base + P + "/download/big.bin") as answer:
                assert answer.status == 200
                assert answer.headers["Content-Length"] == str(size)
                async for chunk in answer.content.iter_chunked(1 << 16):
                    digest.update(chunk)
                    received += len(chunk)
        return digest.hexdigest(), received

    tracemalloc.start()
    try:
        digest, received = asyncio.run(_serve(run_viewer, body))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert (digest, received) == (expected, size)
    assert peak < 16 << 20, peak
    assert open_descriptors_of(big) == 0


def test_download_file_is_closed_however_the_answer_ends(run_viewer, run):
    # A client that goes away in the middle, and a HEAD request (headers
    # only): the server's descriptor of the file is closed either way.
    big = run.dir / "big.bin"
    with open(big, "wb") as stream:
        stream.truncate(64 << 20)

    async def body(base):
        async with aiohttp.ClientSession() as session:
            async with session.head(base + P + "/download/big.bin") as answer:
                head = (answer.status, answer.headers.get("Content-Length"), await answer.read())
            reader, writer = await asyncio.open_connection("127.0.0.1", int(base.rsplit(":", 1)[1]))
            writer.write(("GET %s/download/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" % P).encode())
            await writer.drain()
            await reader.readexactly(1 << 20)
            during = open_descriptors_of(big)
            writer.transport.abort()
            for _ in range(500):  # until the server has seen the connection go
                if open_descriptors_of(big) == 0:
                    break
                await asyncio.sleep(0.01)
            return head, during, open_descriptors_of(big)

    head, during, after = asyncio.run(_serve(run_viewer, body))
    assert head == (200, str(64 << 20), b"")
    assert (during, after) == (1, 0)


def test_a_file_that_shrinks_during_its_download_ends_the_connection(run_viewer, run):
    # The answer falls short of its length: the server closes the connection
    # after it, so the client reads to the end at once instead of waiting
    # on a kept-alive connection for bytes that never come.
    big = run.dir / "shrinking.bin"
    with open(big, "wb") as stream:
        stream.truncate(64 << 20)

    async def body(base):
        reader, writer = await asyncio.open_connection("127.0.0.1", int(base.rsplit(":", 1)[1]))
        writer.write(("GET %s/download/shrinking.bin HTTP/1.1\r\nHost: localhost\r\n\r\n" % P).encode())
        await writer.drain()
        await reader.readexactly(1 << 20)
        os.truncate(big, 2 << 20)
        # Bounded only so that a regression fails instead of hanging: the
        # keep-alive wait it guards against is far longer.
        rest = await asyncio.wait_for(reader.read(), timeout=30)
        writer.close()
        return len(rest)

    received = asyncio.run(_serve(run_viewer, body))
    assert received < 64 << 20


def test_archive_pages_that_cannot_be_sent(run_viewer, run, fetch, caplog):
    # As the web library's file answer has it: a missing page is not found,
    # a directory or a FIFO by a page's name is forbidden (never waited on).
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (run.dir / "folder.html").mkdir()
    os.mkfifo(run.dir / "pipe.html")
    missing, folder, pipe = fetch(run_viewer, "/result/archive/none.html", "/result/archive/folder.html",
                                  "/result/archive/pipe.html")
    assert [missing.status, folder.status, pipe.status] == [404, 403, 403]
    assert caplog.records == []


def test_downloads_that_cannot_be_read(run_viewer, run, fetch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    os.mkfifo(run.dir / "pipe")
    directory, pipe, missing = fetch(run_viewer, P + "/download/docs", P + "/download/pipe",
                                     P + "/download/docs/none.txt")
    assert (directory.status, directory.json()) == (500, {"detail": "DOWNLOAD_FILE_FAILED"})
    # A FIFO is refused at once, never waited on.
    assert (pipe.status, pipe.json()) == (500, {"detail": "DOWNLOAD_FILE_FAILED"})
    detail = "FILE_%s_NO_FOUND" % (run.dir.resolve() / "docs" / "none.txt")
    assert (missing.status, missing.json()) == (500, {"detail": detail})
    texts = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert len(texts) == 2
    assert texts[0].startswith("Exception encountered when downloading the file: ") and "Is a directory" in texts[0]
    assert "not a regular file" in texts[1]


def test_archive_pages_are_sandboxed(run_viewer, run, fetch):
    import gzip

    (run.dir / "report.html.gz").write_bytes(gzip.compress(b"<html>another page</html>"))
    html, pdf, page = fetch(run_viewer, ("/result/archive/report.html", {"Accept-Encoding": "gzip, br"}),
                            "/result/archive/docs/report.pdf", "/result-detail/results")
    # The archive's own file, not a compressed sibling.
    assert (html.status, html.body) == (200, b"<html><body>report</body></html>")
    assert "Content-Encoding" not in html.headers
    assert html.headers["Content-Type"] == "text/html"
    assert html.headers["Content-Security-Policy"] == "sandbox"
    assert (pdf.status, pdf.body) == (200, b"%PDF-1.4 not much of a pdf")
    assert pdf.headers["Content-Type"] == "application/pdf"
    assert "Content-Security-Policy" not in pdf.headers
    # The viewer's own page is not an archive's page.
    assert page.status == 200 and "Content-Security-Policy" not in page.headers


@pytest.mark.parametrize("name", ["..%2Fsecret.txt", "%2E%2E%2Fsecret.txt", "..%2F..%2F..%2F..%2Fetc%2Fpasswd",
                                  "%2Fetc%2Fpasswd", "docs%2F..%2F..%2Fsecret.txt", "/etc/passwd",
                                  "%2F%2Fetc/passwd", "escape.txt", "docs/escape.txt"])
def test_downloads_never_leave_the_archive(run_viewer, run, fetch, caplog, tmp_path, name):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (run.dir / "escape.txt").symlink_to(tmp_path / "secret.txt")
    (run.dir / "docs" / "escape.txt").symlink_to(tmp_path / "secret.txt")
    (answer,) = fetch(run_viewer, P + "/download/" + name)
    assert b"top secret" not in answer.body and b"root:" not in answer.body
    if answer.status != 404:  # a path the client or server normalised away
        assert (answer.status, answer.json()) == (500, {"detail": "DOWNLOAD_FILE_FAILED"})
        assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
            "Exception encountered when downloading the file: the name leads outside the archive"]


SWAPPER = r"""
import ctypes, os, sys, time
# Exchange the directory and a link to the outside directory, atomically
# (renameat2 with RENAME_EXCHANGE), again and again.
libc = ctypes.CDLL(None, use_errno=True)
inside, link, end = os.fsencode(sys.argv[1]), os.fsencode(sys.argv[2]), time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    if libc.renameat2(-100, inside, -100, link, 2) != 0:
        raise OSError(ctypes.get_errno(), "renameat2")
"""


@pytest.mark.parametrize("route, name", [(P + "/download/", "file.txt"), ("/result/archive/", "file.html")])
def test_a_directory_swapped_for_a_link_is_not_followed_out(run_viewer, run, tmp_path, route, name):
    # Another process keeps swapping a directory of the archive for a link
    # to a directory outside it while the file in it is downloaded: the file
    # checked by name is the file opened, or nothing is sent.
    import subprocess
    import sys

    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / name).write_bytes(b"top secret outside the archive")
    inside = run.dir / "swapped"
    inside.mkdir()
    (inside / name).write_bytes(b"the archive's own file")
    (run.dir / "link").symlink_to(outside)
    # The swapper runs until it is stopped below; the requests go on for a
    # fixed count, and past it until the archive's own file has been served
    # once (bounded), however slowly the server starts.
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(inside), str(run.dir / "link"), "600"])
    own = (200, b"the archive's own file")

    async def body(base):
        bodies = []
        async with aiohttp.ClientSession() as session:
            while len(bodies) < 20000 and (len(bodies) < 2000 or own not in bodies):
                assert swapper.poll() is None
                async with session.get(base + route + "swapped/" + name) as answer:
                    bodies.append((answer.status, await answer.read()))
        return bodies

    try:
        bodies = asyncio.run(_serve(run_viewer, body))
    finally:
        swapper.kill()
        swapper.wait()
    assert not [b for _, b in bodies if b"top secret" in b]
    assert own in bodies
