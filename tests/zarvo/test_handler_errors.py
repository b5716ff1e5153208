"""Failures inside the handlers' emit, and what the handlers write through.

A failure while a record is written never reaches the logging caller: the
stock handleError prints the report that logging.StreamHandler prints for
the same failure, and an own handleError sees the failure as the exception
being handled.  Methods set on the instances a handler writes through (the
formatter's format, the stream's write and flush, and those of the stream's
buffer and raw file) are called as the interpreter's emit calls them."""
import _thread
import gc
import io
import logging
import os
import re
import sys
import threading
from unittest import mock

import pytest


class FailingFormatter(logging.Formatter):
    def format(self, record):
        raise ValueError("no format for " + record.getMessage())


class FailingStream(io.StringIO):
    def write(self, text):
        raise OSError(28, "No space left on device")


def _closed(zarvo, path):
    handler = zarvo.TaskLogHandler(path)
    handler.close()
    return handler


def _stdlib_closed(path):
    handler = logging.StreamHandler(open(path, "a"))
    handler.stream.close()
    handler.stream = None  # where the task-log handler's close leaves it
    return handler


def _with_formatter(handler, formatter):
    handler.setFormatter(formatter)
    return handler


def _with_terminator(handler, terminator):
    handler.terminator = terminator
    return handler


# name: (our handler, the stdlib handler for the same failure, the logging call)
CASES = {
    "arguments that do not fit the message": (
        lambda z, p: z.TaskLogHandler(p),
        lambda z, p: _with_formatter(logging.StreamHandler(open(p, "a")), z.TaskLogFormatter()),
        lambda log: log.info("%s %s", 1)),
    "a closed task log": (
        _closed,
        lambda z, p: _with_formatter(_stdlib_closed(p), z.TaskLogFormatter()),
        lambda log: log.info("after close")),
    "an encoding that cannot hold the text": (
        lambda z, p: z.TaskLogHandler(p, encoding="ascii"),
        lambda z, p: _with_formatter(logging.StreamHandler(open(p, "a", encoding="ascii")), z.TaskLogFormatter()),
        lambda log: log.info("caf\u00e9 \u2603")),
    "a colour given as a number": (
        lambda z, p: z.TaskLogHandler(p, coloured=True),
        lambda z, p: _with_formatter(logging.StreamHandler(open(p, "a")), z.ColouredTaskLogFormatter()),
        lambda log: log.info("painted", extra={"colour": 5})),
    "the managed task-log handler before changeFile": (
        lambda z, p: z.managed_handlers.tasklog,
        lambda z, p: _with_formatter(logging.StreamHandler(open(os.devnull, "a")), z.TaskLogFormatter()),
        lambda log: log.warning("%d items", "many")),
    "a formatter of the caller's that fails": (
        lambda z, p: _with_formatter(z.TaskLogHandler(p), FailingFormatter()),
        lambda z, p: _with_formatter(logging.StreamHandler(open(p, "a")), FailingFormatter()),
        lambda log: log.info("%s", "x")),
    "a stream of the caller's whose write fails": (
        lambda z, p: _set_stream(z.TaskLogHandler(p), FailingStream()),
        lambda z, p: _with_formatter(logging.StreamHandler(FailingStream()), z.TaskLogFormatter()),
        lambda log: log.error("full")),
    "a closed task log, a terminator of bytes": (
        lambda z, p: _with_terminator(_closed(z, p), b"\n"),
        lambda z, p: _with_terminator(_with_formatter(_stdlib_closed(p), z.TaskLogFormatter()), b"\n"),
        lambda log: log.info("after close")),
    "a closed task log, a terminator that is a number": (
        lambda z, p: _with_terminator(_closed(z, p), 10),
        lambda z, p: _with_terminator(_with_formatter(_stdlib_closed(p), z.TaskLogFormatter()), 10),
        lambda log: log.info("after close")),
    "a screen handler, arguments that do not fit": (
        lambda z, p: z.ScreenHandler(io.StringIO(), coloured=False),
        lambda z, p: _with_formatter(logging.StreamHandler(io.StringIO()), z.ScreenFormatter()),
        lambda log: log.info("%(key)s", 3)),
    "a screen handler, a colour given as a number": (
        lambda z, p: z.ScreenHandler(io.StringIO()),
        lambda z, p: _with_formatter(logging.StreamHandler(io.StringIO()), z.ColouredScreenFormatter()),
        lambda log: log.info("painted", extra={"bg_colour": 2.5})),
}


def _set_stream(handler, stream):
    handler.setStream(stream).close()
    return handler


@pytest.fixture
def make_logger():
    """make_logger(handler): a fresh logger whose only handler it is."""
    made = []

    def make(handler):
        log = logging.getLogger(f"ombix.testing.errors{len(made)}.{id(made)}")
        log.propagate = False
        log.setLevel(logging.DEBUG)
        log.handlers[:] = [handler]
        made.append(log)
        return log
    yield make
    for log in made:
        log.handlers[:] = []


def logged(log, call, monkeypatch):
    """What the stock handleError writes to standard error while `call`
    logs through `log`; the call must return None, raising nothing."""
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    try:
        assert call(log) is None
    finally:
        monkeypatch.undo()
    return err.getvalue()


LOGGING_DIR = os.path.dirname(logging.__file__)


def without_logging_frames(report):
    """The report with the frames of the logging package left out of its
    traceback: the interpreter's emit and format have frames of their own
    there, the C++ emit has none (the traceback of the C++ path starts at
    the frame that called the handler).  Frames of the caller's own code in
    the traceback, the error, the call stack and the message stay."""
    out, skipping, in_traceback = [], False, False
    for line in report.splitlines(keepends=True):
        if line.startswith("Traceback (most recent call last):"):
            in_traceback = True
        elif in_traceback and line.startswith("  File "):
            skipping = line.startswith(f'  File "{LOGGING_DIR}{os.sep}')
            if skipping:
                continue
        elif in_traceback and line.startswith("    "):
            if skipping:
                continue
        elif in_traceback:
            in_traceback = skipping = False
        out.append(line)
    return "".join(out)


@pytest.mark.parametrize("case", CASES)
def test_a_failure_is_reported_as_stream_handler_reports_it(zarvo, tmp_path, make_logger, monkeypatch, case):
    ours, theirs, call = CASES[case]
    reports = {}
    for side, make in (("ours", ours), ("stdlib", theirs)):
        handler = make(zarvo, str(tmp_path / f"{side}.log"))
        reports[side] = logged(make_logger(handler), call, monkeypatch)
        if handler is not zarvo.managed_handlers.tasklog:
            handler.close()
    assert reports["ours"].startswith("--- Logging error ---\nTraceback (most recent call last):\n")
    # "Call stack:" ends with the caller's own frame: the logging call.
    stack = reports["ours"].split("Call stack:\n")[1].split("Message: ")[0]
    assert re.search(r'File ".*test_handler_errors\.py", line \d+, in <lambda>\n    lambda log: log\.\w+\(.*\n$',
                     stack), reports["ours"]
    assert without_logging_frames(reports["ours"]) == without_logging_frames(reports["stdlib"])


def test_the_task_log_handlers_failures_are_handled_in_cpp(zarvo, tmp_path, make_logger, monkeypatch):
    """The C++ emit's report starts its traceback at the frame that called
    the handler; the interpreter's emit would show its own frame there."""
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    report = logged(make_logger(handler), lambda log: log.info("%s %s", 1), monkeypatch)
    handler.close()
    first_frame = report.split("\n")[2]
    assert first_frame.endswith(", in callHandlers"), report


def test_no_report_while_raise_exceptions_is_off(zarvo, tmp_path, make_logger, monkeypatch):
    handler = zarvo.TaskLogHandler(str(tmp_path / "run.log"))
    log = make_logger(handler)
    monkeypatch.setattr(logging, "raiseExceptions", False)
    err = io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    for call in [c for _, _, c in CASES.values()]:
        assert call(log) is None
    handler.close()
    assert call(log) is None
    monkeypatch.undo()
    assert err.getvalue() == ""


class Recording:
    """A handleError that keeps what it finds being handled, and the name of
    the frame its traceback leads to out of the logging package."""

    def __init__(self):
        self.seen = []

    def __call__(self, record):
        exc = sys.exc_info()[1]
        frame = exc.__traceback__.tb_frame
        while frame and os.path.dirname(frame.f_code.co_filename) == LOGGING_DIR:
            frame = frame.f_back
        self.seen.append((record.msg, exc, frame.f_code.co_name if frame else None))


def _caller_logs(log):
    log.info("%s %s", 1)


def test_an_own_handle_error_sees_the_failure_being_handled(zarvo, tmp_path, make_logger):
    on_instance = zarvo.TaskLogHandler(str(tmp_path / "a.log"))
    on_instance.handleError = seen_on_instance = Recording()
    seen_on_class = Recording()

    class Subclass(zarvo.TaskLogHandler):
        def handleError(self, record):
            seen_on_class(record)

    for handler, seen in ((on_instance, seen_on_instance), (Subclass(str(tmp_path / "b.log")), seen_on_class)):
        _caller_logs(make_logger(handler))
        handler.close()
        ((msg, exc, caller),) = seen.seen
        assert msg == "%s %s" and type(exc) is TypeError and caller == "_caller_logs"
        assert sys.exc_info() == (None, None, None)


def test_a_handler_called_from_no_python_frame_reports_as_the_interpreter_does(zarvo, tmp_path, monkeypatch):
    """A thread started on the handler's handle itself runs no Python frame
    below it: the report names the record's place, as the interpreter's
    emit does when there is no caller's frame to show."""
    reports = {}
    for side in ("ours", "stdlib"):
        if side == "ours":
            handler = zarvo.TaskLogHandler(str(tmp_path / "ours.log"))
        else:
            handler = _with_formatter(logging.StreamHandler(open(tmp_path / "stdlib.log", "a")),
                                      zarvo.TaskLogFormatter())
        record = zarvo.ZarvoLogRecord("ombix.x", logging.INFO, "/src/caller.py", 17, "%s %s", (1,), None)
        finished = threading.Event()

        def handle_error(record, stock=handler.handleError):
            try:
                stock(record)
            finally:
                finished.set()
        handler.handleError = handle_error
        err = io.StringIO()
        monkeypatch.setattr(sys, "stderr", err)
        _thread.start_new_thread(handler.handle, (record,))
        assert finished.wait(10)
        monkeypatch.undo()
        handler.close()
        reports[side] = err.getvalue()
    assert "Logged from file caller.py, line 17\n" in reports["ours"]
    assert without_logging_frames(reports["ours"]) == without_logging_frames(reports["stdlib"])


# --- methods set on what the task-log handler writes through ------------------

def _recorder(calls, label, method):
    def record(arg, *rest):
        calls.append((label, bytes(arg) if isinstance(arg, memoryview) else arg))
        return method(arg, *rest)
    return record


def _set_method(obj, name, calls, label):
    setattr(obj, name, _recorder(calls, label, getattr(obj, name)))
    return lambda: delattr(obj, name)


def _stream_write(h, calls):
    return _set_method(h.stream, "write", calls, "write")


def _stream_flush(h, calls):
    flush = h.stream.flush
    h.stream.flush = lambda: (calls.append(("flush", None)), flush())[1]
    return lambda: delattr(h.stream, "flush")


def _buffer_write(h, calls):
    return _set_method(h.stream.buffer, "write", calls, "buffer write")


def _raw_write(h, calls):
    return _set_method(h.stream.buffer.raw, "write", calls, "raw write")


def _mock_patch(h, calls):
    patcher = mock.patch.object(h.stream, "write", side_effect=_recorder(calls, "mock write", h.stream.write))
    patcher.start()
    return patcher.stop


def _stream_dict_entry(h, calls):
    # An io file's attribute dictionary cannot be replaced, only changed.
    stream = h.stream
    stream.__dict__["write"] = _recorder(calls, "write", stream.write)
    return lambda: stream.__dict__.pop("write")


def _formatter_format(h, calls):
    orig = h.formatter.format
    h.formatter.format = lambda record: (calls.append(("format", record.msg)), orig(record))[1]
    return lambda: delattr(h.formatter, "format")


def _formatter_dict_replaced(h, calls):
    # Neither the dictionary replaced nor its replacement is kept: the
    # next one may be made where a dropped one lay.
    formatter = h.formatter
    orig = formatter.format
    formatter.__dict__ = dict(formatter.__dict__,
                              format=lambda record: (calls.append(("format", record.msg)), orig(record))[1])

    def undo():
        formatter.__dict__ = {k: v for k, v in formatter.__dict__.items() if k != "format"}
    return undo


class _RecordingFile(io.TextIOWrapper):
    def write(self, text):
        self.calls.append(("own stream write", text))
        return super().write(text)


def _own_stream(h, calls):
    path = h.logfile + ".own"
    stream = _RecordingFile(open(path, "ab"), encoding="utf-8")
    stream.calls = calls
    old = h.setStream(stream)

    def undo():
        h.setStream(old).close()
    return undo


def _detached(h, calls):
    h.stream.detach()  # the buffer is dropped, its file closed
    gc.collect()
    return None


# name: change(handler, calls) -> undo, or None
CHANGES = {
    "write set on the stream": _stream_write,
    "flush set on the stream": _stream_flush,
    "write set on the stream's buffer": _buffer_write,
    "write set on the stream's raw file": _raw_write,
    "write patched with unittest.mock": _mock_patch,
    "write stored in the stream's dictionary": _stream_dict_entry,
    "format set on the formatter": _formatter_format,
    "formatter dictionary replaced by one holding format": _formatter_dict_replaced,
    "stream of the caller's with its own write": _own_stream,
    "stream detached": _detached,
}


def emit_through_interpreter(handler):
    handler.emit = logging.StreamHandler.emit.__get__(handler)


@pytest.mark.parametrize("first", ["before", "after"], ids=["changed before the first record",
                                                           "changed after the first record"])
@pytest.mark.parametrize("case", CHANGES)
def test_methods_set_on_what_the_handler_writes_through_are_called(zarvo, tmp_path, case, first):
    """The C++ emit calls them as the interpreter's emit does, in the same
    order with the same arguments, and writes the same bytes; once they are
    taken away again, the records go on landing where they did."""
    records = [zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, msg, (), None)
               for msg in ("first", "caf\u00e9", "two\nlines", "after the change was undone")]
    results = {}
    for side in ("fast", "slow"):
        (tmp_path / side).mkdir()
        handler = zarvo.TaskLogHandler(str(tmp_path / side / "run.log"))
        if side == "slow":
            emit_through_interpreter(handler)
        calls, failures = [], []
        handler.handleError = lambda record, failed=failures: failed.append((record.msg, repr(sys.exc_info()[1])))
        if first == "after":
            handler.handle(records[0])
        undo = CHANGES[case](handler, calls)
        for record in records[first == "after":3]:
            handler.handle(record)
        if undo:
            undo()
        handler.handle(records[3])
        try:
            handler.close()
        except ValueError:  # a detached stream
            pass
        files = {p.name: p.read_bytes() for p in sorted((tmp_path / side).iterdir())}
        results[side] = (calls, failures, files)
    assert results["fast"] == results["slow"]
    calls, failures, files = results["fast"]
    if case == "stream detached":
        assert len(failures) == 4 - (first == "after")
    else:
        assert calls and not failures
        assert files["run.log"].endswith(b": after the change was undone\n")


def test_the_layers_of_a_file_keep_their_one_attribute_dictionary(tmp_path):
    """The handler watches these dictionaries for a write or flush of their
    own, and relies on each layer keeping the one it has."""
    with open(tmp_path / "run.log", "a") as f:
        for layer in (f, f.buffer, f.buffer.raw):
            with pytest.raises(AttributeError):
                layer.__dict__ = {}
