"""The formatters' stock path gives what the interpreter's path gives, also
once objects the formatter owns were replaced, methods were set on an
instance, module functions were patched, or the time zone or the locale
changed between two records."""
import collections
import datetime
import io
import itertools
import json
import locale
import logging
import os
import re
import shutil
import subprocess
import sys
import time
import types
import unittest.mock

import pytest

CREATED = 1588599910.25  # 2020-05-04T13:45:10.25 UTC


def record_of(zarvo, msg="m", args=(), created=None):
    record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, msg, args, None)
    if created is not None:
        record.created = created
    return record


def interpreter_format(formatter, record):
    """ZarvoLogFormatter.format as the interpreter would run it, every
    method looked up through the instance."""
    message = record.getMessage()
    if formatter.usesTime():
        record.asctime = formatter.formatTime(record, formatter.datefmt)
    if record.exc_info and not record.exc_text:
        record.exc_text = formatter.formatException(record.exc_info)
    if record.exc_text:
        message = (message if message[-1:] == "\n" else message + "\n") + record.exc_text
    if record.stack_info:
        message = (message if message[-1:] == "\n" else message + "\n") + formatter.formatStack(record.stack_info)
    record.message = message
    return "\n".join(formatter.formatMessage(part) for part in record)


def stock_format_time(formatter, record):
    """logging.Formatter.formatTime with the formatter's converter and date format."""
    return logging.Formatter.formatTime(formatter, record, formatter.datefmt)


def emit_through_interpreter(handler):
    handler.emit = logging.StreamHandler.emit.__get__(handler)


# --- objects the formatter or the handler owns, replaced ------------------------

def test_styles_replaced_between_records_are_not_read_once_freed(zarvo):
    """Each replacement frees the style (and its dictionary) that the last
    record was laid out with; the sanitizer build reports any read of it."""
    formatter = zarvo.TaskLogFormatter()
    record = record_of(zarvo, "m")
    for i in range(40):
        formatter.format(record)
        if i % 3 == 0:
            formatter._style = logging.PercentStyle(f"{i} %(message)s")
        elif i % 3 == 1:
            formatter._style.__dict__ = {"_fmt": f"{i} %(message)s", "_defaults": None}
        else:
            formatter.__dict__ = dict(formatter.__dict__, _style=logging.PercentStyle(f"{i} %(message)s"))
        assert formatter.format(record) == interpreter_format(formatter, record) == f"{i} m", i
        formatter._style = logging.PercentStyle(zarvo.TaskLogFormatter.MESSAGE_FORMAT)
        assert formatter.format(record) == interpreter_format(formatter, record), i


def test_styles_replaced_while_a_record_is_formatted_are_not_read_once_freed(zarvo):
    """The message's own text replaces the formatter's style while the
    record is formatted, after the formatter's state was read."""
    formatter = zarvo.TaskLogFormatter()

    class Replacing:
        def __init__(self, i):
            self.i = i

        def __str__(self):
            formatter._style = logging.PercentStyle(f"{self.i} %(message)s")
            return "replaced"
    for i in range(20):
        formatter.format(record_of(zarvo))
        assert formatter.format(record_of(zarvo, "%s", (Replacing(i),))) == f"{i} replaced", i
        formatter._style = logging.PercentStyle(zarvo.TaskLogFormatter.MESSAGE_FORMAT)


FORMATTERS = [lambda z: z.TaskLogFormatter(), lambda z: z.ScreenFormatter(),
              lambda z: logging.Formatter("plain %(message)s"), lambda z: z.ColouredTaskLogFormatter()]


def test_formatters_and_streams_replaced_between_records_give_the_interpreters_lines(zarvo, tmp_path):
    """A task-log handler whose formatter and stream are replaced (the old
    ones freed) between records writes what the interpreter's emit writes."""
    handlers = {side: zarvo.TaskLogHandler(str(tmp_path / f"{side}.log")) for side in ("fast", "slow")}
    emit_through_interpreter(handlers["slow"])
    written = {side: [] for side in handlers}
    for i in range(24):
        record = record_of(zarvo, f"record {i}" + ("\nsecond line" if i % 4 == 3 else ""))
        for side, handler in handlers.items():
            handler.handle(record)
            handler.setFormatter(FORMATTERS[i % len(FORMATTERS)](zarvo))
            handler.handle(record)
            stream, handler.stream = handler.stream, io.StringIO()
            handler.handle(record)
            written[side].append(handler.stream.getvalue())
            if i % 2:
                handler.stream = stream
            else:
                stream.close()
    assert written["fast"] == written["slow"]
    for handler in handlers.values():
        handler.close()


@pytest.mark.parametrize("terminator", ["\r\n", "", " <end>\n"])
def test_a_terminator_set_while_a_record_is_formatted_ends_that_record(zarvo, tmp_path, terminator):
    """emit reads the handler's terminator after formatting: one that code
    run by the formatting (an argument's __str__) sets ends that record."""
    handlers = {side: zarvo.TaskLogHandler(str(tmp_path / f"{side}.log")) for side in ("fast", "slow")}
    emit_through_interpreter(handlers["slow"])

    class Sets:
        handler = None

        def __str__(self):
            self.handler.terminator = terminator
            return "argument"

    sets = Sets()
    records = [record_of(zarvo, "before"), record_of(zarvo, "one %s", (sets,)),
               record_of(zarvo, "two %s\nlines", (sets,)), record_of(zarvo, "after")]
    for record in records:
        for handler in handlers.values():
            sets.handler = handler
            handler.handle(record)
    for handler in handlers.values():
        handler.close()
    written = {side: (tmp_path / f"{side}.log").read_bytes() for side in handlers}
    assert written["fast"] == written["slow"]
    assert written["fast"].endswith(b"after" + terminator.encode())


class _TerminatorFirst(str):
    """Text whose + puts what is added before it."""
    def __add__(self, other):
        return other + str(self)


class _AddsBytes:
    """Not text: + gives bytes, which a text stream's write refuses."""
    def __add__(self, other):
        return b"bytes of " + other.encode()


# what a format set on the formatter instance returns, after it set the
# handler's terminator
OWN_FORMAT_RESULTS = {
    "text": lambda record: "own " + record.getMessage(),
    "text whose + puts the terminator first": lambda record: _TerminatorFirst("own " + record.getMessage()),
    "an object whose + gives bytes": lambda record: _AddsBytes(),
}


@pytest.mark.parametrize("case", OWN_FORMAT_RESULTS)
def test_a_format_set_on_the_formatter_that_sets_the_terminator_gives_what_emit_adds(zarvo, tmp_path, case):
    """emit adds the terminator the handler has after formatting to what
    the formatter's format returned, by that value's own +."""
    handlers = {side: zarvo.TaskLogHandler(str(tmp_path / f"{side}.log")) for side in ("fast", "slow")}
    emit_through_interpreter(handlers["slow"])
    failures = {side: [] for side in handlers}
    for side, handler in handlers.items():
        def own_format(record, handler=handler):
            handler.terminator = " <end>\n"
            return OWN_FORMAT_RESULTS[case](record)
        handler.handleError = lambda record, failed=failures[side]: failed.append(repr(sys.exc_info()[1]))
        handler.formatter.format = own_format
    record = record_of(zarvo, "one")
    for handler in handlers.values():
        handler.handle(record)
        del handler.formatter.format
    record = record_of(zarvo, "after")
    for handler in handlers.values():
        handler.handle(record)
        handler.close()
    written = {side: (tmp_path / f"{side}.log").read_bytes() for side in handlers}
    assert written["fast"] == written["slow"]
    assert failures["fast"] == failures["slow"]
    assert written["fast"].endswith(b": after <end>\n")


# --- the handler changed while its record is formatted, the view read again ------

# Runs in a child interpreter (a crash is then a failed test): each side logs
# the same records through its own logger, the "slow" one through the
# interpreter's emit; what every stream it wrote to holds is printed.
HANDLER_CHANGED_SCRIPT = r'''
import io, json, logging, os, sys, threading
from ombix.log import zarvo


def record(msg, args=()):
    r = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, "changed.py", 1, msg, args, None)
    r.created = 1588599910.25
    return r


class Changes:
    """An argument whose text changes the handler, then logs through it."""
    def __str__(self):
        h, log = side["handler"], side["logger"]
        if CASE == "stream":
            side["streams"].append(io.StringIO())
            h.setStream(side["streams"][-1])
        elif CASE == "file":
            side["streams"].append(open(os.path.join(TMP, side["name"] + ".other"), "a"))
            h.setStream(side["streams"][-1])
        elif CASE == "terminator":
            h.terminator = " <end>\r\n"
        if CASE == "thread":
            formatting.set()
            go.wait()
        else:
            log.handle(inner)
        return "argument"


def thread_case(log, h):
    """One thread logs; while its record is formatted, the handler's stream
    is replaced (a plain attribute) and a third thread logs through it: it
    reads the handler before it waits for the lock the first one holds."""
    first = threading.Thread(target=log.handle, args=(outer,))
    first.start()
    formatting.wait()
    side["streams"].append(open(os.path.join(TMP, side["name"] + ".other"), "a"))
    h.stream = side["streams"][-1]
    filtered = threading.Event()
    h.addFilter(lambda r: (r is inner and filtered.set()) or True)
    third = threading.Thread(target=log.handle, args=(inner,))
    third.start()
    filtered.wait()
    go.set()
    first.join()
    third.join()


before, inner, outer, after = record("before"), record("inner"), record("outer %s", (Changes(),)), record("after")
result = {}
for name in ("fast", "slow"):
    formatting, go = threading.Event(), threading.Event()
    log = logging.getLogger("ombix.changed." + name)
    log.propagate = False
    log.setLevel(logging.DEBUG)
    h = zarvo.TaskLogHandler(os.path.join(TMP, name + ".log"))
    if name == "slow":
        h.emit = logging.StreamHandler.emit.__get__(h)
    log.addHandler(h)
    side = {"name": name, "handler": h, "logger": log, "streams": [h.stream]}
    log.handle(before)
    if CASE == "thread":
        thread_case(log, h)
    else:
        log.handle(outer)
    log.handle(after)
    written = []
    for stream in side["streams"]:
        stream.flush()
        written.append(stream.getvalue() if isinstance(stream, io.StringIO) else open(stream.name).read())
    result[name] = written
    log.removeHandler(h)
    h.close()
    for stream in side["streams"]:
        stream.close()
print(json.dumps(result))
'''


@pytest.mark.parametrize("case", ["stream", "file", "terminator", "thread"])
def test_a_handler_changed_while_its_record_is_formatted_writes_as_emit(zarvo, run_python, tmp_path, case):
    """The handler is read again for the same record path while a record is
    formatted: an argument's __str__ gives the handler another stream (a
    StringIO, a file opened elsewhere) or terminator and logs a record
    through it, or another thread replaces the stream and logs while the
    first one formats.  The record goes to the stream, and ends with the
    terminator, that the handler has after formatting, as emit writes it."""
    done = run_python(f"CASE = {case!r}\nTMP = {str(tmp_path)!r}\n" + HANDLER_CHANGED_SCRIPT)
    assert done.returncode == 0, done.stderr
    written = json.loads(done.stdout)
    assert written["fast"] == written["slow"]
    if case != "terminator":
        assert [w.count("outer argument") for w in written["fast"]] == [0, 1]


# Threads log through one handler while another swaps its stream among
# files opened by task-log handlers (written to directly), a file opened
# elsewhere and a StringIO, and logs a record through it after each swap:
# it reads the handler before it waits for the lock that a thread formatting
# a record holds.  All the streams stay open until the end.
STREAM_SWAP_RACE_SCRIPT = r'''
import collections, io, json, logging, os, sys, threading, time
from ombix.log import zarvo

sys.setswitchinterval(1e-5)
log = logging.getLogger("ombix.race")
log.propagate = False
log.setLevel(logging.DEBUG)
handler = zarvo.TaskLogHandler(os.path.join(TMP, "run.log"))
log.addHandler(handler)
# written to directly, or not, by turns
streams = [handler.stream, open(os.path.join(TMP, "elsewhere.log"), "a"),
           zarvo.TaskLogHandler(os.path.join(TMP, "second.log")).stream, io.StringIO()]
stop = threading.Event()
counts = [0] * 4


class Number(int):
    """Its text lets other threads run while the record is formatted."""
    def __str__(self):
        time.sleep(0)
        return int.__repr__(self)


def logs(t):
    while not stop.is_set():
        log.info("thread %d record %s", t, Number(counts[t]))
        counts[t] += 1


def swaps():
    while not stop.is_set():
        handler.stream = streams[counts[3] % len(streams)]
        log.info("thread 3 record %d", counts[3])
        counts[3] += 1


threads = [threading.Thread(target=logs, args=(t,)) for t in range(3)] + [threading.Thread(target=swaps)]
for t in threads:
    t.start()
time.sleep(SECONDS)
stop.set()
for t in threads:
    t.join()
lines = []
for s in streams:
    s.flush()
    lines += (s.getvalue() if isinstance(s, io.StringIO) else open(s.name).read()).splitlines()
print(json.dumps({"counts": counts, "lines": lines}))
'''


def test_threads_swapping_the_stream_while_others_log_lose_no_record(run_python, tmp_path):
    """At a tiny switch interval, for a few seconds: no crash, and every
    record lands whole, once, in one of the streams."""
    done = run_python(f"TMP = {str(tmp_path)!r}\nSECONDS = 4\n" + STREAM_SWAP_RACE_SCRIPT)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    found = collections.Counter()
    for line in result["lines"]:
        match = re.fullmatch(r"\d+: .*: thread (\d) record (\d+)", line)
        assert match, line
        found[int(match[1]), int(match[2])] += 1
    expected = {(t, i) for t, n in enumerate(result["counts"]) for i in range(n)}
    assert set(found) == expected
    assert set(found.values()) == {1}
    assert min(result["counts"]) > 0


# --- methods set on an instance, functions patched ------------------------------

def _own_format_message(formatter, calls):
    def formatMessage(record):
        calls.append("formatMessage")
        return "own " + record.message
    formatter.formatMessage = formatMessage


def _own_format_time(formatter, calls):
    def formatTime(record, datefmt=None):
        calls.append("formatTime")
        return f"own time ({datefmt})"
    formatter.formatTime = formatTime


def _own_uses_time(formatter, calls):
    def usesTime():
        calls.append("usesTime")
        return False
    formatter.usesTime = usesTime


def _own_converter(formatter, calls):
    def converter(seconds):
        calls.append("converter")
        return time.gmtime(0)
    formatter.converter = converter


def _own_style_format(formatter, calls):
    def format(record):
        calls.append("style.format")
        return "style " + record.message
    formatter._style.format = format


def _own_style_private_format(formatter, calls):
    def _format(record):
        calls.append("style._format")
        return "style " + record.message
    formatter._style._format = _format


def _own_style_uses_time(formatter, calls):
    def usesTime():
        calls.append("style.usesTime")
        return False
    formatter._style.usesTime = usesTime


def _own_time_search(formatter, calls):
    # read by the style's usesTime, not called: the time is not used
    formatter._style.asctime_search = "%(no such field)"


INSTANCE_CHANGES = {
    "formatter's formatMessage": _own_format_message,
    "formatter's formatTime": _own_format_time,
    "formatter's usesTime": _own_uses_time,
    "formatter's converter": _own_converter,
    "style's format": _own_style_format,
    "style's _format": _own_style_private_format,
    "style's usesTime": _own_style_uses_time,
    "style's asctime_search": _own_time_search,
}


@pytest.mark.parametrize("first", [True, False], ids=["after a first record", "from the start"])
@pytest.mark.parametrize("change", INSTANCE_CHANGES)
def test_methods_set_on_the_instance_are_called(zarvo, change, first):
    """Formatter.format and formatMessage call these through the instance:
    one set there is called, whether or not a record went through the
    formatter before."""
    for cls in (zarvo.TaskLogFormatter, zarvo.ScreenFormatter):
        formatter = cls()
        record = record_of(zarvo, "m", created=CREATED)
        record.asctime = "earlier"
        if first:
            formatter.format(record_of(zarvo))
        calls = []
        INSTANCE_CHANGES[change](formatter, calls)
        fast = formatter.format(record)
        calls_fast = list(calls)
        assert fast == interpreter_format(formatter, record), cls
        assert calls == calls_fast * 2, cls
        assert calls_fast or record.asctime == "earlier", cls


def test_a_message_method_set_on_the_record_is_called(zarvo):
    formatter = zarvo.TaskLogFormatter()
    formatter.format(record_of(zarvo))
    record = record_of(zarvo, "m")
    record.getMessage = lambda: "the record's own message"
    assert formatter.format(record).endswith(": the record's own message")
    assert formatter.format(record) == interpreter_format(formatter, record)


class _Stored:
    """A data descriptor of `message` that keeps the set text in the
    attribute dictionary and gives it back through `shown`."""
    def __init__(self, shown):
        self.shown = shown

    def __get__(self, record, owner=None):
        return self if record is None else self.shown(record.__dict__["message"])

    def __set__(self, record, value):
        record.__dict__["message"] = value


def _message_property(shown):
    return property(lambda record: shown(record.__dict__["message"]),
                    lambda record, value: record.__dict__.__setitem__("message", value))


def _split_at_bars(text):
    return text.replace(" | ", "\n")


def _joined(text):
    return " / ".join(text.splitlines())


def _subclass(zarvo, monkeypatch, descriptor):
    return type("Dressed", (zarvo.ZarvoLogRecord,), {"message": descriptor})


def _patched(zarvo, monkeypatch, descriptor):
    monkeypatch.setattr(zarvo.ZarvoLogRecord, "message", descriptor, raising=False)
    return zarvo.ZarvoLogRecord


def _reading_through_getattribute(zarvo, monkeypatch, shown):
    def __getattribute__(self, name):
        value = zarvo.ZarvoLogRecord.__getattribute__(self, name)
        return shown(value) if name == "message" else value
    return type("Reading", (zarvo.ZarvoLogRecord,), {"__getattribute__": __getattribute__})


# how the record class gives `message` back, the message, the lines it gives back
MESSAGE_READ_BACK = {
    "subclass with a property that splits": (lambda z, mp: _subclass(z, mp, _message_property(_split_at_bars)),
                                             "first | second | third", 3),
    "subclass with a property that joins": (lambda z, mp: _subclass(z, mp, _message_property(_joined)),
                                            "first\nsecond", 1),
    "subclass with another data descriptor": (lambda z, mp: _subclass(z, mp, _Stored(_split_at_bars)),
                                              "first | second", 2),
    "record class with a patched property": (lambda z, mp: _patched(z, mp, _message_property(_split_at_bars)),
                                             "first | second", 2),
    "record class with a patched data descriptor": (lambda z, mp: _patched(z, mp, _Stored(_joined)),
                                                    "first\nsecond\nthird", 1),
    "subclass with its own __getattribute__": (lambda z, mp: _reading_through_getattribute(z, mp, _split_at_bars),
                                               "first | second", 2),
}


@pytest.mark.parametrize("case", MESSAGE_READ_BACK)
@pytest.mark.parametrize("cls", ["TaskLogFormatter", "ScreenFormatter"])
def test_the_lines_come_from_the_message_as_the_record_gives_it_back(zarvo, fixed_time, monkeypatch, case, cls):
    """After format sets `message`, iterating the record splits `message` as
    read back from the record: a record class whose `message` gives back
    other text gets the interpreter's lines."""
    make_class, msg, lines = MESSAGE_READ_BACK[case]
    record_class = make_class(zarvo, monkeypatch)

    def format_with(format):
        monkeypatch.setattr(zarvo, "LOG_SEQUENCE_COUNTER", collections.defaultdict(itertools.count))
        record = record_class("__main__", logging.INFO, __file__, 1, msg, (), None)
        return format(record), record

    fast, record = format_with(getattr(zarvo, cls)().format)
    formatter = getattr(zarvo, cls)()
    expected, _ = format_with(lambda record: interpreter_format(formatter, record))
    assert fast == expected
    assert len(list(record)) == lines
    if lines > 1:
        assert [line.rsplit(": ", 1)[1] for line in fast.split("\n")] == ["first", "second", "third"][:lines]


def test_a_format_method_set_on_the_formatter_of_a_task_log_handler_is_called(zarvo, tmp_path):
    """Handler.format calls its formatter's format through the instance."""
    handlers = {side: zarvo.TaskLogHandler(str(tmp_path / f"{side}.log")) for side in ("fast", "slow")}
    emit_through_interpreter(handlers["slow"])
    for handler in handlers.values():
        handler.handle(record_of(zarvo, "before"))
        handler.formatter.format = lambda record: "own format of " + record.getMessage()
        handler.handle(record_of(zarvo, "after"))
        del handler.formatter.format
        handler.handle(record_of(zarvo, "restored"))
        handler.close()
    def lines(side):  # without the sequence numbers
        return [re.sub(r"^\d+: ", "", line) for line in (tmp_path / f"{side}.log").read_text().splitlines()]
    assert lines("fast")[1] == "own format of after" and lines("fast")[2].endswith(": restored")
    assert lines("fast") == lines("slow")


def _fake_strftime(fmt, tuple_=None):
    return f"fake {fmt}"


class _FakeTime:
    strftime = staticmethod(_fake_strftime)


STRFTIME_PATCHES = {
    "time.strftime set": lambda mp: mp.setattr(time, "strftime", _fake_strftime),
    "time.strftime patched by unittest.mock": lambda mp: mp.enter(unittest.mock.patch("time.strftime",
                                                                                         _fake_strftime)),
    "logging's time replaced": lambda mp: mp.setattr(logging, "time", _FakeTime),
}


class _Patches:
    """monkeypatch plus context managers entered until the test ends."""

    def __init__(self, monkeypatch):
        self.mp = monkeypatch
        self.exits = []

    def setattr(self, *args):
        self.mp.setattr(*args)

    def enter(self, manager):
        manager.__enter__()
        self.exits.append(manager)

    def undo(self):
        while self.exits:
            self.exits.pop().__exit__(None, None, None)
        self.mp.undo()


@pytest.mark.parametrize("patch", STRFTIME_PATCHES)
def test_a_patched_strftime_is_called_for_every_record(zarvo, monkeypatch, patch):
    """formatTime looks time.strftime up at each call: a patch made after
    records of the same second were written is called, and once undone the
    interpreter's own function gives the timestamps again."""
    formatter = zarvo.TaskLogFormatter()
    record = record_of(zarvo, created=CREATED)
    before = formatter.format(record)
    patches = _Patches(monkeypatch)
    try:
        STRFTIME_PATCHES[patch](patches)
        fast = formatter.format(record)
        assert fast == interpreter_format(formatter, record)
        assert record.asctime == "fake %Y-%m-%dT%H:%M:%S"
    finally:
        patches.undo()
    assert formatter.format(record) == before == interpreter_format(formatter, record)


# --- the date and time that get_time reads --------------------------------------

_real_datetime = datetime.datetime


class _Frozen(_real_datetime):
    """What time-freezing libraries install as datetime.datetime: a subclass
    with its own fromtimestamp, here a clock five hours ahead of UTC."""

    @classmethod
    def fromtimestamp(cls, t, tz=None):
        shifted = _real_datetime.fromtimestamp(t, datetime.timezone.utc) + datetime.timedelta(hours=5)
        return shifted.replace(tzinfo=None)


def _frozen_module():
    module = types.ModuleType("datetime")
    module.datetime = _Frozen
    return module


def _utils():
    import ombix.utils.utils
    return ombix.utils.utils


DATETIME_PATCHES = {
    "datetime.datetime set": lambda p: p.setattr(datetime, "datetime", _Frozen),
    "datetime.datetime patched by unittest.mock": lambda p: p.enter(unittest.mock.patch("datetime.datetime",
                                                                                       _Frozen)),
    "get_time's module name set": lambda p: p.setattr(_utils(), "datetime", _frozen_module()),
    "get_time's module name patched by unittest.mock": lambda p: p.enter(
        unittest.mock.patch.object(_utils(), "datetime", _frozen_module())),
}


@pytest.mark.parametrize("cached", ["after", "before"], ids=["patched after the second was cached",
                                                             "patched before the second was cached"])
@pytest.mark.parametrize("patch", DATETIME_PATCHES)
def test_timestamps_follow_a_patched_datetime_within_the_same_second(zarvo, time_zone, monkeypatch, patch, cached):
    """get_time reads its module's datetime name and that module's datetime
    class at each call: a patch gives its time to every record of a second
    already written, and once undone the second's own text comes back."""
    time_zone("UTC0")
    formatter = zarvo.TaskLogFormatter()
    record = record_of(zarvo, created=CREATED)
    other = record_of(zarvo, created=CREATED + 100)
    formatter.format(record if cached == "after" else other)
    patches = _Patches(monkeypatch)
    try:
        DATETIME_PATCHES[patch](patches)
        for _ in range(2):
            assert formatter.format(record) == interpreter_format(formatter, record)
            assert record.asctime == "2020-05-04T18:45:10"
    finally:
        patches.undo()
    for _ in range(2):
        assert formatter.format(record) == interpreter_format(formatter, record)
        assert record.asctime == "2020-05-04T13:45:10"


def _shifted_get_time(timestamp=None):
    """What a reloaded get_time may compute: five hours ahead."""
    return datetime.datetime.fromtimestamp(timestamp) + datetime.timedelta(hours=5)


def _replace_code(function):
    function.__code__ = _shifted_get_time.__code__


def _replace_code_and_defaults(function):
    function.__code__ = _shifted_get_time.__code__
    function.__defaults__ = (CREATED,)


@pytest.mark.parametrize("reload", [_replace_code, _replace_code_and_defaults])
def test_timestamps_follow_get_times_code_replaced_within_the_same_second(zarvo, time_zone, reload):
    """A code reloader replaces get_time's code in place: the line of a second
    already written gives the new code's time, and the old one's once the
    code is put back."""
    time_zone("UTC0")
    get_time = _utils().get_time
    code, defaults = get_time.__code__, get_time.__defaults__
    formatter = zarvo.TaskLogFormatter()
    record = record_of(zarvo, created=CREATED)
    formatter.format(record)
    assert record.asctime == "2020-05-04T13:45:10"
    try:
        reload(get_time)
        for _ in range(2):
            assert formatter.format(record) == interpreter_format(formatter, record)
            assert record.asctime == "2020-05-04T18:45:10"
    finally:
        get_time.__code__, get_time.__defaults__ = code, defaults
    for _ in range(2):
        assert formatter.format(record) == interpreter_format(formatter, record)
        assert record.asctime == "2020-05-04T13:45:10"


# --- time zone and locale --------------------------------------------------------

@pytest.fixture
def time_zone(monkeypatch):
    """set(tz, apply): TZ set to `tz`, then `apply()` (time.tzset by
    default); the zone of the process is restored afterwards."""
    def set_zone(tz, apply=time.tzset):
        monkeypatch.setenv("TZ", tz)
        apply()
    yield set_zone
    monkeypatch.undo()
    time.tzset()


# How the C library may come to read a changed TZ: time.tzset, or another
# call that reads it again (mktime does on glibc).
ZONE_CHANGES = {"time.tzset": time.tzset, "time.mktime": lambda: time.mktime(time.localtime())}


@pytest.mark.parametrize("created", [CREATED, None], ids=["created set", "created now"])
@pytest.mark.parametrize("apply", ZONE_CHANGES)
def test_timestamps_follow_a_change_of_time_zone_within_the_same_second(zarvo, time_zone, apply, created):
    formatter = zarvo.TaskLogFormatter()
    time_zone("UTC0")
    record = record_of(zarvo, created=created)
    for tz in ("IST-5:30", "EST5EDT", "UTC0", "NPT-5:45"):
        formatter.format(record)
        before = record.asctime
        time_zone(tz, ZONE_CHANGES[apply])
        assert formatter.format(record) == interpreter_format(formatter, record), tz
        expected = stock_format_time(formatter, record)
        assert record.asctime == expected, tz
        if apply == "time.tzset":
            assert expected != before, tz


@pytest.fixture(scope="session")
def german_time_names(tmp_path_factory):
    """A directory holding a compiled de_DE.UTF-8 locale (for LOCPATH)."""
    localedef = shutil.which("localedef")
    if not localedef or not os.path.exists("/usr/share/i18n/locales/de_DE"):
        pytest.skip("needs glibc's localedef and its de_DE source to make a locale with other day names")
    path = tmp_path_factory.mktemp("locales")
    result = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(path / "de_DE.UTF-8")],
                            capture_output=True, text=True)
    if not (path / "de_DE.UTF-8").exists():
        pytest.skip(f"localedef could not build de_DE.UTF-8: {result.stderr}")
    return path


@pytest.fixture
def time_locale(monkeypatch, german_time_names):
    """set(name): LC_TIME set to `name` (from the compiled locales too);
    the process's LC_TIME is restored afterwards."""
    old = locale.setlocale(locale.LC_TIME)
    monkeypatch.setenv("LOCPATH", str(german_time_names))
    yield lambda name: locale.setlocale(locale.LC_TIME, name)
    locale.setlocale(locale.LC_TIME, old)


def test_locale_dependent_timestamps_follow_a_change_of_locale_within_the_same_second(zarvo, time_locale):
    formatter = zarvo.TaskLogFormatter()
    formatter.datefmt = "%A %d %B %Y %H:%M:%S %p"
    record = record_of(zarvo, created=CREATED)
    seen = set()
    for name in ("C", "de_DE.UTF-8", "C", "de_DE.UTF-8"):
        formatter.format(record)
        time_locale(name)
        assert formatter.format(record) == interpreter_format(formatter, record), name
        assert record.asctime == stock_format_time(formatter, record), name
        seen.add(record.asctime.split()[0])
    assert len(seen) == 2, seen  # the two locales name the day differently
