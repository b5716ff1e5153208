"""A small served archive for the viewer's tests.

`FakeArchive` has the archive object's interface (dir, file, results,
listdir, read_file, read_bytes, read_lines) and `FakeSection` that of a
registered log section (a dictionary view of its record with read_logs,
log_size, all_executions, get_execution), enough to drive every route.
"""
import asyncio
import collections
import datetime
import json
import mimetypes
import os
import pathlib
import shutil
import zipfile

import aiohttp
import pytest
import yarl
from aiohttp import web

LOG_SIZE = 70000          # the task log
BIG = 50000               # section "big": bytes 0..50000 of it
EXACT = 20480             # section "exact": one default page exactly
SECRET = "top secret outside the archive"


def log_bytes(size):
    line = b"0123456789 abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
    return (line * (size // len(line) + 1))[:size]


class FakeExecution:
    def __init__(self, execute_id, lines):
        self.execute_id = execute_id
        self.lines = lines

    def to_json(self):
        return {"execute_id": self.execute_id, "command": "show version", "lines": len(self.lines)}

    def read_logs(self):
        return list(self.lines)


class FakeSection(collections.UserDict):
    def __init__(self, archive, record, executions=()):
        self.data = record
        self.archive = archive
        self.log_start = int(record["log_start"])
        self.log_size = int(record["log_size"])
        self.logfile = str(archive.dir / record["log_file"])
        self.executions = list(executions)
        self.reads = []

    def __hash__(self):
        return id(self)

    def read_logs(self, offset=0, limit=0):
        self.reads.append((offset, limit))
        if self.log_size <= 0:
            self.log_size = os.stat(self.logfile).st_size
        return self.archive.read_bytes(self.logfile, self.log_start, self.log_size, offset=offset, limit=limit)

    def all_executions(self):
        if not os.path.exists(self.logfile):
            raise FileNotFoundError(self.logfile)
        return [e.to_json() for e in self.executions]

    def get_execution(self, execution_uuid):
        for e in self.executions:
            if e.execute_id == execution_uuid:
                return e
        return None


class FakeReader:
    def __init__(self, archive, meta, scripts, summary, plugins):
        self.archive = archive
        self.meta, self.scripts, self.summary, self.plugins = meta, scripts, summary, plugins
        self.sections_dict = {}

    def register(self, record, executions=()):
        section = FakeSection(self.archive, record, executions)
        self.sections_dict[record["id"]] = section
        return section

    def get_section(self, section_uuid):
        return self.sections_dict[section_uuid]

    def get_task_names(self):
        return [{"task_id": s["meta"]["task_id"], "sequence_number": i} for i, s in enumerate(self.scripts)]


class FakeArchive:
    """An extracted archive rooted at `dir`."""

    def __init__(self, directory, file):
        self.dir = pathlib.Path(directory)
        self.file = pathlib.Path(file)
        self.results = None

    def listdir(self, folder=None, _depth=0, _parent_id=0):
        listed = self.dir / folder if folder else self.dir
        entries = sorted(os.listdir(listed), key=str.lower)
        for index, name in enumerate(entries):
            path = listed / name
            entry = {
                "file_name": name,
                "file_size": path.stat().st_size,
                "is_dir": path.is_dir(),
                "id": "%d-%d" % (_depth, index),
                "parent_id": _parent_id,
                "item_path": path.relative_to(self.dir).as_posix(),
            }
            yield entry
            if entry["is_dir"]:
                yield from self.listdir(entry["item_path"], _depth + 1, entry["id"])

    def read_file(self, filename):
        path = (self.dir / filename).resolve()
        if not path.is_relative_to(self.dir.resolve()):
            raise FileNotFoundError(2, "No such file or directory", filename)
        kind = mimetypes.guess_type(str(path), strict=True)[0]
        if kind is None or "text" in kind or "xml" in kind:
            return {"file_name": filename, "file_content": "".join(self.read_lines(str(path))),
                    "content_type": kind or "text/plain"}
        return {"filename": filename, "file_content": "Could not read file."}

    def read_bytes(self, logfile, log_start=0, log_size=-1, offset=0, limit=0):
        if log_size <= 0:
            log_size = os.stat(logfile).st_size
        if offset >= log_size:
            return None
        if offset == 0 and limit == 0:
            limit = log_size
        limit = min(limit, log_size - offset)
        with open(logfile, "rb") as f:
            f.seek(log_start + offset)
            return f.read(limit).decode()

    def read_lines(self, logfile, start_line=None, end_line=None, log_start=0, log_size=-1):
        with open(logfile, "r", newline="\n") as f:
            f.seek(log_start)
            lines = f.readlines()
        return lines[start_line:end_line]


def make_archive(tmp_path):
    """An extracted run: one task log, a nested tree, an html report, an
    image, and a secret file beside (outside) the extraction directory."""
    (tmp_path / "secret.txt").write_text(SECRET)
    (tmp_path / "secret.html").write_text(SECRET)
    root = tmp_path / "extract"
    (root / "logs" / "deep" / "er").mkdir(parents=True)
    (root / "logs" / "task1.log").write_bytes(log_bytes(LOG_SIZE))
    (root / "logs" / "deep" / "er" / "note.txt").write_text("nested note\n")
    (root / "report.html").write_text("<html><body>report</body></html>")
    (root / "report.pdf").write_bytes(b"%PDF-1.4 fake")
    (root / "picture.png").write_bytes(b"\x89PNG fake")
    (root / "crlf.txt").write_bytes(b"a\r\nb\r\n")
    (root / "escape.txt").symlink_to(tmp_path / "secret.txt")
    (root / "escape.html").symlink_to(tmp_path / "secret.html")
    zip_path = tmp_path / "My Run 2024.zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        z.writestr("logs/task1.log", "x")
    archive = FakeArchive(root, zip_path)

    def record(rid, name, start, size, log_file="logs/task1.log", **extra):
        r = {"id": rid, "section_name": name, "result": "pass", "log_file": log_file,
             "log_start": start, "log_size": size}
        r.update(extra)
        return r

    script = record("script-1", "task one", 0, -1, parent_id="suite", section_type="testscript", result="")
    big = record("big", "big section", 0, BIG, parent_id="script-1")
    exact = record("exact", "exact section", 100, EXACT, parent_id="script-1")
    missing = record("missing", "missing log", 0, 100, log_file="logs/missing.log", parent_id="script-1")
    step = {"id": "step-1", "step_name": "a step", "result": "fail", "log_file": "logs/task1.log",
            "log_start": "10", "log_size": "200"}
    nameless = record("nameless", None, 0, 10)
    del nameless["section_name"]
    big["steps"] = [step]
    scripts = [
        {"meta": {"task_id": "T1", "name": "task one", "path": "/t/one.py"},
         "sections": [script, big, exact, missing], "summary": {"pass": 1}},
        {"meta": {"task_id": "T2", "name": "task two", "path": "/t/two.py"}, "sections": [], "summary": {}},
        {"meta": {"task_id": "T3", "name": "task three", "path": "/t/three.py"}, "sections": [], "summary": {}},
    ]
    meta = {"suite_name": "nightly", "start_date": datetime.date(2024, 5, 6), "archive_location": str(zip_path),
            "extra": {"when": datetime.datetime(2024, 5, 6, 7, 8, 9)}, "run_time": 12.5}
    reader = FakeReader(archive, meta, scripts, {"pass": 1, "fail": 0, "total_tasks": 3}, {})
    for r in (script, big, exact, missing, nameless):
        reader.register(r)
    reader.register(step, [FakeExecution("exe-1", ["$ show version\n", "v1.2\r\n", "done"])])
    archive.results = reader
    return archive


@pytest.fixture
def archive(tmp_path):
    return make_archive(tmp_path)


@pytest.fixture
def server_module():
    import ombix.log.commands.server as server
    return server


@pytest.fixture
def viewer(server_module, archive):
    return server_module.LogViewerServer(archive)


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


@pytest.fixture
def make_archive_at():
    return make_archive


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
