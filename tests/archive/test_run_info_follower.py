"""RunInfoFileHandler and its follower `tailing_file`, against the real `tail`
following a task log that a real TaskLogHandler writes from another process."""
import asyncio
import gc
import os
import subprocess
import sys
import textwrap
import time

import pytest

from .conftest import archive_module

RunInfoFileHandler = archive_module.RunInfoFileHandler

# Generous bounds on waits for events; they only end a test that has failed.
WAIT = 30

WRITER = textwrap.dedent("""
    import logging, sys
    from ombix.log.zarvo import TaskLogHandler
    path = sys.argv[1]
    handler = TaskLogHandler(path)
    log = logging.getLogger("follower.writer")
    log.setLevel(logging.INFO)
    log.propagate = False
    log.addHandler(handler)
    for command in sys.stdin:
        kind, _, arg = command.rstrip("\\n").partition(" ")
        if kind == "log":
            log.info(arg.replace("\\\\n", "\\n"))
            handler.flush()
        elif kind == "raw":
            with open(path, "ab") as stream:
                stream.write(bytes.fromhex(arg))
        print("done", flush=True)
""")


class Writer:
    """A process appending to a task log through TaskLogHandler (`log`) or
    as raw bytes (`raw`); each call returns once the bytes are written."""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen([sys.executable, "-c", WRITER, str(path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)

    def _send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline() == "done\n"

    def log(self, message):
        self._send("log " + message.replace("\n", "\\n"))

    def raw(self, data):
        self._send("raw " + data.hex())

    def text(self):
        """The file as text mode reads it (universal newlines)."""
        with open(self.path, encoding="utf-8") as stream:
            return stream.read()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT)
        self.proc.stdout.close()


@pytest.fixture
def writer(tmp_path):
    w = Writer(tmp_path / "TaskLog.log")
    yield w
    w.close()


def tail_children():
    """Process ids of the `tail` children of this process, zombies included."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as stream:
                stat = stream.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if comm == "tail" and ppid == os.getpid():
            found.append(int(name))
    return found


def assert_gone(pid):
    """The child has exited and its exit was collected (no zombie left)."""
    assert not os.path.exists("/proc/%d" % pid), open("/proc/%d/stat" % pid).read()


async def read_until(follower, expected, batches=None):
    """Batches until their text is `expected` (compared whole at the end)."""
    text = ""
    while len(text) < len(expected):
        batch = await asyncio.wait_for(follower.__anext__(), WAIT)
        assert batch
        if batches is not None:
            batches.append(batch)
        text += batch
    assert text == expected
    return text


def test_socket_path_and_escape(tmp_path):
    handler = RunInfoFileHandler(str(tmp_path / "missing") + "/")
    assert handler.socketpath == str(tmp_path / "missing") + os.sep + "reporter.sock"
    assert handler.dir == tmp_path / "missing"
    assert isinstance(handler, archive_module.FileHandler)
    assert archive_module.ESCAPE_STD == (("\n", "\n"),)
    for text in ["", "a\nb\n", "<é>&\r\n"]:
        assert handler._escape(text) == text


def test_follows_a_task_log_written_by_another_process(tmp_path, writer):
    writer.log("first record\nwith a second line")
    handler = RunInfoFileHandler(tmp_path)

    async def main():
        follower = handler.tailing_file("TaskLog.log")
        assert tail_children() == []  # calling it starts nothing
        assert follower.__aiter__() is follower
        seen = await read_until(follower, writer.text())
        [pid] = tail_children()
        with open("/proc/%d/cmdline" % pid, "rb") as stream:
            assert stream.read().split(b"\0")[:-1] == [b"tail", b"-c", b"+0", b"-f", os.fsencode(writer.path)]

        writer.log("an appended record, ünïcödé")
        seen += await read_until(follower, writer.text()[len(seen):])
        writer.raw(b"a partial line")
        seen += await read_until(follower, writer.text()[len(seen):])
        # one character split between two writes, and a lone carriage return
        # completed by its line feed later
        writer.raw(" €".encode()[:3])
        writer.raw(" €".encode()[3:] + b" end\r")
        writer.raw(b"\n")
        seen += await read_until(follower, writer.text()[len(seen):])
        assert seen == writer.text() and seen.endswith("line € end\n")
        writer.log("sent")
        batch = await asyncio.wait_for(follower.asend("a value sent in is ignored"), WAIT)
        assert batch == writer.text()[len(seen):]
        await follower.aclose()
        assert_gone(pid)
        with pytest.raises(StopAsyncIteration):
            await follower.__anext__()

    asyncio.run(main())


def test_start_position_and_names_tail_must_not_misread(tmp_path, monkeypatch):
    # blanks, shell characters and a leading "-" reach tail as a file name
    monkeypatch.chdir(tmp_path)
    rundir = tmp_path / "-run"
    rundir.mkdir()
    for name in ["a b;$(touch x)'.log", "-n1.log"]:
        (rundir / name).write_bytes(b"0123456789\nsecond\n")
        for runinfo, start, expected in [("-run", 0, "0123456789\nsecond\n"), (str(rundir), 5, "456789\nsecond\n")]:
            async def main():
                follower = RunInfoFileHandler(runinfo).tailing_file(name, start)
                assert await read_until(follower, expected) == expected
                await follower.aclose()
            asyncio.run(main())
    assert not (tmp_path / "x").exists()
    assert tail_children() == []


def test_names_outside_the_directory_start_no_child(tmp_path, monkeypatch):
    rundir = tmp_path / "run"
    rundir.mkdir()
    (tmp_path / "outside.log").write_text("secret\n")
    (rundir / "link.log").symlink_to(tmp_path / "outside.log")
    started = []
    real_popen = subprocess.Popen
    monkeypatch.setattr(subprocess, "Popen", lambda *a, **k: started.append(a) or real_popen(*a, **k))
    handler = RunInfoFileHandler(rundir)

    async def main(name):
        return [batch async for batch in handler.tailing_file(name)]

    for name in ["../outside.log", str(tmp_path / "outside.log"), "link.log", ".", "sub/../../outside.log"]:
        assert asyncio.run(main(name)) == [], name
    assert started == []
    with pytest.raises(TypeError):
        asyncio.run(main(5))
    assert started == []


def test_a_log_growing_faster_than_a_kilobyte_per_batch_keeps_up(tmp_path):
    line = "".join(chr(0x41 + i % 26) for i in range(99)) + "\n"
    long_line = "é" * 100_000 + "\n"
    content = line * 3000 + long_line + line * 10
    (tmp_path / "big.log").write_text(content, encoding="utf-8")

    async def main():
        follower = RunInfoFileHandler(tmp_path).tailing_file("big.log")
        batches = []
        await read_until(follower, content, batches)
        await follower.aclose()
        return batches

    batches = asyncio.run(main())
    # a kilobyte per batch would take some 500 batches
    assert len(batches) < 60


def follow_then(tmp_path, ending, capsys):
    """Start following a task log, take its first batch, end the follower
    by `ending`; returns the child's pid and what the follower printed."""
    (tmp_path / "TaskLog.log").write_text("first\n")
    handler = RunInfoFileHandler(tmp_path)
    pid = []

    async def main():
        follower = handler.tailing_file("TaskLog.log")
        assert await asyncio.wait_for(follower.__anext__(), WAIT) == "first\n"
        pid.extend(tail_children())
        await ending(follower, tmp_path / "TaskLog.log")

    asyncio.run(main())
    gc.collect()
    assert len(pid) == 1
    return pid[0], capsys.readouterr().out


async def end_by_aclose(follower, path):
    await follower.aclose()
    with pytest.raises(StopAsyncIteration):
        await follower.__anext__()


async def end_by_athrow_ordinary(follower, path):
    with pytest.raises(StopAsyncIteration):
        await follower.athrow(ValueError("thrown in"))
    with pytest.raises(StopAsyncIteration):
        await follower.__anext__()


async def end_by_athrow_interrupt(follower, path):
    with pytest.raises(KeyboardInterrupt):
        await follower.athrow(KeyboardInterrupt())


async def end_by_cancelling_its_task(follower, path):
    task = asyncio.ensure_future(follower.__anext__())
    await asyncio.sleep(0.05)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


async def end_by_timeout_on_an_idle_file(follower, path):
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(follower.__anext__(), 0.6)


async def end_by_dropping_it(follower, path):
    del follower


async def end_by_breaking_out_of_async_for(follower, path):
    with open(path, "a") as stream:
        stream.write("second\n")
    async for _ in follower:
        break


async def end_by_child_exiting(follower, path):
    [pid] = tail_children()
    os.kill(pid, 15)
    assert [b async for b in follower] == []


@pytest.mark.parametrize("ending, printed", [
    (end_by_aclose, ""),
    (end_by_athrow_ordinary, "thrown in\n"),
    (end_by_athrow_interrupt, ""),
    (end_by_cancelling_its_task, ""),
    (end_by_timeout_on_an_idle_file, ""),
    (end_by_dropping_it, ""),
    (end_by_breaking_out_of_async_for, ""),
    (end_by_child_exiting, ""),
])
def test_the_child_is_gone_on_every_way_out(tmp_path, capsys, ending, printed):
    pid, out = follow_then(tmp_path, ending, capsys)
    assert_gone(pid)
    assert out == printed
    assert tail_children() == []


def test_a_second_concurrent_anext_is_refused_and_the_first_still_delivers(tmp_path):
    path = tmp_path / "TaskLog.log"
    path.write_text("first\n")

    async def main():
        follower = RunInfoFileHandler(tmp_path).tailing_file("TaskLog.log")
        assert await asyncio.wait_for(follower.__anext__(), WAIT) == "first\n"
        [pid] = tail_children()
        waiting = asyncio.ensure_future(follower.__anext__())
        await asyncio.sleep(0)  # the task takes its first step and waits on the idle file
        assert not waiting.done()
        with pytest.raises(RuntimeError, match="^anext\\(\\): asynchronous generator is already running$"):
            await asyncio.wait_for(follower.__anext__(), WAIT)
        with pytest.raises(RuntimeError, match="^aclose\\(\\): asynchronous generator is already running$"):
            await asyncio.wait_for(follower.aclose(), WAIT)
        with open(path, "a") as stream:
            stream.write("second\n")
        assert await asyncio.wait_for(waiting, WAIT) == "second\n"
        await follower.aclose()
        return pid

    pid = asyncio.run(main())
    gc.collect()
    assert_gone(pid)
    assert tail_children() == []


def test_bytes_that_are_not_utf8_arrive_replaced_and_following_goes_on(tmp_path, writer, capsys):
    writer.log("good")
    handler = RunInfoFileHandler(tmp_path)

    def expected():
        with open(writer.path, encoding="utf-8", errors="replace") as stream:
            return stream.read()

    async def main():
        follower = handler.tailing_file("TaskLog.log")
        seen = await read_until(follower, expected())
        [pid] = tail_children()
        # a stray byte, a cut character followed by plain text, and good
        # characters split between two writes around bad bytes; a write that
        # ends inside a character is given time to be read on its own
        chunks = [b"bad \xff device output\n", b"cut \xe2\x82", b"x\n", b"\xc3", b"\xa9 \xfe\xe2", b"\x82\xac\r\n"]
        for chunk in chunks:
            writer.raw(chunk)
            if chunk.endswith(b"\n"):
                seen += await read_until(follower, expected()[len(seen):])
            else:
                await asyncio.sleep(0.6)
        writer.log("later records still arrive: é€")
        seen += await read_until(follower, expected()[len(seen):])
        assert seen == expected()
        assert "bad \ufffd device output\ncut \ufffdx\né \ufffd€\n" in seen
        assert tail_children() == [pid]
        await follower.aclose()
        return pid

    assert_gone(asyncio.run(main()))
    assert capsys.readouterr().out == ""


def test_a_file_rewritten_a_thousand_times_is_still_followed(tmp_path):
    # tail reports every truncation it sees on its error output; those
    # reports (over 64 KiB here, with a long name) must never stall it.
    name = "status-" + "s" * 200 + ".log"
    path = tmp_path / name
    path.write_text("x" * 2000 + "\n")
    handler = RunInfoFileHandler(tmp_path)

    def rewrite():
        for length in range(1000, 0, -1):
            with open(path, "w") as stream:  # truncated, then written shorter than before
                stream.write("r" * length + "\n")
            time.sleep(0.002)
        time.sleep(0.5)  # tail has seen the last truncation before the line is appended
        with open(path, "a") as stream:
            stream.write("appended after the rewrites\n")

    async def main():
        follower = handler.tailing_file(name)
        text = await asyncio.wait_for(follower.__anext__(), WAIT)
        rewriting = asyncio.ensure_future(asyncio.to_thread(rewrite))
        while "appended after the rewrites\n" not in text:
            text += await asyncio.wait_for(follower.__anext__(), WAIT)
        await rewriting
        await follower.aclose()

    asyncio.run(main())
    assert tail_children() == []


def test_a_file_tail_cannot_open_ends_the_follower(tmp_path, capsys):
    async def main():
        return [b async for b in RunInfoFileHandler(tmp_path).tailing_file("missing.log")]

    assert asyncio.run(main()) == []
    assert tail_children() == []
    assert capsys.readouterr().out == ""


def test_a_missing_tail_program_reaches_the_consumer(tmp_path, monkeypatch):
    (tmp_path / "TaskLog.log").write_text("x\n")
    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))

    async def main():
        follower = RunInfoFileHandler(tmp_path).tailing_file("TaskLog.log")
        with pytest.raises(FileNotFoundError):
            await follower.__anext__()
        with pytest.raises(StopAsyncIteration):
            await follower.__anext__()

    asyncio.run(main())
