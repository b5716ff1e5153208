import fcntl
import io
import logging
import os
import threading

import pytest


def read(path):
    with open(path) as f:
        return f.read()


def messages(path):
    """The message field of every task-log line of a file."""
    return [line.split(": ", 5)[5] for line in read(path).splitlines()]


@pytest.fixture
def handler_for(zarvo, logger):
    def make(*args, **kw):
        handler = zarvo.TaskLogHandler(*args, **kw)
        logger.addHandler(handler)
        return handler
    return make


@pytest.mark.parametrize("name", [None, ""])
def test_null_device(zarvo, name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handler = zarvo.TaskLogHandler(name)
    try:
        assert (handler.logfile, handler.logdir, handler.history) == ("", str(tmp_path), [""])
        assert handler.stream.name == os.devnull and handler.name == "TaskLog-"
        assert type(handler.formatter) is zarvo.TaskLogFormatter and handler.coloured is False
        assert (handler.mode, handler.encoding, handler.forked_log_pattern) == ("a", None, "{parent}:pid-{pid}")
        assert handler._on_fork_logfile is None and handler._consolidate_forked_logs is False
        assert logging.getHandlerByName("TaskLog-") is handler if hasattr(logging, "getHandlerByName") else True
    finally:
        handler.close()


def test_names_and_directories(zarvo, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "logs").mkdir()
    bare = zarvo.TaskLogHandler("run.log")
    assert (bare.logfile, bare.logdir, bare.history, bare.name) == (
        str(tmp_path / "run.log"), "", [str(tmp_path / "run.log")], f"TaskLog-{tmp_path / 'run.log'}")
    bare.changeFile("next.log")
    assert (bare.logfile, bare.history[-1], bare.name) == ("next.log", "next.log", "TaskLog-next.log")
    assert os.path.exists(tmp_path / "next.log")
    bare.close()

    rel = zarvo.TaskLogHandler("logs/run.log")
    assert rel.logdir == "logs"
    rel.changeFile("b.log")
    assert rel.logfile == os.path.join("logs", "b.log") and os.path.exists(tmp_path / "logs" / "b.log")
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "sub").mkdir()
    rel.changeFile(str(tmp_path / "b" / ".." / "b" / "y.log"))
    assert (rel.logfile, rel.logdir) == (str(tmp_path / "b" / "y.log"), str(tmp_path / "b" / ".." / "b"))
    rel.changeFile("sub/z.log")
    assert rel.logfile == os.path.join(str(tmp_path / "b" / ".." / "b"), "sub/z.log")
    rel.changeFile(None)
    assert (rel.logfile, rel.name, rel.history[-1]) == ("", "TaskLog-", None)
    assert rel.stream.name == os.devnull and rel.logdir == str(tmp_path / "b" / ".." / "b")
    rel.close()


def test_a_name_under_home_gives_an_expanded_directory(zarvo, tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    monkeypatch.setenv("HOME", str(home))
    handler = zarvo.TaskLogHandler("~/run.log")
    try:
        assert (handler.logfile, handler.logdir) == (str(home / "run.log"), str(home))
        handler.changeFile("b.log")
        assert handler.logfile == str(home / "b.log") and os.path.exists(home / "b.log")
    finally:
        handler.close()


@pytest.mark.parametrize("mode, expected", [("a", ["one", "two", "three"]), ("w", ["three"])])
def test_switching_back_appends_or_truncates(zarvo, logger, handler_for, tmp_path, mode, expected):
    first, second = tmp_path / "1.log", tmp_path / "2.log"
    handler = handler_for(str(first), mode=mode)
    logger.info("one")
    handler.changeFile(str(second))
    logger.info("other")
    handler.changeFile(str(first))
    logger.info("two" if mode == "a" else "gone")
    handler.changeFile(str(first))
    logger.info("three")
    assert messages(first)[-len(expected):] == expected and len(messages(first)) == len(expected)
    assert messages(second) == ["other"]


def test_a_failed_switch_keeps_logging_to_the_previous_file(zarvo, logger, handler_for, tmp_path):
    log = tmp_path / "run.log"
    handler = handler_for(str(log))
    before = (handler.logfile, handler.logdir, list(handler.history), handler.name)
    with pytest.raises(FileNotFoundError):
        handler.changeFile(str(tmp_path / "missing" / "x.log"))
    with pytest.raises((IsADirectoryError, PermissionError)):
        handler.changeFile(str(tmp_path))
    assert (handler.logfile, handler.logdir, handler.history, handler.name) == before
    logger.info("still here")
    assert messages(log) == ["still here"]


def test_concatenation(zarvo, logger, handler_for, tmp_path, monkeypatch):
    log, other = tmp_path / "run.log", tmp_path / "other.log"
    handler = handler_for(str(log))
    logger.info("before")
    other.write_bytes(b"dos\r\nmac\rend\n")
    handler.concatenateLog(str(other))
    assert read(log).endswith("before\ndos\nmac\nend\n") and not other.exists()
    other.write_text("kept\n")
    monkeypatch.chdir(tmp_path)
    handler.concatenateLog("other.log", delete=False)
    assert read(log).endswith("end\nkept\n") and other.exists()
    size = os.path.getsize(log)
    with pytest.raises(FileNotFoundError):
        handler.concatenateLog(str(tmp_path / "nothing.log"))
    assert os.path.getsize(log) == size


def test_the_handlers_own_file_is_refused(zarvo, logger, handler_for, tmp_path, monkeypatch):
    log = tmp_path / "run.log"
    handler = handler_for(str(log))
    logger.info("precious")
    os.symlink(log, tmp_path / "alias.log")
    monkeypatch.chdir(tmp_path)
    for name in (str(log), "run.log", "alias.log"):
        with pytest.raises(ValueError):
            handler.concatenateLog(name)
    assert messages(log) == ["precious"]
    handler.changeFile(None)
    with pytest.raises(ValueError):
        handler.concatenateLog(os.devnull, delete=False)


def test_close_twice_and_reopen(zarvo, logger, handler_for, tmp_path):
    log = tmp_path / "run.log"
    handler = handler_for(str(log))
    handler.close()
    handler.close()
    assert handler.stream is None
    handler.changeFile(str(log))
    logger.info("again")
    assert messages(log) == ["again"]


def test_coloured_switch_and_encoding(zarvo, logger, handler_for, tmp_path):
    handler = handler_for(str(tmp_path / "c.log"), encoding="latin-1", coloured=1)
    assert handler.coloured == 1 and type(handler.formatter) is zarvo.ColouredTaskLogFormatter
    first = handler.formatter
    handler.coloured = True
    assert handler.formatter is not first and type(handler.formatter) is zarvo.ColouredTaskLogFormatter
    logger.error("é")
    assert (tmp_path / "c.log").read_bytes().endswith(b"\x1b[31m\xe9\x1b[0m\x1b[39m\n")
    with pytest.raises(FileNotFoundError):
        zarvo.TaskLogHandler(str(tmp_path / "no" / "x.log"))
    assert zarvo.TaskLogHandler.changeFile.__doc__ == "log file must be full path or relative to previous logdir"


def not_regular_files(tmp_path):
    """A FIFO, a device node (a copy of the null device where this user may
    make one, else a link to it) and a link to the zero device."""
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    device = tmp_path / "null-device"
    try:
        os.mknod(device, 0o666 | __import__("stat").S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        os.symlink(os.devnull, device)
    zero = tmp_path / "zero-link"
    os.symlink("/dev/zero", zero)
    return [fifo, device, zero]


@pytest.mark.parametrize("delete", [True, False])
def test_concatenation_refuses_what_is_not_a_regular_file(bounded_file_size, zarvo, logger, handler_for, tmp_path, delete):
    log = tmp_path / "run.log"
    handler = handler_for(str(log))
    logger.info("before")
    for path in not_regular_files(tmp_path):
        with pytest.raises(ValueError, match="not a regular file"):
            handler.concatenateLog(str(path), delete=delete)
        assert os.path.lexists(path)
    logger.info("after")
    assert messages(log) == ["before", "after"]


def test_concatenation_keeps_a_swapped_name_in_place(zarvo, logger, handler_for, tmp_path, monkeypatch):
    # The file read is the one removed: a name that meanwhile names something
    # else is refused and left alone.
    log, other = tmp_path / "run.log", tmp_path / "other.log"
    handler = handler_for(str(log))
    other.write_text("copied\n")
    real_copy = zarvo.shutil.copyfileobj

    def copy_then_swap(fsrc, fdst):
        real_copy(fsrc, fdst)
        os.remove(other)
        os.symlink(os.devnull, other)
    monkeypatch.setattr(zarvo.shutil, "copyfileobj", copy_then_swap)
    with pytest.raises(ValueError, match="not removed"):
        handler.concatenateLog(str(other))
    assert os.path.islink(other) and read(log) == "copied\n"


def test_concatenation_waits_for_a_merging_child_and_appends_whole_lines(zarvo, logger, handler_for, tmp_path):
    # A consolidating child holds this lock on the parent's file while it
    # merges: the copied text must land wholly after the child's lines.
    log, other = tmp_path / "run.log", tmp_path / "other.log"
    handler = handler_for(str(log))
    logger.info("before")
    long_line = "x" * 100_000  # more than the stream's buffer holds
    other.write_text(f"{long_line}\nlast without a line end")
    started, done = threading.Event(), threading.Event()

    def concatenate():
        started.set()
        handler.concatenateLog(str(other))
        done.set()
    with open(log, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        worker = threading.Thread(target=concatenate)
        worker.start()
        assert started.wait(30)
        assert not done.wait(0.3)
        held.write("merged while locked\n")
        held.flush()
        fcntl.flock(held, fcntl.LOCK_UN)
    worker.join(30)
    assert done.is_set() and not other.exists()
    logger.info("after")
    lines = read(log).splitlines()
    assert lines[1:4] == ["merged while locked", long_line, "last without a line end"]
    assert lines[0].endswith(": before") and lines[4].endswith(": after") and len(lines) == 5


def test_concatenation_onto_the_null_device(zarvo, logger, handler_for, tmp_path):
    other = tmp_path / "other.log"
    other.write_text("gone\n")
    handler_for(None).concatenateLog(str(other))
    assert not other.exists()
