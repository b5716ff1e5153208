"""Stand-in for the framework's live-view service.

Only what the log viewer builds on: a web application that takes
``runinfo_dir`` and ``keep_alive`` in live mode and nothing otherwise,
``check_live_middleware``, and in live mode an ``archive`` object rooted at
the run-info directory (a ``RunInfoFileHandler`` with empty results).
"""
import pathlib
import warnings

from aiohttp import web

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
