"""The viewer's tests serve real archives: the shipped sample run (written
by our generator) with a few more files, entered through `Archive`, on a
real aiohttp server on a loopback port."""
import asyncio
import json
import pathlib
import shutil
import zipfile

import aiohttp
import pytest
import yarl
from aiohttp import web

SECRET = "top secret outside the archive"


@pytest.fixture
def server_module():
    import ombix.log.commands.server as server
    return server


class Answer:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    @property
    def text(self):
        return self.body.decode("utf-8", "replace")

    def json(self):
        return json.loads(self.body)


async def _with_server(app, body):
    runner = web.AppRunner(app)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0)
    await site.start()
    port = runner.addresses[0][1]
    try:
        async with aiohttp.ClientSession() as session:
            async def get(path, headers=None, method="GET"):
                url = yarl.URL("http://127.0.0.1:%d%s" % (port, path), encoded=True)
                async with session.request(method, url, headers=headers, allow_redirects=False) as r:
                    return Answer(r.status, r.headers, await r.read())

            async def raw(request):
                # A request written byte for byte (for headers a client
                # would not send); answers the whole reply.
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(request)
                await writer.drain()
                reply = await reader.read()
                writer.close()
                return reply

            get.raw = raw
            return await body(get)
    finally:
        await runner.cleanup()


def _fetch(app, *requests):
    """GET each request (a path, or (path, headers[, method])) from `app` served on a
    loopback port; the paths are sent as written (already encoded)."""
    async def body(get):
        answers = []
        for request in requests:
            args = (request,) if isinstance(request, str) else request
            answers.append(await get(*args))
        return answers
    return asyncio.run(_with_server(app, body))


def _browse(app, body):
    """Run `await body(get)` against `app` served on a loopback port."""
    return asyncio.run(_with_server(app, body))


@pytest.fixture
def browse():
    return _browse


@pytest.fixture
def fetch():
    return _fetch


# A real archive: the shipped sample run (written by our generator) with a
# few more files of the kinds the file routes serve.
SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "samples" / "sample-run.zip"
EXTRA_FILES = {
    "report.html": b"<html><body>report</body></html>",
    "docs/report.pdf": b"%PDF-1.4 not much of a pdf",
    "docs/deep/er/note.txt": b"nested note\n",
    "picture.png": b"\x89PNG not much of a picture",
    "crlf.txt": b"a\r\nb\r\n",
}


def make_run_zip(tmp_path, name="My Run 2024.zip", extra=None, edit_results=None):
    """A copy of the sample archive with `extra` files (name: bytes) added
    and its results file passed through `edit_results` (text to text); a
    secret file lies beside it, outside any extraction directory."""
    (tmp_path / "secret.txt").write_bytes(SECRET.encode())
    (tmp_path / "secret.html").write_bytes(SECRET.encode())
    path = tmp_path / name
    if edit_results is None:
        shutil.copyfile(SAMPLE, path)
    else:
        with zipfile.ZipFile(SAMPLE) as sample, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for entry in sample.namelist():
                data = sample.read(entry)
                if entry == "results.yaml":
                    data = edit_results(data.decode()).encode()
                z.writestr(entry, data)
    with zipfile.ZipFile(path, "a") as z:
        for entry, data in (EXTRA_FILES if extra is None else extra).items():
            z.writestr(entry, data)
    return path


class Run:
    """An entered real archive and what the tests look up in it."""

    def __init__(self, archive):
        self.archive = archive
        self.reader = archive.results
        self.dir = pathlib.Path(archive.dir)
        sections = self.reader.sections_dict
        # A section with device-command executions, and one without.
        self.with_executions = next(sid for sid, s in sections.items() if s.all_executions())
        self.execution = sections[self.with_executions].all_executions()[0]["execute_id"]
        self.plain = next(sid for sid, s in sections.items()
                          if s.log_size > 1000 and not s.all_executions())

    def section(self, rid):
        return self.reader.get_section(rid)


@pytest.fixture
def run(tmp_path):
    from ombix.log.commands.archive import Archive

    with Archive(make_run_zip(tmp_path)) as archive:
        yield Run(archive)


@pytest.fixture
def run_viewer(server_module, run):
    return server_module.LogViewerServer(run.archive)


# -- text that is no UTF-8, as the interpreter's decoder replaces it ----------

def replaced_units(data):
    """Where each unit of text starts in `data` as bytes.decode("utf-8",
    "replace") reads it (a character, or the bytes one U+FFFD stands for,
    as the decoder itself reports them), and len(data) last."""
    import codecs

    spans = []

    def record(error):
        spans.append((error.start, error.end))
        return "\ufffd", error.end

    name = "ombix-test-record-replacements"
    try:
        codecs.lookup_error(name)
    except LookupError:
        codecs.register_error(name, lambda error: record_now[0](error))
    record_now[0] = record
    data.decode("utf-8", name)
    starts, i, bad = [], 0, dict(spans)
    while i < len(data):
        starts.append(i)
        if i in bad:
            i = bad[i]
        else:
            b = data[i]
            i += 1 if b < 0x80 else 2 if b < 0xE0 else 3 if b < 0xF0 else 4
    return starts + [len(data)]


record_now = [None]


def replaced_page(data, begin, end):
    """The text of the bytes [begin, end) of the file `data`, moved to whole
    units of text: a unit belongs to the page it starts in."""
    starts = replaced_units(data)
    begin, end = min(begin, len(data)), min(end, len(data))
    first = next(s for s in starts if s >= begin)
    last = next(s for s in starts if s >= max(end, first))
    return data[first:last].decode("utf-8", "replace")


@pytest.fixture
def replacing():
    """A context manager under which the stock readers replace what does not
    decode, as the viewer's server asks them to."""
    import contextlib

    from ombix.log.commands.archive import _decode_errors

    @contextlib.contextmanager
    def scope():
        token = _decode_errors.set("replace")
        try:
            yield
        finally:
            _decode_errors.reset(token)

    return scope
