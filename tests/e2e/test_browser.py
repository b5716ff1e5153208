"""The viewer page in a real headless chromium, driven over its DevTools protocol.

The page is opened on a running `logs view`, clicked through with real mouse
events, and what it shows is compared with the archive itself (the zip's own
bytes) and with the server's JSON answers.
"""
import asyncio
import contextlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import time
import urllib.parse
import zipfile

import aiohttp
import pytest

from .conftest import ROOT, Viewer

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
API = "/private/v1/standalone"

# Every shipped sample archive is checked the same way.
SAMPLES = [
    os.path.join(ROOT, "samples", "sample-run.zip"),
    os.path.join(ROOT, "samples", "sample-run-xml.zip"),
]

pytestmark = pytest.mark.skipif(
    CHROMIUM is None, reason="no chromium on this machine (./ombix.sh test installs it as root)")


def browser_env():
    """The environment without the sanitizer runtime that a sanitized test run preloads."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ASAN_", "UBSAN_"))}
    env.pop("LD_PRELOAD", None)
    env.pop("PYTHONMALLOC", None)
    return env


def css_string(text):
    return json.dumps(text, ensure_ascii=False)


class PageError(AssertionError):
    pass


def group_alive(pgid):
    """Whether a process of the process group `pgid` still runs (zombies,
    which nobody may reap in a container, do not count)."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[2]) == pgid:
            return True
    return False


class Chromium:
    """A headless chromium with one page, over the DevTools websocket.

    Every wait is on a condition of the page, bounded by a generous timeout.
    """

    def __init__(self, tmp_path):
        self.tmp_path = tmp_path
        self.downloads = tmp_path / "downloads"
        self.downloads.mkdir()
        # Its own temporary directory (chromium keeps its profile's singleton
        # socket there): empty again once the browser has closed itself.
        # Named relative to the browser's working directory, the test's own:
        # a socket's path has room for 107 bytes only.
        self.tmpdir = tmp_path / "chromium-tmp"
        self.tmpdir.mkdir()
        self.closed_itself = False
        self.proc = None
        self.http = None
        self.ws = None
        self.reader = None
        self.pending = {}
        self.events = []
        self.event_seen = asyncio.Event()
        self.next_id = 0
        self.session = None
        self.held = asyncio.Queue()  # requests that the page made and the test holds back
        self.allowed_errors = []     # patterns of console errors that a scenario provokes on purpose

    async def __aenter__(self):
        try:
            return await self._start()
        except BaseException:
            await self.close()  # no __aexit__ follows a failed __aenter__
            raise

    async def _start(self):
        profile = self.tmp_path / "profile"
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--no-default-browser-check", "--user-data-dir=%s" % profile,
             "--remote-debugging-port=0", "--window-size=1280,900", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd=self.tmp_path,
            env=dict(browser_env(), TMPDIR=self.tmpdir.name), start_new_session=True)
        port_file = profile / "DevToolsActivePort"
        deadline = time.monotonic() + 60
        while True:
            text = port_file.read_text() if port_file.exists() else ""
            if "\n" in text:
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise PageError("chromium did not open its DevTools port")
            await asyncio.sleep(0.05)
        port, path = text.split("\n")[:2]
        self.http = aiohttp.ClientSession()
        self.ws = await self.http.ws_connect("ws://127.0.0.1:%s%s" % (port, path), max_msg_size=0)
        self.reader = asyncio.ensure_future(self._read())
        targets = await self.send("Target.getTargets", session=False)
        page = next(t for t in targets["targetInfos"] if t["type"] == "page")
        attached = await self.send("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True},
                                   session=False)
        self.session = attached["sessionId"]
        await self.send("Page.enable")
        await self.send("Runtime.enable")
        await self.send("Log.enable")
        await self.send("Browser.setDownloadBehavior",
                        {"behavior": "allowAndName", "downloadPath": str(self.downloads), "eventsEnabled": True},
                        session=False)
        return self

    async def __aexit__(self, *exc):
        await self.close()

    async def close(self):
        """Ends the browser as a user's closing does (DevTools `Browser.close`),
        so that it removes what it made; only a browser that does not end
        within a while is terminated, then killed.  It is always reaped."""
        self.closed_itself = False
        if self.ws and not self.ws.closed and self.proc.poll() is None:
            try:
                # The answer may not come: the browser can drop the connection first.
                await asyncio.wait_for(self.send("Browser.close", session=False), 10)
            except (PageError, asyncio.TimeoutError, aiohttp.ClientError, ConnectionError):
                pass
        if self.proc:
            deadline = time.monotonic() + 20
            while self.proc.poll() is None and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.closed_itself = self.proc.poll() is not None
            for end in (self.proc.terminate, self.proc.kill):
                if self.proc.poll() is not None:
                    break
                end()
                try:
                    self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    pass
            self.proc.wait()
            # Its helper processes (renderer, zygote, utility) end after it
            # and remove their own temporary files as they go: waited for,
            # then killed only if they linger.
            deadline = time.monotonic() + 20
            while group_alive(self.proc.pid) and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            if group_alive(self.proc.pid):
                self.closed_itself = False
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
        if self.reader:
            self.reader.cancel()
        if self.ws:
            await self.ws.close()
        if self.http:
            await self.http.close()

    async def _read(self):
        async for message in self.ws:
            data = json.loads(message.data)
            if "id" in data:
                future = self.pending.pop(data["id"], None)
                if future and not future.done():
                    future.set_result(data)
            else:
                if data.get("method") == "Fetch.requestPaused":
                    self.held.put_nowait(data["params"])
                self.events.append(data)
                self.event_seen.set()
        # The browser dropped the connection: no answer comes any more.
        for future in self.pending.values():
            if not future.done():
                future.set_exception(PageError("the browser closed its DevTools connection"))
        self.pending.clear()

    async def send(self, method, params=None, session=True):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        future = asyncio.get_running_loop().create_future()
        self.pending[self.next_id] = future
        await self.ws.send_str(json.dumps(message))
        reply = await asyncio.wait_for(future, 60)
        if "error" in reply:
            raise PageError("%s: %s" % (method, reply["error"]))
        return reply["result"]

    async def js(self, expression):
        """The value of a script expression in the page (promises awaited)."""
        answer = await self.send("Runtime.evaluate", {
            "expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in answer:
            raise PageError("%s: %s" % (expression, answer["exceptionDetails"]))
        return answer["result"].get("value")

    async def wait(self, expression, what, timeout=30):
        """Waits until the expression is truthy in the page, and returns its value."""
        deadline = time.monotonic() + timeout
        value = None
        while time.monotonic() < deadline:
            try:
                value = await self.js(expression)
            except PageError:
                value = None  # the document may be between two pages
            if value:
                return value
            await asyncio.sleep(0.05)
        shown = await self.js("document.body ? document.body.innerText.slice(0, 2000) : ''")
        raise PageError("waited in vain for %s (last value %r); the page shows:\n%s" % (what, value, shown))

    def console_errors(self):
        """What the page reported as errors: uncaught exceptions, console.error
        calls and failed loads (a 404 or 500 answer among them)."""
        found = []
        for event in self.events:
            method, params = event.get("method"), event.get("params", {})
            if method == "Runtime.exceptionThrown":
                details = params["exceptionDetails"]
                found.append(details.get("exception", {}).get("description") or details.get("text"))
            elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
                found.append(" ".join(str(a.get("value", a.get("description"))) for a in params.get("args", [])))
            elif method == "Log.entryAdded" and params["entry"].get("level") == "error":
                entry = params["entry"]
                found.append("%s (%s)" % (entry.get("text"), entry.get("url", "")))
        return [e for e in found if not any(re.search(p, e or "") for p in self.allowed_errors)]

    async def hold(self, url_pattern):
        """From now on the page's requests whose address matches the pattern
        (the DevTools wildcard form) wait until the test lets them go."""
        await self.send("Fetch.enable", {"patterns": [{"urlPattern": url_pattern, "requestStage": "Request"}]})

    async def held_request(self):
        """The next request held back: its DevTools parameters."""
        return await asyncio.wait_for(self.held.get(), 30)

    async def release(self, request):
        await self.send("Fetch.continueRequest", {"requestId": request["requestId"]})

    async def count_answers(self):
        """Counts, in `window.answersRead`, the answers whose JSON the page has
        read: once the count moves, the page's own code has had that answer."""
        await self.js("""(() => { if (window.answersRead !== undefined) return;
            window.answersRead = 0;
            const json = Response.prototype.json;
            Response.prototype.json = function () {
                return json.call(this).finally(() => { window.answersRead++; });
            }; })()""")

    async def window_width(self, width, height=768):
        await self.send("Emulation.setDeviceMetricsOverride",
                        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": False})

    async def open(self, url, lands_on=None):
        """Loads the address afresh and waits until the page it lands on (after redirects) is loaded."""
        await self.send("Page.navigate", {"url": "about:blank"})
        await self.wait("location.href === 'about:blank' && document.readyState === 'complete'", "a blank page")
        await self.send("Page.navigate", {"url": url})
        target = lands_on or url
        await self.wait("document.readyState === 'complete' && location.href === %s" % json.dumps(target),
                        "the page at " + target)

    async def click(self, selector):
        """A real mouse click in the middle of the element."""
        box = await self.wait(
            "(() => { const e = document.querySelector(%s); if (!e) return null;"
            " e.scrollIntoView({block: 'center'}); const r = e.getBoundingClientRect();"
            " return r.width && r.height ? [r.x + r.width / 2, r.y + r.height / 2] : null; })()"
            % json.dumps(selector), "a visible " + selector)
        for kind in ("mousePressed", "mouseReleased"):
            await self.send("Input.dispatchMouseEvent",
                            {"type": kind, "x": box[0], "y": box[1], "button": "left", "clickCount": 1})

    async def quick_clicks(self, selectors):
        """Real mouse clicks in quick succession, as fast as a user's double
        and triple clicks or faster: every element's middle is read first,
        then all the mouse events are sent back to back, none waiting for the
        page to answer the one before."""
        points = []
        for selector in selectors:
            points.append(await self.wait(
                "(() => { const e = document.querySelector(%s); if (!e) return null;"
                " const r = e.getBoundingClientRect();"
                " return r.width && r.height ? [r.x + r.width / 2, r.y + r.height / 2] : null; })()"
                % json.dumps(selector), "a visible " + selector))
        replies = []
        for x, y in points:
            for kind in ("mousePressed", "mouseReleased"):
                self.next_id += 1
                future = asyncio.get_running_loop().create_future()
                self.pending[self.next_id] = future
                replies.append(future)
                await self.ws.send_str(json.dumps({
                    "id": self.next_id, "method": "Input.dispatchMouseEvent", "sessionId": self.session,
                    "params": {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1}}))
        for reply in await asyncio.wait_for(asyncio.gather(*replies), 60):
            if "error" in reply:
                raise PageError("Input.dispatchMouseEvent: %s" % reply["error"])

    async def text(self, selector):
        return await self.js("(document.querySelector(%s) || {}).textContent" % json.dumps(selector))

    async def download(self, selector):
        """Clicks a download link and returns the downloaded file's bytes."""
        start = len(self.events)
        await self.click(selector)
        deadline = time.monotonic() + 60
        guid = None
        while time.monotonic() < deadline:
            for event in self.events[start:]:
                params = event.get("params", {})
                if event.get("method") == "Browser.downloadWillBegin":
                    guid = params["guid"]
                if (event.get("method") == "Browser.downloadProgress" and params.get("guid") == guid
                        and params.get("state") in ("completed", "canceled")):
                    assert params["state"] == "completed", "the download of %s was cancelled" % selector
                    return (self.downloads / guid).read_bytes()
            self.event_seen.clear()
            try:
                await asyncio.wait_for(self.event_seen.wait(), 1)
            except asyncio.TimeoutError:
                pass
        raise PageError("no finished download after clicking " + selector)


def run_in_browser(tmp_path, scenario):
    """Runs the scenario in a fresh chromium; the page must not report any
    error on its way (a failed request, a missing icon, an uncaught exception)."""
    async def main():
        async with Chromium(tmp_path) as browser:
            await scenario(browser)
            await browser.js("new Promise((done) => setTimeout(done, 0))")
            assert browser.console_errors() == []
        return browser
    browser = asyncio.run(main())
    # The browser closed itself and took away what it had made in its
    # temporary directory (its profile folders): nothing of it stays behind.
    assert browser.closed_itself and left_by(browser.tmpdir) == []


def left_by(tmpdir):
    """What chromium left in its temporary directory, but for a shared-memory
    file (".org.chromium.Chromium.*", a plain file removed as soon as it is
    made): a helper process that the browser ends at its shutdown between
    making one and removing it leaves it, whatever the test does.  It goes
    with the test's own directory."""
    return [name for name in os.listdir(tmpdir)
            if not (name.startswith(".org.chromium.") and os.path.isfile(os.path.join(tmpdir, name)))]


def registered_records(scripts, plugins):
    """Every record the server registers a section for, in tree order."""
    found = []

    def record(r, inner=True):
        found.append(r)
        if not inner:
            return
        for step in r.get("steps") or []:
            found.append(step)
        for group in (r.get("plugins") or {}).values():
            for plugin in group:
                for s in plugin.get("sections") or []:
                    record(s, inner=False)
        for group in (r.get("processors") or {}).values():
            found.extend(group)

    for entry in scripts:
        for r in entry["sections"]:
            record(r)
    for group in ("pre", "post"):
        for plugin in plugins.get(group, []):
            for r in plugin.get("sections") or []:
                record(r)
    return found


# What the file list leaves out, at any depth.
LEFT_OUT_NAMES = ("__pycache__", "taskresults", "cleanresults")


def listed(name):
    parts = name.split("/")
    return not any(p in LEFT_OUT_NAMES for p in parts) and not name.endswith((".pyc", ".pyo"))


def section_bytes(archive, record):
    with zipfile.ZipFile(archive) as z:
        data = z.read(os.path.normpath(record["log_file"]))
    start, size = int(record["log_start"]), int(record["log_size"])
    return data[start:start + size] if size > 0 else data[start:]


@pytest.mark.parametrize("archive", SAMPLES, ids=os.path.basename)
def test_page_shows_the_run_its_commands_and_files(archive, tmp_path, open_viewer):
    viewer = open_viewer(archive)
    scripts = viewer.json(API + "/results")
    plugins = viewer.json(API + "/plugins")
    records = registered_records(scripts, plugins)
    # A section with device commands, and its commands as the server finds them.
    chosen, executions = None, []
    script_records = [id(entry["sections"][0]) for entry in scripts]
    for record in records:
        if id(record) in script_records or "id" not in record:
            continue  # a script record's log is its whole task log: pick a smaller window
        executions = viewer.json(API + "/sections/%s/executions" % record["id"])
        if executions:
            chosen = record
            break
    assert chosen, "the sample has no section with device commands"
    with zipfile.ZipFile(archive) as z:
        members = {i.filename: z.read(i) for i in z.infolist() if not i.is_dir() and listed(i.filename)}
    results_file = "results.yaml" if "results.yaml" in members else "ResultsDetails.xml"

    async def scenario(page):
        await page.open(viewer.base + "/", lands_on=viewer.base + "/result-detail/results")
        # The tree: every registered record is a link; the scripts are named.
        count = await page.wait(
            "document.querySelectorAll('#tree a.node[data-section]').length", "the results tree")
        assert count == len({r["id"] for r in records if "id" in r})
        names = await page.js("[...document.querySelectorAll('#tree a.node')].map(a => a.firstChild.textContent)")
        for entry in scripts:
            assert entry["sections"][0]["section_name"] in names

        # One section: its first log page, taken from the zip's bytes.
        await page.click('#tree a.node[data-section="%s"]' % chosen["id"])
        first_line = section_bytes(archive, chosen).decode("utf-8").splitlines()[0]
        await page.wait("(document.getElementById('log-text').textContent || '').startsWith(%s)"
                        % json.dumps(first_line), "the section's log")
        assert await page.text("#log-title") == (chosen.get("section_name") or chosen.get("step_name"))

        # Its device commands, and one command's own log.
        await page.click("#tab-executions")
        rows = await page.wait(
            "(() => { const rows = [...document.querySelectorAll('#executions tbody tr')];"
            " return rows.length ? rows.map(r => [...r.cells].map(c => c.textContent)) : null; })()",
            "the device commands")
        assert [(r[1], r[2], r[4]) for r in rows] == [
            (e["device"], e["execute_type"], e["start_time"]) for e in executions]
        assert [r[3] for r in rows if not r[3].startswith("(")] == [e["title"] for e in executions if "title" in e]
        number = next((i for i, e in enumerate(executions, 1) if "title" in e), 1)
        execution = executions[number - 1]
        await page.click('#executions tr[data-execution="%d"] a' % number)
        shown = await page.wait(
            "(() => { const t = document.getElementById('execution-text');"
            " return t.querySelector('.note') ? null : t.textContent; })()", "the command's log")
        header = shown.splitlines()[0]
        assert "+++ %s: " % execution["device"] in header
        if "title" in execution:
            assert execution["title"] in shown
        assert shown in members[os.path.normpath(chosen["log_file"])].decode("utf-8")
        # The address names the command; opened afresh, it shows the same log.
        link = await page.js("location.href")
        assert "execution=%d" % number in link
        await page.open(link)
        await page.wait("document.getElementById('execution-text').textContent === %s" % json.dumps(shown),
                        "the command's log from its link")

        # The files: every file of the zip is listed.
        await page.click("#view-files")
        paths = await page.wait(
            "(() => { const a = [...document.querySelectorAll('#file-tree a.node')];"
            " return a.length ? a.map(x => x.dataset.path) : null; })()", "the file list")
        assert sorted(paths) == sorted(members)
        # A text file opens in the page as it stands in the zip.
        await page.click('#file-tree a.node[data-path="%s"]' % results_file)
        expected = members[results_file].decode("utf-8")
        await page.wait("document.getElementById('file-text').textContent === %s" % json.dumps(expected),
                        "the results file's text")
        # Its download link and the archive's answer with their bytes.
        assert await page.download("#file-actions a.download") == members[results_file]
        with open(archive, "rb") as stream:
            assert await page.download("#download-archive") == stream.read()
        assert await page.text("#archive-name") == os.path.basename(archive)

        # The job view: the job's information and every task.
        await page.click("#view-job")
        job = await page.wait("document.getElementById('job-info').innerText", "the job view")
        meta = viewer.json(API + "/metadata")
        assert meta["suite_name"] in job
        for task in viewer.json(API + "/tasks"):
            assert task["task_id"] in job

    run_in_browser(tmp_path, scenario)


def nested_archive(tmp_path):
    """The first sample with folders of files added: text, an HTML page, a PDF, an image."""
    files = {
        "reports/run-1/notes-\u00e9t\u00e9.txt":
            b'<img src=x onerror="document.title=1">\r\nsecond line \xe2\x9c\x93\n',
        "reports/run-1/with blank.txt": b"a name with a blank\n",
        "reports/summary.html": b"<!DOCTYPE html><html><body><h1>Run report</h1></body></html>\n",
        "reports/deep/result.pdf": b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n",
        "reports/chart.png": b"\x89PNG\r\n\x1a\n" + bytes(range(256)),
    }
    path = tmp_path / "nested run.zip"
    shutil.copyfile(SAMPLES[0], path)
    with zipfile.ZipFile(path, "a") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return path, files


def test_page_reaches_nested_files_pages_and_downloads(tmp_path, open_viewer):
    archive, files = nested_archive(tmp_path)
    viewer = open_viewer(archive)

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results#files")
        await page.wait("document.querySelectorAll('#file-tree a.node').length", "the file list")
        folders = await page.js("[...document.querySelectorAll('#file-tree .dir')].map(d => d.textContent)")
        assert folders == ["reports/", "deep/", "run-1/"]

        # A nested text file with markup in it: shown as text, byte for byte.
        notes = "reports/run-1/notes-\u00e9t\u00e9.txt"
        await page.click("#file-tree a.node[data-path=%s]" % css_string(notes))
        expected = files[notes].decode("utf-8")
        await page.wait("document.getElementById('file-text').textContent === %s" % json.dumps(expected),
                        "the nested file's text")
        assert await page.js("document.querySelectorAll('#file-text *').length") == 0
        assert await page.js("document.querySelectorAll('img').length") == 0
        assert await page.download("#file-actions a.download") == files[notes]

        # A name with a blank opens in the page; the download route takes no blank, so no link.
        await page.click('#file-tree a.node[data-path="reports/run-1/with blank.txt"]')
        await page.wait("document.getElementById('file-text').textContent === 'a name with a blank\\n'",
                        "the file with a blank in its name")
        assert await page.js("document.querySelector('#file-actions a')") is None
        assert "white space" in await page.text("#file-actions")

        # An image is not shown, but can be downloaded.
        await page.click('#file-tree a.node[data-path="reports/chart.png"]')
        await page.wait("document.getElementById('file-text').innerText.includes('not shown in the page')",
                        "the note on a file that is not shown")
        assert await page.js("document.querySelector('#file-text .error')") is None
        assert await page.download("#file-actions a.download") == files["reports/chart.png"]

        # HTML and PDF pages open in a new tab through the archive-page route.
        for name in ("reports/summary.html", "reports/deep/result.pdf"):
            await page.click("#file-tree a.node[data-path=%s]" % css_string(name))
            link = await page.wait(
                "(() => { const a = document.querySelector('#file-actions a.open');"
                " return document.getElementById('file-title').textContent === %s"
                " && a && [a.href, a.target, a.rel]; })()" % css_string(name), "the open link of " + name)
            assert link[1:] == ["_blank", "noopener"]
            assert urllib.parse.urlsplit(link[0]).path == "/result/archive/" + urllib.parse.quote(name)
            status, _, body = viewer.get(urllib.parse.urlsplit(link[0]).path)
            assert status == 200 and body == files[name]

        # A link to a file opens it directly.
        await page.open(viewer.base + "/result#file=" + urllib.parse.quote(notes, safe=""))
        await page.wait("document.getElementById('file-text').textContent === %s" % json.dumps(expected),
                        "the nested file from its link")

    run_in_browser(tmp_path, scenario)


def failed_step_archive(tmp_path, step_id):
    """The first sample with one step's result turned into the run's only failure."""
    path = tmp_path / "failed-run.zip"
    with zipfile.ZipFile(SAMPLES[0]) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info)
            if info.filename == "results.yaml":
                text = re.sub(r"value: (failed|errored|blocked|skipped)$", "value: passed",
                              data.decode("utf-8"), flags=re.M)
                text = re.sub(r"^( +(failed|errored|blocked|skipped)): [0-9]+$", r"\1: 0", text, flags=re.M)
                at = text.index("value: passed", text.index("id: %s\n" % step_id))
                data = (text[:at] + "value: failed" + text[at + len("value: passed"):]).encode("utf-8")
            target.writestr(info, data)
    return path


def test_page_links_to_sections_and_marks_failures(tmp_path, open_viewer):
    viewer = open_viewer(failed_step_archive(tmp_path, "step-022"))
    scripts = viewer.json(API + "/results")
    record = scripts[-1]["sections"][2]
    by_section_id = {r.get("section_id"): r for entry in scripts for r in entry["sections"]}

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results")
        # A section's link holds its section_id, the same when the archive is opened again.
        await page.click('#tree a.node[data-section="%s"]' % record["id"])
        await page.wait("location.hash === %s" % json.dumps(
            "#section=" + urllib.parse.quote(record["section_id"], safe="")), "the section's link")
        # A link by the id the server registered it under opens it too.
        await page.open(viewer.base + "/result-detail/results#section=" + record["id"])
        await page.wait("document.getElementById('log-title').textContent === %s"
                        % json.dumps(record["section_name"]), "the section from its id")
        await page.wait("document.getElementById('log-text').textContent.length > 0", "its log")
        # A link to a section that the run does not have says so.
        await page.open(viewer.base + "/result-detail/results#section=no-such-section")
        await page.wait("document.getElementById('log-text').innerText.includes('no section')",
                        "the note on an unknown section")

        # The failed step is red, and so is the way down to it, also when folded.
        failed = await page.js("""[...document.querySelectorAll("#tree li.failed > a.node")]
                                  .map(a => a.dataset.section)""")
        path = ["Task-1", "testcase_2-018", "subsection_2-021", "step-022"]
        assert failed == [by_section_id[sid]["id"] for sid in path]
        assert await page.js("""document.querySelector('#tree a.node[data-section="%s"] .result')
                                .classList.contains('result-bad')""" % failed[-1])
        toggle = '#tree li:has(> a.node[data-section="%s"]) > .toggle' % failed[1]
        await page.click(toggle)
        assert await page.js("""(() => { const t = document.querySelector(%s);
            return t.parentElement.classList.contains('collapsed') && getComputedStyle(t).color; })()"""
                             % json.dumps(toggle)) == "rgb(187, 0, 0)"
        # The header leads to the first failure.
        await page.click("#first-failure")
        step = by_section_id["step-022"]["section_name"]
        await page.wait("location.hash === '#section=step-022' && document.getElementById('log-title')"
                        ".textContent === %s" % json.dumps(step), "the first failure")
        # A record whose parent is not in its script hangs below the script, not nowhere.
        placed = await page.js("""(() => {
            const entry = {meta: {task_id: "T"}, summary: {},
                           sections: [{id: "root", section_name: "script", result: ""},
                                      {id: "c2", section_name: "orphan", result: "passed"}]};
            const li = scriptNode(entry).li;
            return [...li.querySelectorAll(":scope > ul > li > .node")].map(a => a.firstChild.textContent);
        })()""")
        assert placed == ["orphan"]

    run_in_browser(tmp_path, scenario)


@pytest.fixture
def open_viewer(tmp_path):
    """Starts a viewer process on an archive (or on the arguments given in
    its place); every viewer started is ended when the test is over."""
    started = []

    def start(archive):
        tmpdir = tmp_path / "tmp"
        tmpdir.mkdir(exist_ok=True)
        started.append(Viewer(str(archive), tmpdir))
        return started[-1]

    yield start
    for viewer in started:
        try:
            viewer.interrupt(signal.SIGTERM)  # ends as a service manager ends it: its extraction is removed
        finally:
            viewer.kill()
    if started:
        assert os.listdir(tmp_path / "tmp") == [], "a viewer left its extraction behind"


def by_section_id(scripts):
    return {r.get("section_id"): r for entry in scripts for r in entry["sections"]}


SHOWN_LOG = "document.getElementById('log-text').textContent"


def test_pager_pages_have_links_and_late_answers_are_dropped(tmp_path, open_viewer):
    viewer = open_viewer(SAMPLES[0])
    records = by_section_id(viewer.json(API + "/results"))
    script, other = records["Task-1"], records["common_setup-008"]
    # The script's log is its whole task log: three pages, the last one short.
    with zipfile.ZipFile(SAMPLES[0]) as z:
        size = len(z.read(script["log_file"]))
    assert 2 * 20480 < size < 3 * 20480

    def page_of(record, offset):
        return viewer.json(API + "/sections/%s/log?offset=%d&limit=20480" % (record["id"], offset))["file_content"]

    pages = {offset: page_of(script, offset) for offset in (0, 20480, 40960)}
    other_text = page_of(other, 0)
    link = viewer.base + "/result-detail/results#section=Task-1"

    async def shows(page, offset, text=None):
        expected = pages[offset] if text is None else text
        await page.wait("%s === %s && document.getElementById('page-info').textContent !== ''"
                        % (SHOWN_LOG, json.dumps(expected)), "the page from byte %d" % offset)
        buttons = await page.js("['first', 'prev', 'next', 'last'].map(b => (document.getElementById(b) || {}).disabled)")
        return buttons

    async def scenario(page):
        await page.open(link)
        await shows(page, 0)
        # Another section chosen while its first page is on its way: the
        # pager of the section shown before is gone at once, so Next cannot
        # show that section's next page under the new title.
        await page.hold("*/sections/%s/log*" % other["id"])
        await page.click('#tree a.node[data-section="%s"]' % other["id"])
        held = await page.held_request()
        assert await page.text("#log-title") == other["section_name"]
        assert await page.js("document.getElementById('next').disabled")
        assert await page.js("['first', 'prev', 'next', 'last'].map(b => document.getElementById(b).disabled)") \
            == [True, True, True, True]
        assert await page.js(SHOWN_LOG) == ""
        await page.click("#next")  # a real click on the disabled button
        await page.release(held)
        await shows(page, 0, other_text)
        assert await page.js("location.hash") == "#section=common_setup-008"

        await page.send("Fetch.disable")
        await page.open(link)
        assert await shows(page, 0) == [True, True, False, False]
        assert "page 1 of 3" in await page.text("#page-info")
        # The last page, and its own link.
        await page.click("#last")
        assert await shows(page, 40960) == [False, False, True, True]
        assert await page.js("location.hash") == "#section=Task-1&offset=40960"
        assert "bytes 40960\u2013%d of %d (page 3 of 3)" % (size, size) == await page.text("#page-info")
        await page.click("#prev")
        assert await shows(page, 20480) == [False, False, False, False]
        # Reload, Back and a shared link show the same page.
        await page.open(viewer.base + "/result-detail/results#section=Task-1&offset=20480")
        await shows(page, 20480)
        await page.click("#first")
        await shows(page, 0)
        assert await page.js("location.hash") == "#section=Task-1"
        await page.js("history.back()")
        await shows(page, 20480)
        await page.js("history.forward()")
        await shows(page, 0)

        # An answer for a page no longer asked for is dropped: Next is held,
        # First answers meanwhile, then Next's answer comes late.
        await page.send("Fetch.disable")
        await page.open(link + "&offset=20480")
        await shows(page, 20480)
        await page.count_answers()
        await page.hold("*/sections/%s/log?offset=40960*" % script["id"])
        await page.click("#next")
        late = await page.held_request()
        await page.click("#first")
        await shows(page, 0)
        read = await page.js("window.answersRead")
        await page.release(late)
        await page.wait("window.answersRead > %d" % read, "the late answer read by the page")
        assert await page.js(SHOWN_LOG) == pages[0]
        assert await page.js("location.hash") == "#section=Task-1"
        assert "page 1 of 3" in await page.text("#page-info")
        # ...and so is one for a section no longer shown.
        await page.click("#last")
        late = await page.held_request()
        await page.click('#tree a.node[data-section="%s"]' % other["id"])
        await shows(page, 0, other_text)
        read = await page.js("window.answersRead")
        await page.release(late)
        await page.wait("window.answersRead > %d" % read, "the late answer read by the page")
        assert await page.js(SHOWN_LOG) == other_text
        assert await page.text("#log-title") == other["section_name"]

    run_in_browser(tmp_path, scenario)


def latin1_archive(tmp_path, record):
    """The first sample with one byte of a section's log turned into a
    Latin-1 "é" (0xE9, not UTF-8): the file keeps its length."""
    path = tmp_path / "latin1-run.zip"
    log_file = os.path.normpath(record["log_file"])
    with zipfile.ZipFile(SAMPLES[0]) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info)
            if info.filename == log_file:
                start = int(record["log_start"])
                at = data.index(b"e", start + 40)
                assert at < start + int(record["log_size"])
                data = data[:at] + b"\xe9" + data[at + 1:]
                changed = data
            target.writestr(info, data)
    return path, changed


def test_a_log_with_a_latin1_byte_is_shown_with_a_replacement_character(tmp_path, open_viewer):
    viewer = open_viewer(SAMPLES[0])
    record = by_section_id(viewer.json(API + "/results"))["common_setup-008"]
    viewer.interrupt(signal.SIGTERM)
    archive, data = latin1_archive(tmp_path, record)
    start, size = int(record["log_start"]), int(record["log_size"])
    expected_page = data[start:start + size].decode("utf-8", errors="replace")
    assert "\ufffd" in expected_page
    viewer = open_viewer(archive)

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results#section=common_setup-008")
        # A page of `size` characters: the section's bytes, and more when some take two.
        await page.wait("%s.startsWith(%s)" % (SHOWN_LOG, json.dumps(expected_page)), "the page with U+FFFD")
        await page.open(viewer.base + "/result-detail/results#file=" + record["log_file"])
        await page.wait("document.getElementById('file-text').textContent === %s"
                        % json.dumps(data.decode("utf-8", errors="replace")), "the file with U+FFFD")

    run_in_browser(tmp_path, scenario)


def test_live_view_offers_no_archive_and_says_where_things_are(tmp_path, monkeypatch, open_viewer):
    home = tmp_path / "home"
    job = home / ".ombix" / "runinfo" / "job 7"
    job.mkdir(parents=True)
    (job / "reporter.sock").write_bytes(b"")
    log = b"2026-03-09T07:30:00: %INFO: task started\n"
    (job / "TaskLog.log").write_bytes(log)
    monkeypatch.setenv("HOME", str(home))
    viewer = open_viewer("--liveview")

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results")
        note = await page.wait("(document.querySelector('#tree .empty-tree') || {}).innerText",
                               "the note on the live tree")
        assert "job 7" in note and "live reporter" in note and "Files" in note
        assert "No scripts in this run." not in note
        assert await page.text("#archive-name") == "Live view of job 7"
        # No archive to download: no link that would answer an error.
        assert await page.js("document.querySelectorAll('a[href$=\"/download\"]').length") == 0
        # The note leads to the run's files.
        await page.click("#tree .empty-tree a")
        await page.wait("location.hash === '#files'", "the files view")
        await page.click('#file-tree a.node[data-path="TaskLog.log"]')
        await page.wait("document.getElementById('file-text').textContent === %s" % json.dumps(log.decode()),
                        "the task log")

    run_in_browser(tmp_path, scenario)


@pytest.mark.parametrize("archive", SAMPLES, ids=os.path.basename)
def test_first_failure_opens_the_failed_step(archive, tmp_path, open_viewer):
    viewer = open_viewer(archive)
    scripts = viewer.json(API + "/results")
    # The sample's first failure: test case testcase_3-023, failed in its step step-026.
    testcase = by_section_id(scripts)["testcase_3-023"]
    assert testcase["result"] == "failed"
    step = next(s for s in (testcase.get("steps") or []) + [r for e in scripts for r in e["sections"]]
                if s.get("section_id", s.get("step_id")) == "step-026")
    assert step["result"] == "failed"

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results")
        await page.click("#first-failure")
        await page.wait("document.getElementById('log-title').textContent === %s"
                        % json.dumps(step.get("section_name") or step["step_name"]), "the failed step")
        assert await page.js("document.querySelector('#tree .node.selected').dataset.section") == step["id"]

    run_in_browser(tmp_path, scenario)


@pytest.mark.parametrize("archive", SAMPLES, ids=os.path.basename)
def test_tree_lists_steps_and_child_sections_in_the_order_they_ran(archive, tmp_path, open_viewer):
    viewer = open_viewer(archive)
    scripts = viewer.json(API + "/results")
    expected, mixed = {}, 0
    for entry in scripts:
        for record in entry["sections"]:
            kids = [r for r in entry["sections"] if r.get("parent_id") == record["id"]]
            kids += record.get("steps") or []
            mixed += bool(record.get("steps")) and any("steps" in k for k in kids)
            expected[record["id"]] = [r["id"] for r in sorted(kids, key=lambda r: r["start_time"])]
    if archive.endswith("-xml.zip"):
        assert mixed, "the XML sample has no record with both steps and child sections"

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results")
        await page.wait("document.querySelectorAll('#tree a.node[data-section]').length", "the tree")
        shown = await page.js("""Object.fromEntries([...document.querySelectorAll('#tree a.node[data-section]')]
            .map(a => [a.dataset.section, [...a.parentElement.querySelectorAll(
                ':scope > ul > li > a.node[data-section]')].map(k => k.dataset.section)]))""")
        for rid, order in expected.items():
            assert [k for k in shown[rid] if k in order] == order, rid

    run_in_browser(tmp_path, scenario)


def test_narrow_window_keeps_every_tree_badge_in_view(tmp_path, open_viewer):
    viewer = open_viewer(SAMPLES[0])

    async def scenario(page):
        await page.window_width(1024)
        await page.open(viewer.base + "/result-detail/results")
        await page.wait("document.querySelectorAll('#tree .result').length", "the tree's badges")
        cut = await page.js("""(() => {
            const tree = document.getElementById('tree');
            const box = tree.getBoundingClientRect();
            const right = box.left + tree.clientLeft + tree.clientWidth;
            return [...tree.querySelectorAll('.result')].filter((b) => {
                const r = b.getBoundingClientRect();
                return r.left < box.left || r.right > right + 0.5;
            }).map((b) => b.textContent);
        })()""")
        assert cut == []
        assert await page.js("(() => { const t = document.getElementById('tree');"
                             " return t.scrollWidth <= t.clientWidth; })()")

    run_in_browser(tmp_path, scenario)


def files_archive(tmp_path):
    """The first sample with a big task log, a JSON file, a capture and a binary file."""
    big = b"".join(b"%07d 2026-03-09T07:30:00: %%INFO: a line of a long task log\n" % n for n in range(56000))
    files = {
        "big/TaskLog.long": big,
        "big/state.json": b'{"device": "r1", "state": "up", "note": "caf\xc3\xa9"}\n',
        "big/capture.pcap": b"\xd4\xc3\xb2\xa1\x02\x00\x04\x00" + bytes(64),
        "big/blob.json": b"\x00\x01binary under a text name",
    }
    path = tmp_path / "files-run.zip"
    shutil.copyfile(SAMPLES[0], path)
    with zipfile.ZipFile(path, "a") as z:
        for name, data in files.items():
            z.writestr(name, data)
    return path, files


def test_files_view_shows_big_logs_in_pieces_and_says_what_it_does_not_show(tmp_path, open_viewer):
    archive, files = files_archive(tmp_path)
    assert 3 * 2**20 < len(files["big/TaskLog.long"]) < 4 * 2**20
    viewer = open_viewer(archive)
    # What the server answers for these: the big log whole, the others refused.
    assert viewer.json(API + "/filelines/big%2FTaskLog.long")["content_type"] == "text/plain"
    for name in ("big/state.json", "big/capture.pcap"):
        assert viewer.json(API + "/filelines/" + urllib.parse.quote(name, safe=""))["file_content"] \
            == "Could not read file."

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results#file=big%2FTaskLog.long")
        # The first piece is laid out before the rest is added.
        first = await page.wait("(() => { const t = document.getElementById('file-text');"
                                " const c = t.querySelector('.chunk'); return c && c.textContent; })()",
                                "the big file's first piece")
        text = files["big/TaskLog.long"].decode()
        assert text.startswith(first) and 0 < len(first) < len(text) // 10
        # Opened again while its pieces are being added: shown once, not twice.
        await page.js("window.firstPiece = document.querySelector('#file-text .chunk')")
        await page.js("location.hash = '#files'")
        await page.click('#file-tree a.node[data-path="big/TaskLog.long"]')
        # (the view follows the link's change a moment later: wait for the new layout's end)
        await page.wait("'complete' in document.getElementById('file-text').dataset &&"
                        " document.querySelector('#file-text .chunk') !== window.firstPiece", "every piece")
        assert await page.js("document.getElementById('file-text').textContent") == text
        # Its end can be scrolled to, and is there.
        seen = await page.js("""(() => {
            const t = document.getElementById('file-text');
            t.scrollTop = t.scrollHeight;
            const last = t.lastElementChild.getBoundingClientRect(), box = t.getBoundingClientRect();
            return last.bottom > box.top && last.top < box.bottom && t.lastElementChild.textContent.slice(-80);
        })()""")
        assert seen and text.endswith(seen)

        # JSON is not read by the file-lines route: shown from its download.
        await page.click('#file-tree a.node[data-path="big/state.json"]')
        await page.wait("document.getElementById('file-text').textContent === %s"
                        % json.dumps(files["big/state.json"].decode()), "the JSON file")
        # A capture, and binary bytes under a text name: not shown, no error, a download.
        for name in ("big/capture.pcap", "big/blob.json"):
            await page.click("#file-tree a.node[data-path=%s]" % css_string(name))
            note = await page.wait(
                "document.getElementById('file-title').textContent === %s &&"
                " [...document.querySelectorAll('#file-text .note')].map(n => n.textContent)"
                ".find(t => t !== 'Loading...')" % css_string(name),
                "the note on " + name)
            assert "not shown" in note and "Could not" not in note
            assert await page.js("document.querySelector('#file-text .error')") is None
            assert await page.download("#file-actions a.download") == files[name]

    run_in_browser(tmp_path, scenario)


JOB_BADGES = ["pass", "fail", "error", "block", "skip"]


@pytest.mark.parametrize("archive", SAMPLES, ids=os.path.basename)
def test_job_view_reads_as_a_test_engineer_would(archive, tmp_path, open_viewer):
    viewer = open_viewer(archive)

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results#job")
        await page.wait("document.querySelectorAll('#job-info table.tasks tr').length > 1", "the task list")
        # Tasks are counted from 1, as their ids are.
        rows = await page.js("[...document.querySelectorAll('#job-info table.tasks tr')].slice(1)"
                             ".map(r => [...r.cells].slice(0, 2).map(c => c.textContent))")
        assert rows == [["1", "Task-1"], ["2", "Task-2"], ["3", "Task-3"]]
        # The job's and the summary's tables: labels, and the results file's key where it differs.
        job, summary = await page.js("""[...document.querySelectorAll('#job-info > table.facts')].map(t =>
            [...t.rows].map(r => [r.cells[0].firstChild.textContent,
                                  (r.cells[0].querySelector('.key') || {}).textContent || null,
                                  r.cells[1].textContent]))""")
        job = {label: (key, value) for label, key, value in job}
        summary = {label: (key, value) for label, key, value in summary}
        assert job["job name"] == ("suite_name", "nightly-regression")
        assert job["run time"] == (None, "177.71 s (2 min 58 s)")
        assert summary["success rate"] == (None, "73.3 %")
        assert summary["test cases"] == ("total_tasks", "15")
        assert summary["test cases that apply"] == ("applicable_tasks", "14")
        assert summary["test cases passed"] == ("pass", "11")
        # No value with the XML file's six decimals.
        text = await page.js("document.getElementById('job-info').innerText")
        assert not re.search(r"\d\.\d{3}", text)
        # The outcome badges in one order whatever the results format.
        for where in ("#summary", "#job-info"):
            badges = await page.js("[...document.querySelectorAll('%s .badges')[0].children]"
                                   ".map(b => b.dataset.count)" % where)
            assert badges == JOB_BADGES, where
        header = await page.js("[...document.querySelectorAll('#summary .badges .result')]"
                               ".map(b => b.textContent)")
        assert header == ["11 passed", "1 failed", "1 errored", "1 blocked", "1 skipped"]

    run_in_browser(tmp_path, scenario)


PAGE = 20480


def long_log_archive(tmp_path):
    """The first sample with its first task log grown to eight and a half
    pages: the script record Task-1 runs to the end of that file."""
    path = tmp_path / "long-run.zip"
    with zipfile.ZipFile(SAMPLES[0]) as source, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info in source.infolist():
            data = source.read(info)
            if info.filename == "TaskLog.bgp_sanity":
                n = 0
                while len(data) < 8 * PAGE + PAGE // 2:
                    data += b"2026-03-09T07:33:%02d: %%INFO: line %06d of a long task log\n" % (n % 60, n)
                    n += 1
            target.writestr(info, data)
    return path


def test_quick_pager_clicks_each_move_one_page(tmp_path, open_viewer):
    archive = long_log_archive(tmp_path)
    viewer = open_viewer(archive)
    script = by_section_id(viewer.json(API + "/results"))["Task-1"]
    with zipfile.ZipFile(archive) as z:
        size = len(z.read("TaskLog.bgp_sanity"))
    pages = -(-size // PAGE)
    assert pages == 9
    link = viewer.base + "/result-detail/results#section=Task-1"

    def page_of(offset):
        return viewer.json(API + "/sections/%s/log?offset=%d&limit=%d" % (script["id"], offset, PAGE))["file_content"]

    async def shows(page, number):
        offset = (number - 1) * PAGE
        await page.wait("%s === %s && document.getElementById('page-info').textContent.includes('(page %d of')"
                        % (SHOWN_LOG, json.dumps(page_of(offset)), number), "page %d" % number)
        assert await page.js("location.hash") == "#section=Task-1" + ("&offset=%d" % offset if offset else "")

    async def settled(page, number):
        """Shows that page and stays on it (no click is still on its way)."""
        await shows(page, number)
        await page.js("new Promise((done) => setTimeout(done, 300))")
        await shows(page, number)

    async def scenario(page):
        # Five quick clicks on Next from page 1: page 6, every time.
        for _ in range(3):
            await page.open(link)
            await shows(page, 1)
            await page.quick_clicks(["#next"] * 5)
            await settled(page, 6)
        # Mixed: each click moves on from the page asked for by the click before.
        cases = [
            (1, ["#next", "#next", "#next", "#prev", "#next", "#prev", "#prev"], 2),
            (3, ["#prev"] * 4, 1),                   # Previous stops at the first page
            (7, ["#next"] * 4, 9),                   # Next stops at the last page
            (9, ["#first", "#next", "#next"], 3),
            (2, ["#last", "#prev", "#prev"], 7),
        ]
        for start, clicks, end in cases:
            await page.open(link + ("&offset=%d" % ((start - 1) * PAGE) if start > 1 else ""))
            await shows(page, start)
            await page.quick_clicks(clicks)
            await settled(page, end)
        # With every page's answer held back and let go latest first: the
        # page asked for last is shown, the late answers are dropped.
        await page.open(link)
        await shows(page, 1)
        await page.count_answers()
        await page.hold("*/sections/%s/log*" % script["id"])
        await page.quick_clicks(["#next"] * 5)
        held = []
        while not held or "offset=%d&" % (5 * PAGE) not in held[-1]["request"]["url"]:
            held.append(await page.held_request())
        assert await page.js("location.hash") == "#section=Task-1&offset=%d" % (5 * PAGE)
        read = await page.js("window.answersRead")
        for request in reversed(held):
            await page.release(request)
        await page.wait("window.answersRead >= %d" % (read + len(held)), "every held answer read by the page")
        await settled(page, 6)
        await page.send("Fetch.disable")

    run_in_browser(tmp_path, scenario)


def test_an_offset_past_the_end_says_so_and_leads_to_the_last_page(tmp_path, open_viewer):
    viewer = open_viewer(SAMPLES[0])
    script = by_section_id(viewer.json(API + "/results"))["Task-1"]
    with zipfile.ZipFile(SAMPLES[0]) as z:
        size = len(z.read(script["log_file"]))
    last = (size - 1) // PAGE * PAGE
    last_text = viewer.json(API + "/sections/%s/log?offset=%d&limit=%d" % (script["id"], last, PAGE))["file_content"]
    link = viewer.base + "/result-detail/results#section=Task-1"

    async def past_the_end(page, offset):
        note = await page.wait("document.getElementById('last-page') &&"
                               " document.getElementById('log-text').innerText", "the note past the end")
        assert "Byte %d is past the end of this section's log, which has %d bytes." % (offset, size) in note
        assert await page.text("#page-info") == "byte %d is past the end (%d bytes)" % (offset, size)
        assert await page.js("['first', 'prev', 'next', 'last'].map(b => document.getElementById(b).disabled)") \
            == [False, False, True, False]

    async def shows_last(page):
        await page.wait("%s === %s && document.getElementById('page-info').textContent.startsWith('bytes %d')"
                        % (SHOWN_LOG, json.dumps(last_text), last), "the last page")
        assert await page.js("location.hash") == "#section=Task-1&offset=%d" % last

    async def scenario(page):
        # The link offered, the Previous and the Last buttons: each leads to the last page.
        for offset, way in ((9999999, "#last-page"), (size, "#prev"), (last + PAGE, "#last")):
            await page.open(link + "&offset=%d" % offset)
            await past_the_end(page, offset)
            await page.click(way)
            await shows_last(page)
            # Back shows the same note again.
            await page.js("history.back()")
            await past_the_end(page, offset)

    run_in_browser(tmp_path, scenario)


BOXES = """(() => {
    const box = (id) => { const r = document.getElementById(id).getBoundingClientRect();
                          return {left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width}; };
    const d = document.documentElement;
    return {tree: box(%s), pane: box(%s), tab: box('tab-executions'), width: innerWidth,
            sideways: d.scrollWidth > d.clientWidth || document.body.scrollWidth > document.body.clientWidth};
})()"""


def test_narrow_window_stands_the_tree_above_the_log(tmp_path, open_viewer):
    archive, _ = files_archive(tmp_path)
    viewer = open_viewer(archive)
    record = by_section_id(viewer.json(API + "/results"))["common_setup-008"]
    link = viewer.base + "/result-detail/results#section=common_setup-008"

    async def boxes(page, tree="tree", pane="log"):
        return await page.js(BOXES % (json.dumps(tree), json.dumps(pane)))

    async def drag(page, x, y, dx, dy):
        await page.send("Input.dispatchMouseEvent", {"type": "mousePressed", "x": x, "y": y, "button": "left",
                                                     "buttons": 1, "clickCount": 1})
        for step in range(1, 11):
            await page.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x + dx * step / 10,
                                                         "y": y + dy * step / 10, "button": "left", "buttons": 1})
        await page.send("Input.dispatchMouseEvent", {"type": "mouseReleased", "x": x + dx, "y": y + dy,
                                                     "button": "left", "buttons": 0, "clickCount": 1})

    async def scenario(page):
        await page.window_width(400, 800)
        await page.open(link)
        await page.wait("document.getElementById('log-text').textContent.length", "the section's log")
        await page.wait("document.querySelectorAll('#tree .result').length", "the tree")
        b = await boxes(page)
        assert not b["sideways"]
        assert b["tree"]["bottom"] <= b["pane"]["top"] + 1
        assert b["tree"]["width"] == b["pane"]["width"] == b["width"]
        assert 0 <= b["tab"]["left"] and b["tab"]["right"] <= b["width"]
        # The device commands, a file with long lines, and the job: still nothing sideways.
        await page.click("#tab-executions")
        await page.wait("document.getElementById('tab-executions').textContent.startsWith('Device commands (')",
                        "the commands")
        assert not (await boxes(page))["sideways"]
        await page.open(viewer.base + "/result-detail/results#file=big%2Fstate.json")
        await page.wait("document.getElementById('file-text').textContent.includes('device')", "the JSON file")
        await page.open(viewer.base + "/result-detail/results#file=" + record["log_file"])
        await page.wait("document.getElementById('file-text').textContent.length > 1000", "a task log")
        b = await boxes(page, "file-tree", "file")
        assert not b["sideways"] and b["tree"]["bottom"] <= b["pane"]["top"] + 1
        await page.open(viewer.base + "/result-detail/results#job")
        await page.wait("document.querySelectorAll('#job-info table.tasks tr').length > 1", "the task list")
        assert not (await boxes(page))["sideways"]

        # Wide windows: side by side, and the tree's right edge drags.
        for width in (1280, 700):
            await page.window_width(width, 800)
            await page.open(link)
            await page.wait("document.getElementById('log-text').textContent.length", "the section's log")
            b = await boxes(page)
            assert not b["sideways"]
            assert b["tree"]["right"] <= b["pane"]["left"] + 1 and abs(b["tree"]["top"] - b["pane"]["top"]) < 1
        await page.window_width(1280, 800)
        before = (await boxes(page))["tree"]
        await drag(page, before["right"] - 3, before["bottom"] - 3, 150, 0)
        after = await boxes(page)
        assert abs(after["tree"]["width"] - before["width"] - 150) < 4
        assert after["tree"]["right"] <= after["pane"]["left"] + 1
        # Narrowed, the tree takes the window's width; widened again, the width dragged.
        await page.window_width(400, 800)
        b = await page.wait("(() => { const b = %s; return b.tree.width === innerWidth && b; })()"
                            % (BOXES % ("'tree'", "'log'")), "the tree across the narrow window")
        assert not b["sideways"] and b["tree"]["bottom"] <= b["pane"]["top"] + 1
        # There its lower edge drags.
        await drag(page, b["tree"]["right"] - 3, b["tree"]["bottom"] - 3, 0, 80)
        lower = await boxes(page)
        assert abs(lower["tree"]["bottom"] - b["tree"]["bottom"] - 80) < 4
        assert lower["tree"]["bottom"] <= lower["pane"]["top"] + 1 and not lower["sideways"]
        await page.window_width(1280, 800)
        b = await page.wait("(() => { const b = %s; return b.tree.width !== innerWidth && b; })()"
                            % (BOXES % ("'tree'", "'log'")), "the tree beside the log")
        assert abs(b["tree"]["width"] - after["tree"]["width"]) < 1 and b["tree"]["bottom"] == b["pane"]["bottom"]

    run_in_browser(tmp_path, scenario)


# What a window of a given size shows of the text.  The rows of text in view
# are the whole lines that the text's client area (its box less a
# horizontal scroll bar) holds at the top, less its padding, where no text
# stands: rows x line pitch (measured between the first two lines).  The
# height of the tree's lines is its list's, with the margins of the list's
# first and last items (which stand out of it), and the tree's padding and
# borders.
SHARES = """(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const header = document.querySelector('header').getBoundingClientRect();
    const d = document.documentElement, tree = box(%s), head = box(%s), text = box(%s);
    const t = document.getElementById(%s), cs = getComputedStyle(t);
    const pad = parseFloat(cs.paddingTop) + parseFloat(cs.paddingBottom);
    const walk = document.createTreeWalker(t, NodeFilter.SHOW_TEXT);
    let node = walk.nextNode();
    while (node && !node.data.includes('\\n')) node = walk.nextNode();
    const top = (at) => { const r = document.createRange(); r.setStart(node, at); r.setEnd(node, at + 1);
                          return r.getBoundingClientRect().top; };
    const pitch = node ? top(node.data.indexOf('\\n') + 1) - top(0) : 0;
    const rows = pitch > 0 ? Math.min(Math.floor((t.clientHeight - pad) / pitch + 0.001),
                                      Math.round((t.scrollHeight - pad) / pitch)) : 0;
    const list = document.getElementById(%s), ul = list.firstElementChild;
    const px = (e, ...sides) => e ? sides.reduce((sum, side) => sum + parseFloat(getComputedStyle(e)[side]), 0) : 0;
    const lines = ul.getBoundingClientRect().height + px(ul.firstElementChild, 'marginTop')
        + px(ul.lastElementChild, 'marginBottom')
        + px(list, 'paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth');
    return {below: innerHeight - header.bottom, height: innerHeight,
            tree: tree.height, treeLines: lines, treeBottom: tree.bottom, treeRight: tree.right, treeTop: tree.top,
            top: head.top, left: head.left, text: text.height, textBottom: text.bottom,
            pitch: pitch, rows: rows, rowsHeight: rows * pitch,
            scrolls: d.scrollHeight > d.clientHeight || document.body.scrollHeight > document.body.clientHeight,
            sideways: d.scrollWidth > d.clientWidth || document.body.scrollWidth > document.body.clientWidth};
})()"""

# A result badge, a kind label and a file's size that the tree shows: the
# text of each that breaks over two lines, and of each that does not lie
# within the tree's width (its lines wrap, so every one is in view).
LABELS = """(() => {
    const tree = document.getElementById(%s), edge = tree.getBoundingClientRect().left + tree.clientWidth;
    const shown = [...tree.querySelectorAll('.result, .kind, .size')].filter((e) => e.getClientRects().length);
    const tops = (e) => { const r = document.createRange(); r.selectNodeContents(e);
        return new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top))).size; };
    return {count: shown.length, broken: shown.filter((e) => tops(e) > 1).map((e) => e.textContent),
            outside: shown.filter((e) => e.getBoundingClientRect().right > edge + 1).map((e) => e.textContent),
            sideways: tree.scrollWidth > tree.clientWidth};
})()"""

# Every fact of the record, and all that the header says, is in view or can
# be scrolled to within its box, in the window: scrolled to the end, the box
# shows the last fact whole and the last line of the job's line (which may
# be taller than the box); the tabs and the views stay in view.
ALL_IN_REACH = """(() => {
    const last = (box, item, whole) => {
        const scrolls = ['auto', 'scroll'].includes(getComputedStyle(box).overflowY);
        if (box.scrollHeight > box.clientHeight && !scrolls) return false;
        box.scrollTop = box.scrollHeight;
        const b = box.getBoundingClientRect(), r = item.getBoundingClientRect();
        return item.textContent.length > 0 && r.bottom <= b.bottom + 1
            && (whole ? r.top >= b.top - 1 : r.bottom > b.top) && b.top >= 0 && b.bottom <= innerHeight; };
    const inView = (r) => r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth;
    const facts = document.getElementById('facts'), job = document.getElementById('job');
    return {facts: last(facts, facts.lastElementChild, true), header: last(job.parentElement, job, false),
            tabs: inView(document.getElementById('tabs').getBoundingClientRect()),
            views: inView(document.getElementById('views').getBoundingClientRect())};
})()"""


# Windows by kind, each given the share of its height that the README says
# the rows of text in view reach: half of the height below the header in a
# window at least 560 px high (phones upright down to 320 x 560, and every
# wider window), and a third of the window's height in one from 360 to
# 559 px high (phones on their side, whatever the width).  Up to 640 px wide
# the tree stands above the text, wider it is beside it.
WINDOW_SIZES = {
    "upright": ((400, 800), (390, 844), (412, 915), (360, 740), (375, 667), (320, 568), (320, 560), (480, 560),
                (640, 560)),
    "sideways": ((667, 375), (736, 414), (740, 360), (812, 375), (844, 390), (915, 412), (932, 430), (640, 360)),
    "others": ((1280, 720), (1920, 1080), (1024, 768), (700, 560), (1280, 360), (320, 360)),
}


@pytest.mark.parametrize("kind", WINDOW_SIZES)
def test_window_of_any_size_gives_the_log_its_share_of_the_height(kind, tmp_path, open_viewer):
    """When a record (or a file) opens, its rows of text in view reach their
    share of the window's height without the page scrolling, even for a
    record with many facts; a tree above them is no taller than its lines
    and, where those need more, takes the rest down to two of its lines; the
    facts and the header's lines scroll within their boxes, so none is lost.
    The trees' result badges, kind labels and sizes stay whole on one line
    each, within the tree's width."""
    archive, _ = files_archive(tmp_path)
    viewer = open_viewer(archive)
    record = by_section_id(viewer.json(API + "/results"))["common_setup-008"]
    views = [
        # (address, what it waits for, the tree, the part above the text, the text)
        ("#section=common_setup-008", "document.getElementById('page-info').textContent.startsWith('bytes')",
         "tree", "log-head", "log-text"),
        ("#file=" + urllib.parse.quote(record["log_file"], safe=""),
         "document.getElementById('file-text').textContent.length > 1000", "file-tree", "file-head", "file-text"),
    ]

    async def scenario(page):
        for width, height in WINDOW_SIZES[kind]:
            await page.window_width(width, height)
            for address, shown, tree, head, text in views:
                await page.open(viewer.base + "/result-detail/results" + address)
                await page.wait(shown, "the page at " + address)
                await page.wait("document.querySelectorAll('#%s .node').length" % tree, "the tree")
                s = await page.js(SHARES % tuple(json.dumps(i) for i in (tree, head, text, text, tree)))
                where = (width, height, address, s)
                floor = s["below"] / 2 if height >= 560 else height / 3
                assert s["pitch"] > 10 and s["rowsHeight"] >= floor - 0.5, where
                assert abs(s["textBottom"] - s["height"]) < 1 and not s["scrolls"] and not s["sideways"], where
                if width <= 640:
                    assert s["tree"] >= 48 and s["treeBottom"] <= s["top"] + 1, where
                    assert s["tree"] <= s["treeLines"] + 1, where
                    if s["tree"] < s["treeLines"] - 1 and s["tree"] > 49:
                        # The tree's lines cut short, but more than two: the
                        # text has about the whole rows of half the view (a
                        # row more where its scroll bar takes no room), no more.
                        assert s["rowsHeight"] < s["below"] / 2 + 2 * s["pitch"], where
                else:
                    assert s["treeRight"] <= s["left"] + 1 and abs(s["treeTop"] - s["top"]) < 1, where
                labels = await page.js(LABELS % json.dumps(tree))
                assert labels["count"] and labels["broken"] == labels["outside"] == [], (width, height, labels)
                assert not labels["sideways"], (width, height, labels)
            await page.open(viewer.base + "/result-detail/results#section=common_setup-008")
            await page.wait("document.querySelectorAll('#facts dd').length", "the facts")
            reach = await page.js(ALL_IN_REACH)
            assert reach == {"facts": True, "header": True, "tabs": True, "views": True}, (width, height)

    run_in_browser(tmp_path, scenario)


FILE_NOTE = "document.getElementById('file-text').innerText"


async def file_note(page, path):
    """What the files view says of a file, once it has opened that file."""
    return await page.wait("document.getElementById('file-title').textContent === %s && !%s.includes('Loading')"
                           " && %s" % (css_string(path), FILE_NOTE, FILE_NOTE), "the note on " + path)


async def tree_actions(page):
    """Each listed file's download link, or the note in its place."""
    return await page.js("""Object.fromEntries([...document.querySelectorAll('#file-tree a.node')].map(a =>
        [a.dataset.path, (() => { const act = a.parentElement.querySelector('.actions');
                                  const d = act.querySelector('a.download');
                                  return d ? 'download' : act.textContent; })()]))""")


def test_files_view_says_which_files_are_empty_or_not_there(tmp_path, open_viewer):
    path = tmp_path / "empty-files.zip"
    shutil.copyfile(SAMPLES[0], path)
    with zipfile.ZipFile(path, "a") as z:
        z.writestr("logs/empty.log", b"")
        z.writestr("logs/empty.json", b"")  # a kind that the page reads from its download
    viewer = open_viewer(path)

    async def scenario(page):
        await page.open(viewer.base + "/result-detail/results#files")
        await page.wait("document.querySelectorAll('#file-tree a.node').length", "the file list")
        actions = await tree_actions(page)
        assert actions["logs/empty.log"] == actions["logs/empty.json"] == "no download"
        assert actions["results.yaml"] == "download"
        for name in ("logs/empty.log", "logs/empty.json"):
            await page.click("#file-tree a.node[data-path=%s]" % css_string(name))
            assert await file_note(page, name) == "This file is empty."
            assert await page.js("document.querySelector('#file-actions a')") is None
            assert "empty" in await page.text("#file-actions")
        # A file that the run does not have, after one that it has: no
        # download link to nothing, no request that answers an error.
        await page.click('#file-tree a.node[data-path="results.yaml"]')
        await page.wait("document.getElementById('file-text').textContent.startsWith('version:')", "results.yaml")
        for name in ("nonexistent.txt", "logs/none.log", "logs"):
            await page.js("location.hash = %s" % json.dumps("#file=" + urllib.parse.quote(name, safe="")))
            note = await file_note(page, name)
            if name == "logs":
                assert note == "This is a folder."
                continue
            assert note == "This run has no file \u201c%s\u201d." % name
            assert await page.js("document.querySelector('#file-text .error') !== null")
            assert await page.text("#file-actions") == ""
            assert await page.js("document.querySelector('#file-tree .node.selected')") is None

    run_in_browser(tmp_path, scenario)


def test_live_view_lists_sockets_and_fifos_without_a_download(tmp_path, monkeypatch, open_viewer):
    home = tmp_path / "home"
    job = home / ".ombix" / "runinfo" / "job 8"
    job.mkdir(parents=True)
    monkeypatch.chdir(job)  # a socket's path is short only from inside its directory
    reporter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    reporter.bind("reporter.sock")
    reporter.listen(1)
    os.mkfifo("progress.fifo")
    (job / "empty.log").write_bytes(b"")
    (job / "grows.log").write_bytes(b"")
    log = b"2026-03-09T07:30:00: %INFO: task started\n"
    (job / "TaskLog.log").write_bytes(log)
    monkeypatch.setenv("HOME", str(home))
    try:
        viewer = open_viewer("--liveview")

        async def scenario(page):
            await page.open(viewer.base + "/result-detail/results#files")
            await page.wait("document.querySelectorAll('#file-tree a.node').length", "the file list")
            actions = await tree_actions(page)
            assert actions == {"empty.log": "no download", "grows.log": "no download",
                               "progress.fifo": "no download", "reporter.sock": "no download",
                               "TaskLog.log": "download"}
            # The special files open to a note: no error, no download, and the server still answers.
            for name in ("reporter.sock", "progress.fifo", "empty.log"):
                await page.click("#file-tree a.node[data-path=%s]" % css_string(name))
                note = await file_note(page, name)
                assert note.startswith("This file is empty, or it is not a regular file (a socket, FIFO or device")
                assert await page.js("document.querySelector('#file-actions a')") is None
            await page.click('#file-tree a.node[data-path="TaskLog.log"]')
            assert await file_note(page, "TaskLog.log") == log.decode()
            # A file that was empty when listed and has grown, and one that
            # came after the listing: read as they are now, listed again.
            (job / "grows.log").write_bytes(log)
            (job / "new.log").write_bytes(b"a new log\n")
            await page.click('#file-tree a.node[data-path="grows.log"]')
            assert await file_note(page, "grows.log") == log.decode()
            await page.js("location.hash = '#file=new.log'")
            assert await file_note(page, "new.log") == "a new log\n"
            actions = await tree_actions(page)
            assert actions["grows.log"] == actions["new.log"] == "download"
            assert await page.js("document.querySelector('#file-tree .node.selected').dataset.path") == "new.log"
            await page.js("location.hash = '#file=gone.log'")
            assert await file_note(page, "gone.log") == "This run has no file \u201cgone.log\u201d."

        run_in_browser(tmp_path, scenario)
    finally:
        reporter.close()
