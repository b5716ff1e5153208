"""Records built and written without the interpreter's logging code match,
field by field and byte by byte, what the interpreter's own code gives on
the same inputs."""
import collections.abc
import gc
import io
import logging
import os
import sys
import threading
import warnings

import pytest

TIMED = ("created", "msecs", "relativeCreated", "seqnum")
LONG = "long line " * 20000


@pytest.fixture
def interpreter_path(monkeypatch):
    """Within the block, records take the interpreter's LogRecord.__init__:
    a patched (but equivalent) getLevelName is not the stock one."""
    stock = logging.getLevelName

    class Path:
        def __enter__(self):
            monkeypatch.setattr(logging, "getLevelName", lambda level: stock(level))

        def __exit__(self, *exc):
            monkeypatch.setattr(logging, "getLevelName", stock)
    return Path()


def fields(record):
    return [(k, v) for k, v in vars(record).items() if k not in TIMED]


def check_times(record):
    ct = record.created
    if isinstance(logging._startTime, int):
        # 3.13 and later: from the time in nanoseconds, of which `created`
        # keeps a rounded float
        assert record.msecs == pytest.approx(int((ct - int(ct)) * 1000), abs=1)
        assert record.relativeCreated == pytest.approx((ct * 1e9 - logging._startTime) / 1e6, abs=1e-3)
        return
    assert record.msecs == int((ct - int(ct)) * 1000) + 0.0
    assert record.relativeCreated == (ct - logging._startTime) * 1000


ARGS = [((), "plain"), (({"a": 1},), "%(a)s"), (({},), "empty mapping %s"), ((1,), "one %d"), ((1, "é"), "%s %s")]
CASES = [
    # name, level, pathname, message
    ("ombix.log.zarvo", logging.INFO, "/src/pkg/module.py", "one line"),
    ("__main__", logging.ERROR, "script", "caf\u00e9 \u2603 \U0001f600"),
    ("straße.x", 5, ".bashrc", "dos\r\nline\rends\n"),
    ("", logging.DEBUG, "a.b.c", ""),
    (None, None, "", LONG),
    ("ombix.log.tcl.proc.step", 35, "/x/..y", "\u2028sep"),
    ("root", logging.CRITICAL, b"/bytes/path.py", "bytes path"),
    ("root", logging.WARNING, None, "no path"),
    ("root", "WARNING", 17, "level by name, path a number"),
]


@pytest.mark.parametrize("name, level, pathname, message", CASES)
@pytest.mark.parametrize("args, template", ARGS)
@pytest.mark.parametrize("threads", [1, 2])
def test_records_match_the_interpreters_field_by_field(zarvo, interpreter_path, name, level, pathname, message, args,
                                                        template, threads):
    msg = template if args else message
    try:
        exc_info = None if level != logging.ERROR else (ValueError, ValueError("x"), None)
    except Exception:
        exc_info = None
    call = (name, level, pathname, 42, msg, args, exc_info, "func", "stack")
    release = threading.Event()
    others = [threading.Thread(target=release.wait) for _ in range(threads - 1)]
    for t in others:
        t.start()
    try:
        fast = zarvo.ZarvoLogRecord(*call)
        with interpreter_path:
            slow = zarvo.ZarvoLogRecord(*call)
    finally:
        release.set()
        for t in others:
            t.join()
    assert fields(fast) == fields(slow)
    assert list(vars(fast)) == list(vars(slow))
    assert slow.seqnum == fast.seqnum + 1
    check_times(fast)
    assert fast.getMessage() == slow.getMessage()


class DictSub(dict):
    pass


class Items:
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class MappingSub(Items, collections.abc.Mapping):
    pass


class Registered(Items):
    """A Mapping by registration only."""


collections.abc.Mapping.register(Registered)

SINGLE_ARGUMENTS = [{"a": 1}, {}, DictSub(a=1), DictSub(), MappingSub(a=1), MappingSub(), Registered(a=1),
                    Registered(), "text", "", 7, 0, 2.5, None, True, False, (1, 2), (), [1], [], b"bytes"]


@pytest.mark.parametrize("arg", SINGLE_ARGUMENTS, ids=lambda a: type(a).__name__ + ("" if a else "-empty"))
def test_a_single_argument_is_taken_as_a_mapping_as_the_interpreter_takes_it(zarvo, interpreter_path, arg):
    """The one argument of a call replaces the argument tuple when it is a
    non-empty Mapping: exact built-in types, their subclasses, Mapping
    subclasses and classes registered as one."""
    call = ("n", logging.INFO, "p.py", 1, "%s", (arg,), None)
    fast = zarvo.ZarvoLogRecord(*call)
    with interpreter_path:
        slow = zarvo.ZarvoLogRecord(*call)
    assert type(fast.args) is type(slow.args) and fields(fast) == fields(slow)
    assert (fast.args is arg) == (slow.args is arg)


def test_a_type_registered_as_a_mapping_later_counts_from_the_next_record_on(run_python):
    # In a child: a registration cannot be undone.
    result = run_python("""
import collections.abc
from ombix.log import zarvo
values = ("text", 7, [1], {"a": 1})
def args():
    return [zarvo.ZarvoLogRecord("n", 20, "p", 1, "%s", (v,), None).args for v in values]
before = args()
collections.abc.Mapping.register(str)
collections.abc.MutableMapping.register(list)
after = args()
expected = [v if isinstance(v, collections.abc.Mapping) and v else (v,) for v in values]
assert before == [("text",), (7,), ([1],), {"a": 1}], before
assert after == expected == ["text", (7,), [1], {"a": 1}], after
print("ok")
""")
    assert result.stdout == "ok\n", result.stderr


@pytest.mark.parametrize("where", ["logging.collections", "collections.abc.Mapping"])
def test_the_mapping_class_is_the_one_the_logging_module_finds(zarvo, monkeypatch, interpreter_path, where):
    import abc
    import types

    class Textual(abc.ABC):
        pass
    Textual.register(str)
    if where == "logging.collections":
        monkeypatch.setattr(logging, "collections", types.SimpleNamespace(abc=types.SimpleNamespace(Mapping=Textual)))
    else:
        monkeypatch.setattr(collections.abc, "Mapping", Textual)
    for arg, expected in (("text", "text"), ({"a": 1}, ({"a": 1},)), (7, (7,))):
        call = ("n", logging.INFO, "p.py", 1, "%s", (arg,), None)
        fast = zarvo.ZarvoLogRecord(*call)
        with interpreter_path:
            slow = zarvo.ZarvoLogRecord(*call)
        assert fast.args == slow.args == expected


def test_records_made_one_after_another_hold_their_own_values(zarvo, interpreter_path):
    """Logger, level, call site, message and arguments change from one record
    to the next and back: each record holds the values it was given (the
    very objects), as the interpreter's records do."""
    class Message:
        def __str__(self):
            return "message object"
    same = ("a", logging.INFO, "/x/one.py", 10, "first", (), None, "f", None)
    calls = [same, same,
             ("b.c", logging.WARNING, "/x/two.py", 1000, Message(), (1,), None, "g", "stack"),
             ("a", logging.INFO, "/x/one.py", 1000, "first", ({"k": 1},), None, "f", None),
             (None, 5, None, None, "", [], (ValueError, ValueError("x"), None), None, None),
             ("a", "INFO", b"/x/one.py", 10.5, b"first", "args", None, "f", None),
             same]
    for call in calls:
        fast = zarvo.ZarvoLogRecord(*call)
        with interpreter_path:
            slow = zarvo.ZarvoLogRecord(*call)
        assert fields(fast) == fields(slow) and list(vars(fast)) == list(vars(slow))
        assert [fast.name, fast.msg, fast.pathname, fast.funcName, fast.exc_info] == [call[0], call[4], call[2],
                                                                                      call[7], call[6]]
        assert all(a is b for a, b in zip([fast.msg, fast.pathname, fast.funcName, fast.exc_info],
                                          [call[4], call[2], call[7], call[6]]))


def test_a_record_keeps_nothing_it_was_given_alive_past_its_own_life(zarvo):
    import weakref

    class Message:
        pass

    class Argument:
        pass

    class Failure(Exception):
        pass
    message, argument, error = Message(), Argument(), Failure("x")
    gone = [weakref.ref(o) for o in (message, argument, error)]
    record = zarvo.ZarvoLogRecord("n", logging.ERROR, "p.py", 1, message, (argument, 2), (Failure, error, None))
    assert record.msg is message
    del record, message, argument, error
    assert [ref() for ref in gone] == [None, None, None]


@pytest.mark.parametrize("loggers, length", [(3, 4 << 20), (2000, 1000)],
                         ids=["three 4 MB names", "2,000 names of 1,000 characters"])
def test_loggers_made_and_dropped_at_run_time_leave_little_held(zarvo, tmp_path, loggers, length):
    """What the record path keeps of logger names it saw is bounded in
    bytes: loggers made at run time, each logging one record through a
    task log handler, then dropped, leave less than a megabyte or two held
    (names without a dot: the whole name is the application name)."""
    import tracemalloc
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))

    def log_once(name):
        logger = logging.Logger(name)
        logger.addHandler(handler)
        logger.info("m")
    log_once("warm")
    gc.collect()
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        for i in range(loggers):
            log_once(f"{i:05d}" + "x" * (length - 5))
        gc.collect()
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
        handler.close()
    assert held < (1 << 20) + (1 << 19), held


def test_a_record_initialised_again_keeps_its_other_attributes(zarvo, interpreter_path):
    def made():
        record = zarvo.ZarvoLogRecord("n", logging.INFO, "p.py", 1, "first", (), None)
        record.custom = "kept"
        zarvo.ZarvoLogRecord.__init__(record, "m", logging.WARNING, "q.py", 2, "second", (), None)
        return record
    fast = made()
    with interpreter_path:
        slow = made()
    assert fields(fast) == fields(slow) and list(vars(fast)) == list(vars(slow))
    assert (fast.custom, fast.msg, fast.name) == ("kept", "second", "m")


def test_short_argument_lists_and_make_log_record(zarvo, interpreter_path):
    fast = zarvo.ZarvoLogRecord("n", logging.INFO, "p.py", 1, "m", (), None)
    fast_made = logging.makeLogRecord({"msg": "made", "levelno": 20, "custom": 1})
    with interpreter_path:
        slow = zarvo.ZarvoLogRecord("n", logging.INFO, "p.py", 1, "m", (), None)
        slow_made = logging.makeLogRecord({"msg": "made", "levelno": 20, "custom": 1})
    assert fields(fast) == fields(slow) and fields(fast_made) == fields(slow_made)
    assert fast.funcName is None and fast.stack_info is None


@pytest.mark.parametrize("switch", ["logThreads", "logMultiprocessing", "logProcesses"])
def test_the_logging_switches_are_read_at_every_record(zarvo, monkeypatch, interpreter_path, switch):
    monkeypatch.setattr(logging, switch, 0)
    fast = zarvo.ZarvoLogRecord("n", logging.INFO, "p.py", 1, "m", (), None)
    with interpreter_path:
        slow = zarvo.ZarvoLogRecord("n", logging.INFO, "p.py", 1, "m", (), None)
    assert fields(fast) == fields(slow)


def test_patched_and_subclassed_records_take_the_interpreters_initialiser(zarvo, monkeypatch):
    monkeypatch.setattr(logging.time, "time", lambda: 1000.25)
    monkeypatch.setattr(logging.time, "time_ns", lambda: 1000_250_000_000)  # 3.13 reads this one
    assert zarvo.ZarvoLogRecord("n", 20, "p", 1, "m", (), None).created == 1000.25
    monkeypatch.undo()
    monkeypatch.setattr(os.path, "basename", lambda p: "patched")
    assert zarvo.ZarvoLogRecord("n", 20, "/a/b.py", 1, "m", (), None).filename == "patched"
    monkeypatch.undo()
    seen = []
    real_init = logging.LogRecord.__init__

    def init(self, *args, **kw):
        seen.append(args[0])
        real_init(self, *args, **kw)
    monkeypatch.setattr(logging.LogRecord, "__init__", init)
    record = zarvo.ZarvoLogRecord("patched-init", 20, "p", 1, "m", (), None)
    assert seen == ["patched-init"] and record.zarvo_appname == "PATCHED-INIT"
    monkeypatch.undo()

    class Sub(zarvo.ZarvoLogRecord):
        def __setattr__(self, key, value):
            super().__setattr__(key, value.upper() if key == "msg" else value)
    assert Sub("n", 20, "p", 1, "shout", (), None).msg == "SHOUT"
    thread = threading.current_thread()
    monkeypatch.setattr(thread, "name", "renamed")
    assert zarvo.ZarvoLogRecord("n", 20, "p", 1, "m", (), None).threadName == "renamed"


def test_switches_changed_by_the_arguments_own_code_are_read_when_the_interpreter_reads_them(
        zarvo, monkeypatch, interpreter_path):
    class Level(int):
        def __hash__(self):
            logging.logThreads = 0  # runs while the level's name is looked up
            logging.logProcesses = 0
            return int.__hash__(self)

    def made():
        monkeypatch.setattr(logging, "logThreads", 1)
        monkeypatch.setattr(logging, "logProcesses", 1)
        return zarvo.ZarvoLogRecord("n", Level(20), "p.py", 1, "m", (), None)
    fast = made()
    with interpreter_path:
        slow = made()
    assert (fast.thread, fast.threadName, fast.process) == (None, None, None)
    assert fields(fast) == fields(slow)

def test_calling_the_record_class_keeps_what_type_call_does(zarvo, monkeypatch):
    """The class's own call runs __new__ and __init__ as type.__call__ does:
    keyword arguments, wrong arguments, a replaced __init__ or __new__ and
    subclasses all behave as for any class."""
    kw = zarvo.ZarvoLogRecord(name="n", level=20, pathname="p", lineno=1, msg="m", args=(), exc_info=None)
    assert (kw.name, kw.msg, kw.zarvo_appname) == ("n", "m", "N") and vars(kw)["tags"]["pid"] == os.getpid()
    with pytest.raises(TypeError):
        zarvo.ZarvoLogRecord("too", "few")
    real_init = zarvo.ZarvoLogRecord.__init__
    seen = []

    def init(self, *args):
        seen.append(args[0])
        real_init(self, *args)
    monkeypatch.setattr(zarvo.ZarvoLogRecord, "__init__", init)
    assert zarvo.ZarvoLogRecord("patched", 20, "p", 1, "m", (), None).msg == "m" and seen == ["patched"]
    monkeypatch.undo()

    class Sub(zarvo.ZarvoLogRecord):
        def __init__(self, *args):
            super().__init__(*args)
            self.extra = True
    sub = Sub("n", 20, "p", 1, "m", (), None)
    assert type(sub) is Sub and sub.extra and "seqnum" in vars(sub) and sub.msg == "m"
    failing = zarvo.ZarvoLogRecord("n", 20, "p", 1, "%d", ("x",), None)
    with pytest.raises(TypeError):
        failing.getMessage()
    assert type(zarvo.ZarvoLogRecord("n", 20, "p", 1, "m", (), None)) is zarvo.ZarvoLogRecord


def test_a_record_class_with_its_own_new_is_called_as_any_class(run_python):
    # In a child: a class whose __new__ was replaced keeps the interpreter's
    # slot for good, even once the replacement is deleted.
    result = run_python("""
from ombix.log import zarvo
seen = []
def new(cls, *args):
    seen.append("new")
    return object.__new__(cls)
zarvo.ZarvoLogRecord.__new__ = new
record = zarvo.ZarvoLogRecord("n", 20, "p", 1, "m", (), None)
assert record.msg == "m" and "seqnum" in vars(record) and seen == ["new"], seen
zarvo.ZarvoLogRecord.__new__ = lambda cls, *args: "not a record"
assert zarvo.ZarvoLogRecord("n", 20, "p", 1, "m", (), None) == "not a record"
print("ok")
""")
    assert result.stdout == "ok\n", result.stderr


# --- the handler ---------------------------------------------------------------

MESSAGES = ["one line", "caf\u00e9 \u2603 \U0001f600", "dos\r\nline\rends", "", "three\nline\nmessage", LONG,
            "trailing line end\n"]


def passed(record):
    """What Handler.handle answers for a record that no filter stops."""
    return logging.Filterer().filter(record)


def emit_through_interpreter(handler):
    """The handler's emit as an attribute of its own: the interpreter's
    Handler.handle and StreamHandler.emit run."""
    handler.emit = logging.StreamHandler.emit.__get__(handler)


@pytest.mark.parametrize("encoding", [None, "latin-1"])
def test_handled_records_give_the_interpreters_bytes(zarvo, tmp_path, encoding):
    fast = zarvo.TaskLogHandler(str(tmp_path / "fast.log"), encoding=encoding)
    slow = zarvo.TaskLogHandler(str(tmp_path / "slow.log"), encoding=encoding)
    emit_through_interpreter(slow)
    failures = {fast: [], slow: []}
    for h in (fast, slow):
        h.handleError = failures[h].append
    try:
        raise KeyError("boom")
    except KeyError:
        exc_info = sys.exc_info()
    records = [zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, m, (), None) for m in MESSAGES]
    records.append(zarvo.ZarvoLogRecord("ombix.x", logging.ERROR, __file__, 1, "failed", (), exc_info))
    records.append(zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "%d", ("not a number",), None))
    for record in records:
        # True, or (from 3.12 on) the record itself, as the stock filter answers
        assert fast.handle(record) is slow.handle(record) is passed(record)
    fast.close()
    slow.close()
    assert (tmp_path / "fast.log").read_bytes() == (tmp_path / "slow.log").read_bytes()
    assert len(failures[fast]) == len(failures[slow]) >= 1
    assert [r.msg for r in failures[fast]] == [r.msg for r in failures[slow]]


def _pending_text(handler, path):
    handler.stream.write("text left in the stream\n")


def _concatenated(handler, path):
    other = path.with_name(path.name + ".other")
    other.write_text("copied line one\ncopied line two\n")
    handler.concatenateLog(str(other), delete=False)


def _reconfigured(handler, path):
    handler.stream.reconfigure(encoding="latin-1", errors="replace")


def _own_stream(handler, path):
    handler.setStream(open(path.with_name(path.name + ".crlf"), "a", newline="\r\n"))


def _closed_stream(handler, path):
    handler.stream.close()


def _detached_stream(handler, path):
    handler.stream.detach()


# (handler arguments, change to the handler before the records, file to compare)
STREAM_CASES = {
    "pending text": ({}, _pending_text, None),
    "concatenated log": ({}, _concatenated, None),
    "utf-8": ({"encoding": "UTF_8"}, None, None),
    "utf-8 with signature": ({"encoding": "utf-8-sig"}, None, None),
    "utf-16": ({"encoding": "utf-16"}, None, None),
    "ascii": ({"encoding": "ascii"}, None, None),
    "cp1252": ({"encoding": "cp1252"}, None, None),
    "reconfigured": ({}, _reconfigured, None),
    "read and write": ({"mode": "a+"}, None, None),
    "stream set by the caller": ({}, _own_stream, ".crlf"),
    "closed": ({}, _closed_stream, None),
    "detached": ({}, _detached_stream, None),
    "device that is full": ({"path": "/dev/full"}, None, None),
}


@pytest.mark.parametrize("case", STREAM_CASES)
def test_records_land_where_the_streams_own_write_puts_them(zarvo, tmp_path, case):
    """Records written straight to the descriptor of a stream give the same
    bytes, in the same order, and the same failures as the stream's own
    write and flush, whatever the stream holds or how it is set."""
    kwargs, change, suffix = STREAM_CASES[case]
    kwargs = dict(kwargs)
    target = kwargs.pop("path", None)
    handlers, failures, paths = {}, {}, {}
    for side in ("fast", "slow"):
        paths[side] = path = tmp_path / side / "run.log"
        path.parent.mkdir()
        handlers[side] = handler = zarvo.TaskLogHandler(target or str(path), **kwargs)
        if side == "slow":
            emit_through_interpreter(handler)
        failures[side] = []
        # What handleError sees as being handled is what it prints.
        handler.handleError = lambda record, failed=failures[side]: failed.append((record, repr(sys.exc_info()[1])))
        if change:
            change(handler, path)
    for message in MESSAGES[:5] + ["ascii only again"]:
        record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, message, (), None)
        for handler in handlers.values():
            handler.handle(record)
    results = {}
    for side, handler in handlers.items():
        stream = handler.stream
        try:
            handler.close()
        except (ValueError, OSError):  # a detached stream cannot be closed, a full device not flushed
            pass
        if suffix and not stream.closed:
            stream.close()
        if case == "device that is full":
            # The handler's close failed on the flush and left the stream
            # open: its own close fails the same way, and closes it.
            with pytest.raises(OSError):
                stream.close()
            assert stream.closed
        written = paths[side].with_name(paths[side].name + (suffix or ""))
        results[side] = (written.read_bytes() if written.exists() else None,
                         [(r.msg, error) for r, error in failures[side]])
    assert results["fast"] == results["slow"]


# reconfigure() calls, in order; a call given as (kwargs, error) fails with it
RECONFIGURES = {
    "line ends CR LF": [{"newline": "\r\n"}],
    "line ends CR": [{"newline": "\r"}],
    "line ends LF": [{"newline": "\n"}],
    "no translation": [{"newline": ""}],
    "default line ends": [{"newline": None}],
    "CR LF, then the default again": [{"newline": "\r\n"}, {"newline": None}],
    "CR LF and latin-1": [{"newline": "\r\n", "encoding": "latin-1"}],
    "CR and ascii, replacing": [{"newline": "\r", "encoding": "ascii", "errors": "replace"}],
    "latin-1": [{"encoding": "latin-1"}],
    "utf-16": [{"encoding": "utf-16"}],
    "utf-16 and CR LF": [{"encoding": "utf-16", "newline": "\r\n"}],
    "ascii, escaping": [{"encoding": "ascii", "errors": "backslashreplace"}],
    "ascii, strict (a failure for handleError)": [{"encoding": "ascii"}],
    "CR with an unknown encoding": [({"newline": "\r", "encoding": "no-such-codec"}, LookupError)],
    "line buffering": [{"line_buffering": True}],
}


@pytest.mark.parametrize("before", [0, 3], ids=["before the first record", "mid-stream"])
@pytest.mark.parametrize("case", RECONFIGURES)
def test_records_follow_a_reconfigured_stream(zarvo, tmp_path, case, before):
    """After the handler's own stream is reconfigured (line ends, encoding,
    error handler), at any point, records give the bytes the stream's own
    write gives: also the lines of a multi-line record, joined by "\n"."""
    messages = ["ascii one", "three\nline\nmessage", "caf\u00e9 \u2603", "ascii two", "dos\r\nline\rends",
                "ascii three", "last\nlines"]
    handlers, failures = {}, {}
    for side in ("fast", "slow"):
        handlers[side] = handler = zarvo.TaskLogHandler(str(tmp_path / f"{side}.log"))
        if side == "slow":
            emit_through_interpreter(handler)
        failures[side] = []
        handler.handleError = lambda record, failed=failures[side]: failed.append((record.msg, repr(sys.exc_info()[1])))
    for i, message in enumerate(messages):
        if i == before:
            for handler in handlers.values():
                for call in RECONFIGURES[case]:
                    kwargs, error = call if isinstance(call, tuple) else (call, None)
                    if error:
                        with pytest.raises(error):
                            handler.stream.reconfigure(**kwargs)
                    else:
                        handler.stream.reconfigure(**kwargs)
        record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, message, (), None)
        for handler in handlers.values():
            handler.handle(record)
    for handler in handlers.values():
        handler.close()
    assert (tmp_path / "fast.log").read_bytes() == (tmp_path / "slow.log").read_bytes()
    assert failures["fast"] == failures["slow"]


# Gives the buffer of `stream` another raw file writing to `other`; returns
# what the test closes at the end.
def _buffer_over_another_file(stream, other):
    first = stream.buffer.raw
    stream.buffer.__init__(io.FileIO(other, "w"))
    return [first]


def _detached_then_over_another_file(stream, other):
    first = stream.buffer.detach()
    stream.buffer.__init__(io.FileIO(other, "w"))
    return [first]


def _detached_and_dropped_then_a_new_raw_file(stream, other):
    # The new raw file is made once the first is freed (where it lay, as a
    # rule), over a descriptor opened while the first was still open.
    fd = os.open(other, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        stream.buffer.detach()
    stream.buffer.__init__(io.FileIO(fd, "w"))
    return []


BUFFER_REINITS = {
    "buffer over another file": _buffer_over_another_file,
    "detached, then over another file": _detached_then_over_another_file,
    "detached and dropped, then a new raw file": _detached_and_dropped_then_a_new_raw_file,
}


@pytest.mark.parametrize("case", BUFFER_REINITS)
def test_records_follow_a_buffer_initialised_again_over_another_file(zarvo, tmp_path, case):
    """After the stream's buffer is given another raw file, once records
    were written, records go where the stream's own write puts them."""
    handlers, failures, kept = {}, {}, []
    for side in ("fast", "slow"):
        (tmp_path / side).mkdir()
        handlers[side] = handler = zarvo.TaskLogHandler(str(tmp_path / side / "run.log"))
        if side == "slow":
            emit_through_interpreter(handler)
        failures[side] = []
        handler.handleError = lambda record, failed=failures[side]: failed.append((record.msg, repr(sys.exc_info()[1])))
    records = [zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, message, (), None)
               for message in ["first", "second\nlines", "third", "caf\u00e9 \u2603"]]
    # One side after the other: each handles its records in a row, as a
    # run's one handler does.
    for side, handler in handlers.items():
        for i, record in enumerate(records):
            if i == 2:
                kept += BUFFER_REINITS[case](handler.stream, str(tmp_path / side / "other.log"))
            handler.handle(record)
        handler.close()
    for raw in kept:
        raw.close()
    written = {side: [(tmp_path / side / name).read_bytes() for name in ("run.log", "other.log")]
               for side in handlers}
    assert written["fast"] == written["slow"]
    assert failures["fast"] == failures["slow"] == []
    assert b"third" in written["fast"][1]


class Interrupted(Exception):
    pass


def interrupt(signum, frame):
    raise Interrupted()


class Pipe:
    """A FIFO that nobody reads until the test does (non-blocking read end),
    and a task-log handler writing to it; on the "slow" side the handler
    takes the interpreter's path."""

    def __init__(self, zarvo, path, side, **handler_args):
        os.mkfifo(path)
        self.reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        self.handler = zarvo.TaskLogHandler(str(path), **handler_args)
        if side == "slow":
            emit_through_interpreter(self.handler)

    def pending(self):
        import fcntl
        import termios
        return int.from_bytes(fcntl.ioctl(self.reader, termios.FIONREAD, b"\0\0\0\0"), sys.byteorder)

    def read_available(self, into):
        """Appends what the pipe holds now to `into`."""
        while True:
            try:
                chunk = os.read(self.reader, 1 << 16)
            except BlockingIOError:
                return
            if not chunk:
                return
            into.append(chunk)

    def keep_reading(self, into):
        """For run_beside: read into `into` until the block ends."""
        def after(done):
            while not done.is_set():
                self.read_available(into)
                done.wait(0.01)
        return after

    def unblock_late(self):
        """For run_beside: a write that goes on blocking for 10 s is let
        finish (the pipe drained), so the test fails instead of hanging."""
        def after(done):
            if not done.wait(10):
                self.keep_reading([])(done)
        return after

    def close(self):
        os.close(self.reader)


def run_beside(action, after, ready=None, on_signal=None, signum=None):
    """Runs `action()` while a helper thread runs `after(done)`, `done`
    being set once `action` has returned.  With `ready`, the helper first
    sends `signum` (SIGUSR1 by default; handled by `on_signal` meanwhile) to
    this thread once `ready()`, at the latest after 10 s."""
    import signal
    import time
    main = threading.main_thread().ident
    done = threading.Event()
    signum = signum or signal.SIGUSR1

    def helper():
        if ready:
            deadline = time.monotonic() + 10
            while not ready() and time.monotonic() < deadline and not done.wait(0.01):
                pass
            signal.pthread_kill(main, signum)
        after(done)
    previous = signal.signal(signum, on_signal) if ready else None
    thread = threading.Thread(target=helper)
    thread.start()
    try:
        action()
    finally:
        done.set()
        thread.join()
        if ready:
            signal.signal(signum, previous)


@pytest.mark.parametrize("side", ["fast", "slow"])
def test_a_signal_handler_that_raises_ends_a_blocked_write(zarvo, tmp_path, side):
    """A record too large for a pipe that nobody reads blocks in its write;
    a signal handler that raises there ends the write: the failure goes to
    handleError, the lock is free, and what reached the pipe is a start of
    the line."""
    pipe = Pipe(zarvo, tmp_path / "pipe", side)
    handler = pipe.handler
    failures = []
    handler.handleError = failures.append
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "x" * 400000, (), None)
    # The pipe is full, so the writer is blocked: interrupt it once.
    run_beside(lambda: handler.handle(record), pipe.unblock_late(), lambda: pipe.pending() >= 4096, interrupt)
    assert failures == [record]
    assert handler.lock.acquire(blocking=False)
    handler.lock.release()
    got = []
    pipe.read_available(got)
    pipe.close()
    received = b"".join(got)
    assert 0 < len(received) < 400000 and received.endswith(b"x" * 100)
    assert b": x" in received and received.count(b"\n") == 0


def test_records_written_while_the_file_cannot_grow_are_kept_for_the_next_flush(run_python, tmp_path):
    """A file that stops growing fails the write of one record and the
    flush of what it keeps before the next: both records stay held by the
    stream, as its own write holds them, and are written once the file can
    grow again."""
    result = run_python(f"""
import logging, resource, signal
from ombix.log import zarvo
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
records = [zarvo.ZarvoLogRecord("ombix.x", logging.INFO, "f.py", 1, "record %d " % i + "x" * 40, (), None)
           for i in range(4)]
handlers, failures = {{}}, {{}}
for side in ("fast", "slow"):
    handlers[side] = handler = zarvo.TaskLogHandler(r"{tmp_path}/" + side)
    if side == "slow":
        handler.emit = logging.StreamHandler.emit.__get__(handler)
    failures[side] = []
    handler.handleError = failures[side].append
for i, record in enumerate(records):
    resource.setrlimit(resource.RLIMIT_FSIZE, (150 if i < 3 else soft, hard))
    for handler in handlers.values():
        handler.handle(record)
for side, handler in handlers.items():
    handler.close()
    print(side, [r.msg[:8] for r in failures[side]], open(r"{tmp_path}/" + side).read().count("record"))
""")
    assert result.stdout == "fast ['record 1', 'record 2'] 4\nslow ['record 1', 'record 2'] 4\n", result.stderr
    assert (tmp_path / "fast").read_bytes() == (tmp_path / "slow").read_bytes()


def test_a_signal_handler_that_logs_between_two_parts_of_a_record_leaves_the_line_whole(zarvo, tmp_path):
    """A record too large for a pipe is written in parts; a signal handler
    run between two of them that logs to the same handler fails as it does
    inside the stream's own write (the buffer's lock is held), instead of
    putting its line inside the one being written."""
    big = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "x" * 400000, (), None)
    nested = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "from the signal handler", (), None)
    results = {}
    for side in ("fast", "slow"):
        pipe = Pipe(zarvo, tmp_path / side, side)
        handler = pipe.handler
        failures = []
        handler.handleError = lambda record: failures.append((record.msg, repr(sys.exc_info()[1])))
        got = []

        def write_and_close():
            handler.handle(big)
            handler.close()
        # The pipe is full, so the writer is blocked: signal it, then read.
        run_beside(write_and_close, pipe.keep_reading(got), lambda: pipe.pending() >= 4096,
                   lambda signum, frame: handler.handle(nested))
        pipe.read_available(got)
        pipe.close()
        results[side] = ([len(line) for line in b"".join(got).split(b"\n")],
                         [(msg, text.replace(side, "")) for msg, text in failures])
    assert results["fast"] == results["slow"]
    assert results["fast"][1][0][1].startswith('RuntimeError("reentrant call inside')


def rotate_both(pipe_handler, other, paths):
    """A "reopen the logs" signal handler: both task logs move to new
    files; the second one is given the descriptor the first one let go."""
    pipe_handler.changeFile(str(paths["pipe-new"]))
    other.changeFile(str(paths["other-new"]))


def close_and_open(pipe_handler, other, paths):
    """A signal handler that closes the task log's stream and opens files:
    the first of them takes the descriptor the stream had."""
    pipe_handler.stream.close()
    paths["opened"] = [open(paths["any-new"], "w"), open(paths["other-new"], "a")]
    paths["opened"][0].write("opened by the handler\n")
    paths["opened"][0].flush()


@pytest.mark.parametrize("on_signal", [rotate_both, close_and_open])
def test_the_rest_of_a_record_cut_short_by_a_signal_stays_in_its_own_file(zarvo, tmp_path, on_signal):
    """A record too large for a pipe is cut short by a signal whose handler
    closes the task log's file and opens others, which may be given the
    very descriptor number the record was being written to: no byte of the
    record lands anywhere but in the pipe; what does not reach it is
    reported through handleError, as the interpreter's own write reports it."""
    payload = "x" * 2_000_000
    results = {}
    for side in ("fast", "slow"):
        (tmp_path / side).mkdir()
        paths = {name: tmp_path / side / (name + ".log") for name in ("other", "other-new", "pipe-new", "any-new")}
        pipe = Pipe(zarvo, tmp_path / side / "pipe", side)
        handler = pipe.handler
        other = zarvo.TaskLogHandler(str(paths["other"]))
        if side == "slow":
            emit_through_interpreter(other)
        failures = []
        handler.handleError = lambda record: failures.append((record.msg[:1], repr(sys.exc_info()[1])))
        record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, payload, (), None)
        line = handler.format(record).encode() + b"\n"
        got = []
        run_beside(lambda: handler.handle(record), pipe.keep_reading(got), lambda: pipe.pending() >= 4096,
                   lambda signum, frame: on_signal(handler, other, paths))
        pipe.read_available(got)
        for f in paths.get("opened", []):
            f.close()
        if handler.stream.closed:  # by the signal handler, on the side where that succeeded
            handler.stream = io.StringIO()
        handler.close()
        other.close()
        pipe.close()
        received = b"".join(got)
        elsewhere = {name: path.read_bytes() for name, path in paths.items()
                     if name != "opened" and path.exists()}
        assert not [name for name, data in elsewhere.items() if b"xxxxxxxx" in data], side
        assert line.startswith(received), side
        if received != line:
            assert failures and failures[0][0] == "x", side
        results[side] = (received == line, failures)
    # The interpreter's write fails the handler's close (the buffer's lock
    # is held over its write), and so reports the record cut short.
    assert results["slow"][0] is False
    assert results["slow"][1][0][1].startswith('RuntimeError("reentrant call inside')


class WritingBeside:
    """What a writer beside a record being written to a pipe works with:
    the record's handler (on a FIFO at `path`), the side ("fast", or "slow"
    for the interpreter's emit), and `report(who)`, a handleError that notes
    each failure with its exception."""

    def __init__(self, zarvo, handler, side, path):
        self.zarvo, self.handler, self.side, self.path = zarvo, handler, side, path
        self.failures = []

    def report(self, who):
        def handle_error(record):
            error = repr(sys.exc_info()[1]).replace(str(self.path), "PIPE")
            self.failures.append((who, record.getMessage()[:12], error))
        return handle_error

    def record(self, message):
        return self.zarvo.ZarvoLogRecord("ombix.y", logging.INFO, __file__, 1, message, (), None)


class Terminator(str):
    pass


def _through_a_stream_handler(w):
    other = logging.StreamHandler(w.handler.stream)
    other.handleError = w.report("stream handler")
    other.handle(w.record("y" * 1000))


def _printed(w):
    print("y" * 20000, file=w.handler.stream)  # more than the stream keeps pending: written at once


def _through_a_second_task_log(w):
    other = w.zarvo.TaskLogHandler("")  # on the null device
    if w.side == "slow":
        emit_through_interpreter(other)
    other.setStream(w.handler.stream).close()
    other.handleError = w.report("second task log")
    other.handle(w.record("y" * 1000))


def _through_a_task_log_of_its_own(w):
    other = w.zarvo.TaskLogHandler(str(w.path))
    other.handleError = w.report("own task log")
    other.handle(w.record("y" * 1000))
    other.close()


def _not_encoded_as_utf8(w):
    w.handler.handle(w.record("caf\u00e9 " + "y" * 1000))  # the task log is latin-1


def _with_a_formatter_not_the_packages(w):
    w.handler.setFormatter(logging.Formatter("%(levelname)s %(message)s"))
    w.handler.handle(w.record("y" * 1000))


def _with_a_terminator_of_a_str_subclass(w):
    w.handler.terminator = Terminator("\n")
    w.handler.handle(w.record("y" * 1000))


def _logs_reopened(w):
    """A "reopen the logs" handler: the task log goes to the same FIFO again."""
    w.handler.changeFile(str(w.path))
    w.handler.handle(w.record("logs reopened"))


# (who writes beside the record, from where, the record's handler's
# arguments, the signal; whether the interpreter's emit keeps the record's
# line whole, so that the two are compared)
BESIDE_CASES = {
    "stream handler on the stream, in a thread": (_through_a_stream_handler, "thread", {}, None, True),
    "print to the stream, in a thread": (_printed, "thread", {}, None, True),
    "second task log given the stream, in a thread": (_through_a_second_task_log, "thread", {}, None, True),
    "stream handler on the stream, in a signal handler": (_through_a_stream_handler, "signal", {}, None, True),
    "print to the stream, in a signal handler": (_printed, "signal", {}, None, True),
    "latin-1 task log, a record not ASCII, in a signal handler":
        (_not_encoded_as_utf8, "signal", {"encoding": "latin-1"}, None, True),
    "a formatter not the package's, in a signal handler":
        (_with_a_formatter_not_the_packages, "signal", {}, None, True),
    "a terminator of a str subclass, in a signal handler":
        (_with_a_terminator_of_a_str_subclass, "signal", {}, None, True),
    "logs reopened on the same FIFO, in a SIGHUP handler": (_logs_reopened, "signal", {}, "SIGHUP", True),
    # a stream of its own on the same file: the interpreter's emit puts this
    # one inside the record's line
    "a task log of its own on the same FIFO, in a signal handler":
        (_through_a_task_log_of_its_own, "signal", {}, None, False),
}


def _write_beside(zarvo, path, side, writer, where, handler_args, signum):
    """A record too large for the FIFO at `path` (read only once it is full)
    written while `writer` writes beside it: from another thread, or from a
    signal handler run while the record's write is cut short.  Gives the
    record's line as it should be, what the FIFO received and the failures
    reported."""
    import signal
    import time
    pipe = Pipe(zarvo, path, side, **handler_args)
    handler = pipe.handler
    beside = WritingBeside(zarvo, handler, side, path)
    handler.handleError = beside.report("task log")
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "x" * 400000, (), None)
    line = handler.format(record).encode() + b"\n"
    got = []
    full = lambda: pipe.pending() >= 4096  # noqa: E731
    if where == "signal":
        run_beside(lambda: handler.handle(record), pipe.keep_reading(got), full, lambda *a: writer(beside),
                   getattr(signal, signum or "SIGUSR1"))
    else:
        other = threading.Thread(target=writer, args=(beside,))

        def after(done):
            deadline = time.monotonic() + 10
            while not full() and time.monotonic() < deadline:
                time.sleep(0.01)
            other.start()
            time.sleep(0.2)  # the other writer reaches its write meanwhile
            pipe.keep_reading(got)(done)
        run_beside(lambda: handler.handle(record), after)
        while other.is_alive():
            pipe.read_available(got)
            other.join(0.01)
    if handler.stream.closed:
        handler.stream = io.StringIO()
    handler.close()
    pipe.read_available(got)
    pipe.close()
    return line, b"".join(got), beside.failures


@pytest.mark.parametrize("case", BESIDE_CASES)
def test_nothing_written_beside_a_record_lands_inside_its_line_on_a_pipe(zarvo, tmp_path, case):
    """A pipe takes a large record in parts.  Whatever else writes to the
    same file meanwhile, through the same stream or another one, from
    another thread or from a signal handler run between two parts, lands
    before or after the record's line, never inside it: another thread
    waits for the record, and a write from a signal handler is refused
    ("reentrant call"), reported through handleError as the interpreter's
    emit reports it."""
    writer, where, handler_args, signum, compared = BESIDE_CASES[case]
    results = {}
    for side in ("fast", "slow") if compared else ("fast",):
        line, received, failures = _write_beside(zarvo, tmp_path / side, side, writer, where, handler_args, signum)
        with_record = [part for part in received.split(b"\n") if b"xxxxxxxx" in part]
        assert len(with_record) == 1 and line.startswith(with_record[0]), (side, [p[:80] for p in with_record])
        if with_record[0] + b"\n" != line:  # cut short: reported
            assert failures and failures[0][:2] == ("task log", "x" * 12), (side, failures)
        if where == "signal":  # the signal handler's write is refused
            assert [error for *_, error in failures if "reentrant call inside" in error], (side, failures)
        # The lines, by what they carry (how much of a line cut short
        # reached the pipe depends on when the signal came).
        lines = [("record" if part + b"\n" == line else "record cut short") if b"xxxxxxxx" in part
                 else part.rsplit(b"]: ", 1)[-1] for part in received.split(b"\n")]
        results[side] = (lines, failures)
    if compared:
        assert results["fast"][1] == results["slow"][1]
        assert results["fast"][0] == results["slow"][0]


WRITE_SYSCALL = {"x86_64": 1, "aarch64": 64}.get(os.uname().machine)


@pytest.mark.skipif(WRITE_SYSCALL is None, reason="the blocked system call is looked at on x86_64 and aarch64")
def test_a_record_a_signal_handler_kept_from_a_full_pipe_is_written_by_the_next_flush(zarvo, tmp_path):
    """A small record blocked in its write to a full pipe and cut short by a
    signal handler that raises stays in the stream's buffer, as the stream's
    own flush leaves it, and reaches the pipe with the next record."""
    records = [zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, m, (), None) for m in ("kept", "next")]
    main = threading.get_native_id()
    received = {}

    def blocked_in_write():
        with open(f"/proc/self/task/{main}/syscall") as f:
            return f.read().split()[0] == str(WRITE_SYSCALL)
    for side in ("fast", "slow"):
        pipe = Pipe(zarvo, tmp_path / side, side)
        handler = pipe.handler
        failures = []
        handler.handleError = failures.append
        filler = os.open(tmp_path / side, os.O_WRONLY | os.O_NONBLOCK)
        filled = 0
        try:
            while True:
                filled += os.write(filler, b"f" * 4096)
        except BlockingIOError:
            pass
        os.close(filler)
        run_beside(lambda: handler.handle(records[0]), pipe.unblock_late(), blocked_in_write, interrupt)
        assert failures == [records[0]]
        got = []

        def next_and_close():
            handler.handle(records[1])
            handler.close()
        run_beside(next_and_close, pipe.keep_reading(got))
        pipe.read_available(got)
        pipe.close()
        received[side] = b"".join(got)[filled:]
    assert received["fast"] == received["slow"]
    assert received["fast"].count(b"\n") == 2 and b": kept\n" in received["fast"]


def test_filters_decide_and_a_failing_stream_goes_to_handle_error(zarvo, tmp_path):
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "kept", (), None)
    handler.addFilter(lambda r: r.msg != "dropped")
    dropped = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "dropped", (), None)
    assert handler.handle(dropped) is False and handler.handle(record) is passed(record)

    class Broken(io.StringIO):
        def write(self, text):
            raise OSError("disk full")
    errors = []
    handler.handleError = errors.append
    real = handler.stream
    handler.stream = Broken()
    assert handler.handle(record) is passed(record) and errors == [record]
    assert handler.lock.acquire(blocking=False)
    handler.lock.release()

    class Deep(io.StringIO):
        def write(self, text):
            raise RecursionError("deep")
    handler.stream = Deep()
    with pytest.raises(RecursionError):
        handler.handle(record)
    assert handler.lock.acquire(blocking=False)
    handler.lock.release()
    handler.stream = real
    handler.close()
    assert [line.rsplit(": ", 1)[1] for line in (tmp_path / "run.log").read_text().splitlines()] == ["kept"]


def test_records_still_reach_caplog_and_queue_handlers(zarvo, logger, tmp_path, caplog):
    import logging.handlers
    import queue
    q = queue.SimpleQueue()
    task = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    logger.addHandler(task)
    logger.addHandler(logging.handlers.QueueHandler(q))
    logger.propagate = True
    with caplog.at_level(logging.INFO, logger=logger.name):
        logger.info("both\nlines")
    queued = q.get_nowait()
    assert caplog.records[0].msg == "both\nlines" and type(caplog.records[0]) is zarvo.ZarvoLogRecord
    assert queued.msg.endswith("both\n" + queued.msg.split("\n")[-1])
    assert (tmp_path / "run.log").read_text().count("%[part=") == 2


def logging_code_run(action):
    """Names of the logging package's Python functions that `action` runs.
    Garbage left by earlier tests is collected first and the collector held
    off meanwhile, so that the weak-reference callbacks of other tests'
    handlers (logging's own code) cannot run inside the measurement."""
    ran = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == logging.__file__:
            ran.append(frame.f_code.co_name)
    gc.collect()
    enabled = gc.isenabled()
    gc.disable()
    sys.setprofile(profile)
    try:
        action()
    finally:
        sys.setprofile(None)
        if enabled:
            gc.enable()
    return ran


def test_the_stock_path_runs_none_of_the_interpreters_logging_code(zarvo, tmp_path, interpreter_path):
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    assert logging_code_run(lambda: zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)) == []
    assert logging_code_run(lambda: handler.handle(record)) == []
    with interpreter_path:
        assert "__init__" in logging_code_run(lambda: zarvo.ZarvoLogRecord("x", 20, __file__, 1, "m", (), None))
    emit_through_interpreter(handler)
    assert {"handle", "emit"} <= set(logging_code_run(lambda: handler.handle(record)))
    handler.close()


def test_changes_to_a_handler_after_its_first_record_are_followed(zarvo, tmp_path, monkeypatch):
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    handler.handle(record)
    handler.setFormatter(logging.Formatter("plain %(message)s"))
    handler.handle(record)
    handler.terminator = "|\n"
    handler.handle(record)
    other = io.StringIO()
    handler.stream, real = other, handler.stream
    handler.handle(record)
    assert other.getvalue() == "plain m|\n"
    seen = []
    monkeypatch.setattr(zarvo.TaskLogHandler, "emit", lambda self, r: seen.append(r))
    handler.handle(record)
    assert seen == [record] and other.getvalue() == "plain m|\n"
    handler.stream = real
    handler.close()
    lines = (tmp_path / "run.log").read_text().split("\n")
    assert lines[0].endswith(": m") and lines[1:] == ["plain m", "plain m|", ""]


def test_changes_to_a_formatter_after_its_first_record_are_followed(zarvo, fixed_time, monkeypatch):
    formatter = zarvo.TaskLogFormatter()
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    assert formatter.format(record).split(": ")[2] == "2020-05-04T13:45:10"
    formatter.datefmt = "%H:%M"
    assert formatter.format(record).split(": ")[2] == "13:45"
    formatter._style._fmt = "%(message)s at %(asctime)s"
    assert formatter.format(record) == "m at 13:45"
    formatter._style._fmt = "%(message)s alone"
    assert formatter.format(record) == "m alone"
    monkeypatch.setattr(zarvo.TaskLogFormatter, "usesTime", lambda self: True)
    assert formatter.format(record) == "m alone" and record.asctime == "13:45"
    monkeypatch.setattr(logging.PercentStyle, "_format", lambda self, r: "patched style")
    assert formatter.format(record) == "patched style"


def test_a_handler_made_where_a_dropped_one_lived_writes_to_its_own_file(zarvo, tmp_path):
    # Each handler goes once it has logged, its attribute dictionary kept:
    # the next one is often made at the same address.
    kept = []
    for i in range(40):
        handler = zarvo.TaskLogHandler(str(tmp_path / f"f{i}.log"))
        handler.handle(zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, f"record {i}", (), None))
        kept.append(handler.__dict__)
        del handler
    for stream in (d["stream"] for d in kept):
        stream.close()
    for i in range(40):
        lines = (tmp_path / f"f{i}.log").read_text().splitlines()
        assert [line.split(": ", 5)[5] for line in lines] == [f"record {i}"], i


def test_a_formatter_made_where_a_dropped_one_lived_uses_its_own_template(zarvo):
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    kept = []
    for i in range(40):
        formatter = zarvo.TaskLogFormatter()
        formatter._style = logging.PercentStyle(f"{i}| %(message)s")
        assert formatter.format(record) == f"{i}| m"
        kept.append((formatter.__dict__, formatter._style.__dict__))
        del formatter


def test_replaced_attribute_dictionaries_are_followed(zarvo, tmp_path):
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    handler.handle(record)
    other = io.StringIO()
    handler.__dict__ = dict(handler.__dict__, stream=other)
    handler.handle(record)
    assert other.getvalue().endswith(": m\n")

    formatter = zarvo.TaskLogFormatter()
    formatter.format(record)
    formatter.__dict__ = dict(formatter.__dict__, _style=logging.PercentStyle("own %(message)s"))
    assert formatter.format(record) == "own m"
    style = formatter._style
    style.__dict__ = {"_fmt": "replaced %(message)s", "_defaults": None}
    assert formatter.format(record) == "replaced m"
    handler.close()


# Changes made after a handler or formatter was first used, each through
# another way the interpreter stores: an attribute stored through the
# object's inline values by a specialised store (in a function run often
# enough to be specialised), before and after the attribute dictionary was
# first looked at; the dictionary replaced wholesale; the class patched (an
# attribute set or deleted, a method replaced) and `__class__` assigned.
def _store(obj, name, value):
    setattr(obj, name, value) if name != "terminator" else _store_terminator(obj, value)


def _store_terminator(obj, value):
    obj.terminator = value


def _store_fmt(style, value):
    style._fmt = value


def _store_datefmt(formatter, value):
    formatter.datefmt = value


class _Bar(io.StringIO):
    pass


HANDLER_CHANGES = [
    ("specialised store", lambda h, mp: _store_terminator(h, "|\n")),
    ("dictionary replaced", lambda h, mp: setattr(h, "__dict__", dict(h.__dict__, terminator="|\n"))),
    ("dictionary entry set", lambda h, mp: h.__dict__.__setitem__("terminator", "|\n")),
    ("class attribute set", lambda h, mp: mp.setattr(zarvo_module().TaskLogHandler, "terminator", "|\n")),
    ("base class attribute set", lambda h, mp: mp.setattr(logging.StreamHandler, "terminator", "|\n")),
    ("method replaced", lambda h, mp: mp.setattr(zarvo_module().TaskLogHandler, "format",
                                                 lambda self, r: self.formatter.format(r) + "|")),
    ("__class__ assigned", lambda h, mp: setattr(h, "__class__", _bar_handler_class())),
]


def zarvo_module():
    return sys.modules["ombix.log.zarvo"]


def _bar_handler_class():
    zarvo = zarvo_module()
    cls = getattr(zarvo_module, "bar_class", None)
    if cls is None or cls.__bases__[0] is not zarvo.TaskLogHandler:
        cls = type("BarHandler", (zarvo.TaskLogHandler,), {"terminator": "|\n"})
        zarvo_module.bar_class = cls
    return cls


@pytest.mark.parametrize("change", [c for _, c in HANDLER_CHANGES], ids=[n for n, _ in HANDLER_CHANGES])
def test_handler_changes_after_its_first_record_are_followed(zarvo, tmp_path, monkeypatch, change):
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    for i in range(12):  # the stores are specialised after a few runs
        handler = zarvo.TaskLogHandler(str(tmp_path / f"run{i}.log"))
        handler.handle(record)
        change(handler, monkeypatch)
        handler.handle(record)
        handler.close()
        monkeypatch.undo()
        first, second, end = (tmp_path / f"run{i}.log").read_text().split("\n")
        assert first.endswith(": m") and second.endswith(": m|") and end == "", i


def test_attributes_stored_before_and_after_the_first_record_are_followed(zarvo, tmp_path):
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    for i in range(12):
        handler = zarvo.TaskLogHandler(str(tmp_path / f"run{i}.log"))
        # stored through the inline values of a dictionary never looked at
        _store_terminator(handler, "<\n")
        handler.handle(record)
        _store_terminator(handler, ">\n")
        handler.handle(record)
        handler.close()
        assert (tmp_path / f"run{i}.log").read_text().endswith(": m<\n" + handler.format(record) + ">\n"), i


FORMATTER_CHANGES = [
    ("specialised store to the style", lambda f, mp: _store_fmt(f._style, "%(message)s!")),
    ("style dictionary replaced", lambda f, mp: setattr(f._style, "__dict__",
                                                        dict(f._style.__dict__, _fmt="%(message)s!"))),
    ("formatter dictionary replaced", lambda f, mp: setattr(f, "__dict__",
                                                            dict(f.__dict__, _style=logging.PercentStyle("%(message)s!")))),
    ("style class method replaced", lambda f, mp: mp.setattr(logging.PercentStyle, "_format",
                                                             lambda self, r: r.message + "!")),
    ("formatter class attribute set", lambda f, mp: mp.setattr(zarvo_module().TaskLogFormatter, "formatMessage",
                                                               lambda self, r: r.message + "!")),
    ("style __class__ assigned", lambda f, mp: setattr(f._style, "__class__", _BangStyle)),
]


class _BangStyle(logging.PercentStyle):
    def _format(self, record):
        return record.message + "!"


@pytest.mark.parametrize("change", [c for _, c in FORMATTER_CHANGES], ids=[n for n, _ in FORMATTER_CHANGES])
def test_formatter_changes_after_its_first_record_are_followed(zarvo, fixed_time, monkeypatch, change):
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    for i in range(12):
        formatter = zarvo.TaskLogFormatter()
        first = formatter.format(record)
        change(formatter, monkeypatch)
        assert formatter.format(record) == "m!" and first.endswith(": m"), i
        monkeypatch.undo()


def test_date_formats_stored_before_and_after_the_first_record_are_followed(zarvo, fixed_time):
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    for i in range(12):
        formatter = zarvo.TaskLogFormatter()
        _store_datefmt(formatter, "%H")
        assert formatter.format(record).split(": ")[2] == "13", i
        _store_datefmt(formatter, "%M")
        assert formatter.format(record).split(": ")[2] == "45", i


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime's own checks open descriptors (a pipe), and fail without one")
def test_a_record_cut_short_with_no_descriptor_to_spare_ends_as_the_streams_own_write_ends(run_python, tmp_path):
    """With every descriptor the process may have in use, a record that its
    file takes only in part (the file can grow no further) fails as the
    stream's own write fails, and what is left is kept for the next flush,
    as the interpreter's emit keeps it: finishing the record needs no
    descriptor of its own."""
    result = run_python(f"""
import logging, os, resource, signal, sys
from ombix.log import zarvo
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, "f.py", 1, "x" * 300, (), None)
handlers, failures = {{}}, {{}}
for side in ("fast", "slow"):
    handlers[side] = handler = zarvo.TaskLogHandler(r"{tmp_path}/" + side)
    if side == "slow":
        handler.emit = logging.StreamHandler.emit.__get__(handler)
    failures[side] = []
    handler.handleError = lambda record, into=failures[side]: into.append(repr(sys.exc_info()[1]))
fsize = resource.getrlimit(resource.RLIMIT_FSIZE)
nofile = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, nofile[1]))
fillers = []
try:
    while True:
        fillers.append(os.open(os.devnull, os.O_RDONLY))
except OSError:
    pass
resource.setrlimit(resource.RLIMIT_FSIZE, (150, fsize[1]))
for handler in handlers.values():
    handler.handle(record)
resource.setrlimit(resource.RLIMIT_FSIZE, fsize)
for fd in fillers:
    os.close(fd)
resource.setrlimit(resource.RLIMIT_NOFILE, nofile)
for side, handler in handlers.items():
    handler.close()
    print(side, failures[side], open(r"{tmp_path}/" + side).read().count("x" * 300))
""")
    assert result.returncode == 0, result.stderr
    assert result.stdout == ("fast [\"OSError(27, 'File too large')\"] 1\n"
                             "slow [\"OSError(27, 'File too large')\"] 1\n"), (result.stdout, result.stderr)
    assert (tmp_path / "fast").read_bytes() == (tmp_path / "slow").read_bytes()
