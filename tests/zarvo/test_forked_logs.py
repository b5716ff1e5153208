import glob
import logging
import multiprocessing
import multiprocessing.util
import os
import time

import pytest

fork = multiprocessing.get_context("fork")


def read(path):
    with open(path) as f:
        return f.read()


def messages(path):
    return [line.split(": ", 5)[5] for line in read(path).splitlines()]


@pytest.fixture
def task_log(zarvo, logger, tmp_path):
    """A task-log handler on tmp/run.log that also receives the module's fork messages."""
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    logger.addHandler(handler)
    module_logger = logging.getLogger("ombix.log.zarvo")
    old_level = module_logger.level
    module_logger.setLevel(logging.INFO)
    module_logger.addHandler(handler)
    yield handler
    module_logger.removeHandler(handler)
    module_logger.setLevel(old_level)
    handler.disableForked()


def child_logs(name, count=2, pause=0.0):
    log = logging.getLogger(name)
    for i in range(count):
        log.info(f"child {os.getpid()} line {i}")
        if pause:
            time.sleep(pause)


def start(target, *args):
    p = fork.Process(target=target, args=args)
    p.start()
    return p


def test_registration(zarvo, task_log, caplog):
    caplog.set_level(logging.DEBUG, logger="ombix.log.zarvo")
    assert not task_log.forkRegistered
    task_log.disableForked()
    task_log.enableForked(True)
    task_log.enableForked()
    assert task_log.forkRegistered and task_log._consolidate_forked_logs is False
    assert sum(obj is task_log for obj in multiprocessing.util._afterfork_registry.values()) == 1
    task_log.disableForked()
    assert not task_log.forkRegistered
    assert [r.getMessage() for r in caplog.records] == [
        "Forked tasklog generation was not enabled.", "Enabled forked tasklog generation",
        "Forked tasklog generation is already enabled", "Disabled forked tasklog generation"]


def test_next_fork_logfile_sets_and_restores_the_pending_state(zarvo, task_log):
    task_log._consolidate_forked_logs = True
    with task_log.next_fork_logfile("a.log", consolidate=False) as entered:
        assert entered is None and task_log.forkRegistered
        assert (task_log._on_fork_logfile, task_log._consolidate_forked_logs) == ("a.log", True)
        task_log.enableForked()
        with task_log.next_fork_logfile("b.log", consolidate=7):
            assert (task_log._on_fork_logfile, task_log._consolidate_forked_logs) == ("b.log", 7)
        assert (task_log._on_fork_logfile, task_log._consolidate_forked_logs) == (None, False)
        assert task_log.forkRegistered
    assert not task_log.forkRegistered and task_log._consolidate_forked_logs is True


def test_a_failing_block_restores_the_pending_state_too(zarvo, task_log):
    with pytest.raises(RuntimeError, match="boom"):
        with task_log.consolidate_next_forked_logfile():
            assert task_log._consolidate_forked_logs is True and task_log.forkRegistered
            raise RuntimeError("boom")
    assert (task_log._on_fork_logfile, task_log._consolidate_forked_logs) == (None, False)
    assert not task_log.forkRegistered


def test_the_parents_own_file_is_refused_as_pending_name(zarvo, task_log, tmp_path):
    for name in (task_log.logfile, "run.log", str(tmp_path / "x" / ".." / "run.log")):
        with pytest.raises(ValueError):
            with task_log.next_fork_logfile(name, consolidate=True):
                pass
        assert not task_log.forkRegistered and task_log._on_fork_logfile is None


def test_a_child_of_a_null_device_handler_keeps_the_null_device(zarvo, logger, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    handler = zarvo.TaskLogHandler(None)
    logger.addHandler(handler)
    with handler.consolidate_next_forked_logfile():
        p = start(child_logs, logger.name)
        p.join()
    assert p.exitcode == 0 and os.listdir(tmp_path) == []


def test_a_child_without_consolidation_writes_its_own_file(zarvo, logger, task_log, tmp_path):
    logger.info("parent")
    with task_log.next_fork_logfile(None):
        p = start(child_logs, logger.name)
        p.join()
    assert p.exitcode == 0
    child_file = f"{task_log.logfile}:pid-{p.pid}"
    assert messages(task_log.logfile) == ["parent", f"Forked process {p.pid} started, log: {child_file}"]
    assert messages(child_file) == [f"child {p.pid} line 0", f"child {p.pid} line 1"]


def test_a_relative_pending_name_is_joined_to_the_log_directory(zarvo, logger, task_log, tmp_path, monkeypatch):
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")
    with task_log.next_fork_logfile("child.log"):
        p = start(child_logs, logger.name, 1)
        p.join()
    assert messages(tmp_path / "child.log") == [f"child {p.pid} line 0"]
    assert os.listdir(tmp_path / "elsewhere") == []


def test_a_consolidating_child_merges_its_file_between_markers(zarvo, logger, task_log, tmp_path):
    logger.info("parent")
    with task_log.consolidate_next_forked_logfile():
        p = start(child_logs, logger.name)
        p.join()
    assert p.exitcode == 0
    child_file = f"{task_log.logfile}:pid-{p.pid}"
    assert messages(task_log.logfile) == [
        "parent", f">>>> Begin child log {child_file}", f"child {p.pid} line 0", f"child {p.pid} line 1",
        f"<<<< End child log {child_file}"]
    assert not os.path.exists(child_file)
    logger.info("after")
    assert messages(task_log.logfile)[-1] == "after"


def test_consolidating_children_sharing_one_name_lose_no_lines(zarvo, logger, task_log, tmp_path):
    with task_log.next_fork_logfile("shared.log", consolidate=True):
        children = [start(child_logs, logger.name, 5, 0.01) for _ in range(3)]
        for p in children:
            p.join()
    assert [p.exitcode for p in children] == [0, 0, 0]
    lines = messages(task_log.logfile)
    for p in children:
        own = [line for line in lines if line.startswith(f"child {p.pid} ")]
        assert own == [f"child {p.pid} line {i}" for i in range(5)]
    assert sum(line.startswith(">>>> Begin child log") for line in lines) == 3
    assert sum(line.startswith("<<<< End child log") for line in lines) == 3
    assert glob.glob(str(tmp_path / "shared.log*")) == []


def child_switches(name, second):
    log = logging.getLogger(name)
    log.info("in first")
    handler = next(h for h in log.handlers if hasattr(h, "changeFile"))
    handler.changeFile(second)
    log.info("in second")


def test_a_consolidating_child_merges_only_its_last_file(zarvo, logger, task_log, tmp_path):
    second = str(tmp_path / "second.log")
    with task_log.consolidate_next_forked_logfile():
        p = start(child_switches, logger.name, second)
        p.join()
    first = f"{task_log.logfile}:pid-{p.pid}"
    assert messages(task_log.logfile) == ["in second", f"<<<< End child log {second}"]
    assert messages(first) == [f">>>> Begin child log {first}", "in first"]
    assert not os.path.exists(second)


def lock_is_free(handler):
    import threading
    got = []

    def probe():
        if handler.lock.acquire(timeout=2):
            got.append(True)
            handler.lock.release()
    t = threading.Thread(target=probe)
    t.start()
    t.join()
    return bool(got)


def test_a_failing_finalizer_gives_the_lock_and_the_claim_back(zarvo, logger, tmp_path):
    # Run in this process: the child's file is gone, so the merge fails.
    parent = tmp_path / "run.log"
    parent.write_text("parent\n")
    child = tmp_path / "child.log"
    handler = zarvo.TaskLogHandler(str(child))
    logger.addHandler(handler)
    logger.info("child line")
    handler._fork_claim_fd = os.open(str(child), os.O_RDONLY)
    os.remove(child)
    with pytest.raises(FileNotFoundError):
        handler.forked_finalizer(str(parent))
    assert handler.stream is None and handler._fork_claim_fd is None
    assert lock_is_free(handler)
    assert read(parent) == "parent\n"


def join_or_kill(processes, timeout=60):
    """Join every process within `timeout` seconds in all; the ones still
    running then are killed and reported as hung."""
    deadline = time.monotonic() + timeout
    hung = []
    for p in processes:
        p.join(max(0.0, deadline - time.monotonic()))
        if p.exitcode is None:
            hung.append(p.pid)
            p.kill()
            p.join()
    return hung


class StuckRaw(__import__("io").RawIOBase):
    """A file whose writes wait until `go` is set: a thread writing through
    it holds the buffer's lock, as a thread inside write(2) does."""

    def __init__(self, fd, entered, go):
        self._fd, self.entered, self.go = fd, entered, go

    def writable(self):
        return True

    def fileno(self):
        return self._fd

    def write(self, data):
        self.entered.set()
        self.go.wait(60)
        return os.write(self._fd, data)


@pytest.mark.parametrize("consolidate", [False, True])
def test_a_child_forked_while_another_thread_writes_neither_hangs_nor_repeats(zarvo, logger, task_log, consolidate):
    import io
    import threading
    entered, go = threading.Event(), threading.Event()
    raw = StuckRaw(os.open(task_log.logfile, os.O_WRONLY | os.O_APPEND), entered, go)
    task_log.stream.close()
    task_log.stream = io.TextIOWrapper(io.BufferedWriter(raw))
    task_log.stream.write("pending in the parent\n")  # in the buffer, not yet written
    writer = threading.Thread(target=logger.info, args=("from a thread",))
    writer.start()
    try:
        assert entered.wait(30)
        with task_log.next_fork_logfile(None, consolidate=consolidate):
            p = start(child_logs, logger.name, 1)
            hung = join_or_kill([p])
    finally:
        go.set()
        writer.join()
    assert hung == [] and p.exitcode == 0
    task_log.flush()
    lines = read(task_log.logfile).splitlines()
    assert lines.count("pending in the parent") == 1
    assert sum(line.endswith(": from a thread") for line in lines) == 1
    child_file = f"{task_log.logfile}:pid-{p.pid}"
    child_lines = read(task_log.logfile if consolidate else child_file).splitlines()
    assert sum(line.endswith(f": child {p.pid} line 0") for line in child_lines) == 1


def test_a_merge_waits_for_the_lock_on_the_parents_file(zarvo, logger, tmp_path):
    import fcntl
    import threading
    parent, child = tmp_path / "run.log", tmp_path / "child.log"
    handler = zarvo.TaskLogHandler(str(child))
    logger.addHandler(handler)
    logger.info("child line")
    handler.stream.write("no line end")
    started = threading.Event()

    def merge():
        started.set()
        handler.forked_finalizer(str(parent))
    with open(parent, "a") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        held.write("first while locked\n")
        held.flush()
        merger = threading.Thread(target=merge)
        merger.start()
        assert started.wait(30)
        time.sleep(0.2)  # room for a merge that would not wait
        held.write("second while locked\n")
        held.flush()
        fcntl.flock(held, fcntl.LOCK_UN)
    merger.join(30)
    lines = read(parent).splitlines()
    assert lines[:2] == ["first while locked", "second while locked"]
    assert lines[2].endswith(": child line") and lines[3:] == ["no line end"]
    assert read(parent).endswith("no line end\n") and not child.exists()


@pytest.mark.parametrize("target", [os.devnull, "/dev/zero"])
def test_a_child_log_that_is_not_a_regular_file_is_neither_merged_nor_removed(
        bounded_file_size, zarvo, logger, task_log, tmp_path, target):
    link = tmp_path / "device-link"
    os.symlink(target, link)
    logger.info("parent")
    with task_log.consolidate_next_forked_logfile():
        p = start(child_switches, logger.name, str(link))
        hung = join_or_kill([p])
    assert hung == [] and p.exitcode == 0
    assert os.path.islink(link) and os.readlink(link) == target
    first = f"{task_log.logfile}:pid-{p.pid}"
    assert messages(task_log.logfile) == ["parent"]
    assert messages(first) == [f">>>> Begin child log {first}", "in first"]
