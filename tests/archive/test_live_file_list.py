"""The file list of a live run-info directory, served by a real
LogViewerServer on a loopback port while the job's files come and go."""
import asyncio
import os
import shutil
import threading

import aiohttp
from aiohttp import web

FILELIST = "/private/v1/standalone/filelist"


def churn(rundir, stop):
    """Files, directories and links made and removed as fast as can be, as
    a running job's forked children and temporary files come and go."""
    i = 0
    while not stop.is_set():
        i += 1
        log = rundir / ("TaskLog.child-%d" % (i % 7))
        log.write_text("child line\n" * (i % 50))
        sub = rundir / ("child-%d" % (i % 5))
        sub.mkdir(exist_ok=True)
        (sub / "part.log").write_text("part\n")
        link = rundir / ("link-%d.log" % (i % 3))
        if not os.path.lexists(link):
            os.symlink(log, link)
        log.unlink()  # the link dangles until the log is made again
        shutil.rmtree(sub, ignore_errors=True)
        if i % 2:
            os.unlink(link)


def test_the_live_file_list_never_fails_while_files_come_and_go(tmp_path):
    from ombix.log.commands.server import LogViewerServer

    rundir = tmp_path / "runinfo"
    (rundir / "plugins").mkdir(parents=True)
    (rundir / "TaskLog.log").write_text("task line\n")
    (rundir / "reporter.sock").write_bytes(b"")
    (rundir / "plugins" / "plugin.log").write_text("plugin line\n")
    os.symlink(rundir / "removed-long-ago.log", rundir / "dangling.log")
    viewer = LogViewerServer(runinfo_dir=str(rundir), keep_alive=False)

    async def main():
        runner = web.AppRunner(viewer)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        port = runner.addresses[0][1]
        stop = threading.Event()
        churning = threading.Thread(target=churn, args=(rundir, stop))
        churning.start()
        answers = []
        try:
            async with aiohttp.ClientSession() as session:
                for _ in range(400):
                    async with session.get("http://127.0.0.1:%d%s" % (port, FILELIST)) as reply:
                        answers.append((reply.status, await reply.json()))
        finally:
            stop.set()
            churning.join()
            await runner.cleanup()
        return answers

    answers = asyncio.run(main())
    assert [status for status, _ in answers] == [200] * len(answers)
    for _, body in answers:
        entries = body["results"]
        paths = [e["item_path"] for e in entries]
        # the files that stay are always there; the dangling link never is
        assert {"TaskLog.log", "reporter.sock", "plugins", "plugins/plugin.log"} <= set(paths)
        assert "dangling.log" not in paths
        for e in entries:
            assert isinstance(e["file_size"], int) and isinstance(e["is_dir"], bool)
