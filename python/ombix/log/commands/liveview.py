"""Stand-in for the framework's live-view service.

Only what the log viewer builds on: a web application that takes
``runinfo_dir`` and ``keep_alive`` in live mode and nothing otherwise,
``check_live_middleware``, and in live mode an ``archive`` object rooted at
the run-info directory (a ``RunInfoFileHandler`` with empty results).  As
the service follows a running job's task logs with ``tail``, live mode
streams a growing file of the directory at ``FOLLOW_ROUTE`` through
``RunInfoFileHandler.tailing_file``; the streams end, and their ``tail``
children with them, when serving stops.
"""
import asyncio
import pathlib
import warnings

from aiohttp import web

FOLLOW_ROUTE = "/private/v1/live/follow/{filename:.+}"

with warnings.catch_warnings():
    # aiohttp discourages subclassing Application; this class is one by design.
    warnings.simplefilter("ignore", DeprecationWarning)

    class LiveViewSIO(web.Application):
        def __init__(self, *, runinfo_dir=None, keep_alive=False):
            super().__init__()
            self.live = runinfo_dir is not None
            if self.live:
                self.runinfo_dir = pathlib.Path(runinfo_dir)
                self.keep_alive = bool(keep_alive)
                self.archive = _live_archive(self.runinfo_dir)
                self._streams = set()
                self.router.add_get(FOLLOW_ROUTE, self.follow, name="live_follow")
                self.on_shutdown.append(self._end_streams)

        async def follow(self, request):
            """The file `filename` of the run-info directory from byte `start`
            (query, default 0) on, and what is appended to it, as a text
            stream that ends when the client leaves or serving stops."""
            try:
                start = int(request.query.get("start", 0))
            except ValueError:
                raise web.HTTPBadRequest(text="start: a byte offset is a whole number")
            response = web.StreamResponse(headers={"Content-Type": "text/plain; charset=utf-8"})
            await response.prepare(request)
            follower = self.archive.tailing_file(request.match_info["filename"], start)
            task = asyncio.current_task()
            self._streams.add(task)
            try:
                async for text in follower:
                    await response.write(text.encode("utf-8"))
            except (asyncio.CancelledError, ConnectionError):
                pass  # serving stops, or the client left
            finally:
                self._streams.discard(task)
                await follower.aclose()
            return response

        async def _end_streams(self, app):
            for task in list(self._streams):
                task.cancel()

        @web.middleware
        async def check_live_middleware(self, request, handler):
            return await handler(request)


def _live_archive(runinfo_dir):
    """The run-info directory as the archive the handlers read: its files are
    listed, shown and downloaded.  The run's tree comes from the framework's
    live reporter, which this stand-in does not run: its results are empty."""
    from .archive import RunInfoFileHandler

    archive = RunInfoFileHandler(runinfo_dir)
    archive.file = runinfo_dir
    archive.results = _NoResults()
    return archive


class _NoResults:
    """A results reader of a run whose tree is not known here."""

    def __init__(self):
        self.meta, self.scripts, self.summary, self.plugins = {}, [], {}, {}

    def get_task_names(self):
        return []

    def get_section(self, section_uuid):
        raise KeyError(section_uuid)
