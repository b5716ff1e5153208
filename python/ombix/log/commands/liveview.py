"""Stand-in for the framework's live-view service.

Only what the log viewer builds on: a web application that takes
``runinfo_dir`` and ``keep_alive`` in live mode and nothing otherwise,
``check_live_middleware``, and in live mode an ``archive`` object rooted at
the run-info directory.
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
    """The run-info directory as an archive object without a results reader."""
    from .archive import FileHandler

    archive = FileHandler(runinfo_dir)
    archive.file = runinfo_dir
    archive.results = None
    return archive
