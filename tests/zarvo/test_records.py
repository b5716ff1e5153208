import logging
import sys
import threading
import tracemalloc

import pytest


def test_sequence_numbers_count_per_process_and_every_record_is_a_zarvo_record(zarvo, logger, make_record):
    first, second = make_record(), make_record()
    assert second.seqnum == first.seqnum + 1
    assert isinstance(first, logging.LogRecord)
    seen = []
    logger.addFilter(lambda r: seen.append(r) or False)
    logger.info("x")
    assert type(seen[0]) is zarvo.ZarvoLogRecord and seen[0].seqnum > second.seqnum


def test_records_from_two_threads_get_distinct_numbers(make_record):
    numbers = []

    def work():
        numbers.extend(make_record().seqnum for _ in range(200))
    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(numbers)) == 800


@pytest.mark.parametrize("name, app, msgname", [
    ("__main__", "SCRIPT", "INFO"),
    ("ombix.log.zarvo", "LOG", "INFO"),
    ("ombix.log.tcl.proc", "TCL", "PROC"),
    ("ombix.log.tcl.proc.step", "TCL", "PROC"),
    ("ombix.log.tcl.", "TCL", ""),
    ("ombix.vetrix.testscript.x", "SCRIPT", "INFO"),
    ("regression.suite.x", "SUITE", "INFO"),
    ("zarvo_shared.lib", "LIB", "INFO"),
    ("qel_shared.tools.y", "TOOLS", "INFO"),
    ("zarvo_shared", "ZARVO_SHARED", "INFO"),
    ("root", "ROOT", "INFO"),
    ("asyncio", "ASYNCIO", "INFO"),
    ("__main__.sub", "__MAIN__", "INFO"),
    ("ombix.", "", "INFO"),
    ("", "", "INFO"),
    ("straße.x", "STRASSE", "INFO"),
])
def test_application_and_message_names(name, app, msgname, make_record):
    record = make_record(name=name)
    assert (record.zarvo_appname, record.zarvo_msgname) == (app, msgname)


@pytest.mark.parametrize("level, levelname, sev", [
    (logging.DEBUG, "DEBUG", 7), (logging.INFO, "INFO", 6), (logging.WARNING, "WARNING", 4),
    (logging.ERROR, "ERROR", 3), (logging.CRITICAL, "CRITICAL", 2), (5, "Level 5", 6), (0, "NOTSET", 6),
])
def test_severity_by_level_name(level, levelname, sev, make_record):
    record = make_record(level=level)
    assert (record.levelname, record.zarvo_sev, record.zarvo_msgname) == (levelname, sev, levelname)


def test_registered_level_names_and_a_changed_map(zarvo, monkeypatch, make_record):
    assert make_record(level=55).levelname == "Level 55"
    monkeypatch.setitem(logging._levelToName, 55, "EMERGENCY")
    assert make_record(level=55).levelname == "EMERGENCY"
    assert make_record(level=55).zarvo_sev == 0
    changed = dict(zarvo.ZARVO_MSG_SEV_MAP, INFO=9)
    monkeypatch.setattr(zarvo, "ZARVO_MSG_SEV_MAP", changed)
    assert make_record(level=5).zarvo_sev == 9
    del changed["INFO"]
    with pytest.raises(KeyError):
        make_record(level=logging.DEBUG)


def test_constants(zarvo):
    assert list(zarvo.ZARVO_MSG_SEV_MAP.items()) == [
        ("EMERGENCY", 0), ("ALERT", 1), ("CRITICAL", 2), ("ERROR", 3), ("WARNING", 4), ("NOTICE", 5),
        ("INFO", 6), ("DEBUG", 7)]
    counter = zarvo.LOG_SEQUENCE_COUNTER.default_factory()
    assert (next(counter), next(counter)) == (0, 1)


def test_record_tags_name_the_threads_only_while_several_run(zarvo, make_record):
    record = make_record()
    assert record.tags == {"pid": record.process, "pname": record.processName}
    assert str(record.tags) == f"%[pid={record.process}][pname={record.processName}]: "
    stop = threading.Event()
    t = threading.Thread(target=stop.wait)
    t.start()
    try:
        record = make_record()
    finally:
        stop.set()
        t.join()
    assert set(record.tags) == {"pid", "pname", "tid", "tname"}
    assert record.tags["tid"] == record.thread and record.tags["tname"] == record.threadName


def test_tags_text_and_copy(zarvo):
    Tags = zarvo.ZarvoLogTags
    assert str(Tags()) == ""
    assert str(Tags(tname="Thread-1", pid=812, part="17.2/3", tid=903, pname="MainProcess")) == \
        "%[part=17.2/3][pid=812][pname=MainProcess][tid=903][tname=Thread-1]: "
    assert str(Tags(a="x]=y", n=None)) == "%[a=x]=y][n=None]: "
    tags = Tags(pid=1)
    copy = tags.copy()
    copy["x"] = 2
    assert type(copy) is Tags and tags == {"pid": 1}

    class Sub(Tags):
        pass
    assert type(Sub(a=1).copy()) is Sub
    with pytest.raises(TypeError):
        Tags({1: "x"}).copy()
    with pytest.raises(TypeError):
        str(Tags({1: "x", "a": "y"}))
    assert str(Tags({"b": 1, "é": 2, "a": 3})) == "%[a=3][b=1][é=2]: "


def test_extra_keys_of_the_zarvo_fields_are_refused(logger):
    with pytest.raises(KeyError):
        logger.info("x", extra={"seqnum": 1})


def test_records_made_without_a_text_logger_name_get_empty_names(zarvo):
    record = logging.makeLogRecord({"msg": "hello", "name": "ombix.log.zarvo"})
    assert type(record) is zarvo.ZarvoLogRecord
    assert record.getMessage() == "hello"
    assert record.zarvo_sev == 6
    bare = zarvo.ZarvoLogRecord(None, logging.INFO, "", 0, "m", (), None)
    assert (bare.zarvo_appname, bare.zarvo_msgname) == ("", "")


@pytest.mark.parametrize("message, lines", [
    ("", None), ("one", None), ("one\n", None),
    ("a\nb", ["a", "b"]), ("a\r\nb", ["a", "b"]), ("a\rb", ["a", "b"]), ("a\x0cb", ["a", "b"]),
    ("a\x0bb\x1cc\x1dd\x1ee", list("abcde")), ("a\x85b\u2028c\u2029d", list("abcd")),
    ("a\n\nb", ["a", "", "b"]), ("a\nb\n", ["a", "b"]), ("\n", None), ("\n\n", ["", ""]),
    ("a\r\n\r\nb\r", ["a", "", "b"]),
    # around the number of lines whose places are kept while the text is scanned
    *[("\n".join(f"line {i}" for i in range(n)), [f"line {i}" for i in range(n)]) for n in (31, 32, 33, 40)],
])
def test_iteration_yields_the_record_or_one_part_per_line(zarvo, message, lines, make_record):
    record = make_record()
    record.message = message
    items = list(record)
    if lines is None:
        assert items == [record] and record.message == message
        assert not hasattr(record, "parts")
        return
    assert [p.message for p in items] == lines
    assert all(type(p) is zarvo.ZarvoLogRecordPart for p in items)
    n = record.seqnum
    assert [p.seqnum for p in items] == [n] + list(range(items[1].seqnum, items[1].seqnum + len(lines) - 1))
    assert [p.tags["part"] for p in items] == [f"{n}.{i}/{len(lines)}" for i in range(1, len(lines) + 1)]
    assert "part" not in record.tags


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r", "\x0b", "\x1e", "\x85", "\u2028", "\u2029", "\x1f", "\x7f"])
def test_line_ends_are_found_at_every_offset_in_long_lines(end, make_record):
    # Text is scanned several bytes at a time: a line end must be found
    # wherever it falls, after ASCII or other text.
    for prefix in ("", "\u00e9", "\u2603x"):
        for at in range(0, 19):
            message = prefix + "x" * at + end + "y" * (at % 11) + end + "tail " * 3
            record = make_record()
            record.message = message
            expected = message.splitlines()
            assert [p.message for p in record] == (expected if len(expected) > 1 else [message]), (prefix, at)


def test_parts_are_built_once_and_share_the_parents_values(zarvo, make_record):
    record = make_record(msg="a\nb\nc")
    record.message = "a\nb\nc"
    record.asctime = "T0"
    record.custom = object()
    first = list(record)
    record.message = "x\ny"
    record.asctime = "T1"
    assert list(record) == first and record.parts == tuple(first)
    assert make_record().seqnum == first[-1].seqnum + 1  # no numbers drawn on the second iteration
    part = first[1]
    assert part.asctime == "T0" and part.custom is record.custom and part.msg is record.msg
    assert part.getMessage() == "a\nb\nc"
    assert part.tags is not record.tags and part.tags["pid"] == record.tags["pid"]
    assert not hasattr(part, "parts")
    with pytest.raises(TypeError):
        iter(part)
    record.message = "single"
    assert list(record) == [record]


def test_iterating_without_a_message_fails_at_the_first_item(make_record):
    it = iter(make_record())
    with pytest.raises(AttributeError):
        next(it)


def test_part_constructor_takes_keywords_or_positions(zarvo, make_record):
    record = make_record()
    part = zarvo.ZarvoLogRecordPart(record, "line", 1, 2)
    assert (part.message, part.seqnum, part.tags["part"]) == ("line", record.seqnum, f"{record.seqnum}.1/2")
    with pytest.raises(TypeError):
        zarvo.ZarvoLogRecordPart(record, "line", 1)
    with pytest.raises(TypeError):
        zarvo.ZarvoLogRecordPart(record=record, message="m", index=1, total=1, extra=2)


@pytest.mark.parametrize("own, index, expected", [
    ({"process": 7}, 2, int),  # the part text and tags come from the parent's class
    ({}, 1, type(None)),  # no number is drawn (none copied either), so no process is needed
    ({}, 2, AttributeError),  # a number is drawn for a process the part does not have
])
def test_a_parent_without_its_own_fields_uses_its_class_or_fails_cleanly(zarvo, own, index, expected):
    class Parent:
        seqnum = 41
        tags = zarvo.ZarvoLogTags(pid=1)
    parent = Parent()
    parent.__dict__.update(own)
    if expected is AttributeError:
        with pytest.raises(AttributeError, match="process"):
            zarvo.ZarvoLogRecordPart(record=parent, message="m", index=index, total=3)
        return
    part = zarvo.ZarvoLogRecordPart(record=parent, message="m", index=index, total=3)
    assert dict(part.tags) == {"pid": 1, "part": f"41.{index}/3"} and Parent.tags == {"pid": 1}
    assert isinstance(vars(part).get("seqnum"), expected)


def test_host_name_is_asked_for_every_record(make_record, monkeypatch):
    import socket
    assert make_record().hostname == socket.gethostname()
    names = iter(["first", "second"])
    monkeypatch.setattr(socket, "gethostname", lambda: next(names))
    assert [make_record().hostname for _ in range(2)] == ["first", "second"]


@pytest.mark.parametrize("call, error", [
    (lambda z: z.ZarvoLogTags.__str__(5), AttributeError),
    (lambda z: z.ZarvoLogTags.copy(5), TypeError),
])
def test_tag_methods_called_on_other_objects_raise(zarvo, call, error):
    with pytest.raises(error):
        call(zarvo)
    assert zarvo.ZarvoLogTags.__str__(0) == ""


def test_the_modules_own_standard_module_names_are_read_at_call_time(zarvo, make_record, monkeypatch):
    import types
    monkeypatch.setattr(zarvo, "socket", types.SimpleNamespace(gethostname=lambda: "patched-host"))
    monkeypatch.setattr(zarvo, "threading", types.SimpleNamespace(active_count=lambda: 2))
    out = object()
    monkeypatch.setattr(zarvo, "sys", types.SimpleNamespace(stdout=out))
    record = make_record()
    assert record.hostname == "patched-host" and {"tid", "tname"} <= set(record.tags)
    assert zarvo.ScreenHandler().stream is out


@pytest.mark.parametrize("kind, first", [
    ("counting map, entry present", 400), ("counting map, entry missing", 300), ("plain dict", 100),
    ("other number source", 200),
])
def test_part_numbers_come_from_the_counter_map_in_place(zarvo, make_record, monkeypatch, kind, first):
    import collections
    import itertools
    record = make_record()
    record.message = "a\nb\nc"
    if kind == "plain dict":
        mapping = {record.process: itertools.count(100)}
    elif kind == "other number source":
        mapping = collections.defaultdict(lambda: iter([200, 201]))
    else:
        mapping = collections.defaultdict(lambda: itertools.count(300))
        if kind.endswith("present"):
            mapping[record.process] = itertools.count(400)
    monkeypatch.setattr(zarvo, "LOG_SEQUENCE_COUNTER", mapping)
    assert [p.seqnum for p in record] == [record.seqnum, first, first + 1]


def test_creating_a_process_counter_runs_no_code_that_could_draw_meanwhile(zarvo, make_record, monkeypatch):
    # A draw that creates the process's counter must be one step: code that
    # ran inside it (an import hook here, another thread in general) and drew
    # a number itself would otherwise get the same first number.
    import builtins
    import collections
    monkeypatch.setattr(zarvo, "LOG_SEQUENCE_COUNTER",
                        collections.defaultdict(zarvo.LOG_SEQUENCE_COUNTER.default_factory))
    real_import = builtins.__import__
    inner = []

    def hook(name, *args, **kwargs):
        if name == "itertools" and not inner:
            inner.append(None)
            inner[0] = make_record().seqnum
        return real_import(name, *args, **kwargs)
    monkeypatch.setattr(builtins, "__import__", hook)
    outer = make_record().seqnum
    monkeypatch.undo()
    assert outer not in inner


def _caller_text():
    """A text made at run time that only the test holds (no constant, no
    interned or cached text is the same object)."""
    return "".join(["text of the caller "] * 5000)


# A record's arguments as the logger passes them, and where one of them is
# replaced by the caller's text: (position, attribute that holds it).
PLAIN_CALL = ("ombix.held", logging.INFO, "/src/held.py", 7, "plain", (), None, "f", None)
GIVEN = {"logger name": (0, "name"), "path": (2, "pathname"), "message": (4, "msg"), "arguments": (5, "args"),
         "exception": (6, "exc_info"), "function": (7, "funcName"), "stack": (8, "stack_info")}


@pytest.mark.parametrize("path", ["stock", "interpreter"])
@pytest.mark.parametrize("given", list(GIVEN))
def test_nothing_a_record_is_given_outlives_the_record(zarvo, monkeypatch, given, path):
    if path == "interpreter":
        stock = logging.getLevelName
        monkeypatch.setattr(logging, "getLevelName", lambda level: stock(level))
    at, attribute = GIVEN[given]
    text = _caller_text()
    alone = sys.getrefcount(text)
    call = list(PLAIN_CALL)
    call[at] = text
    record = zarvo.ZarvoLogRecord(*call)
    del call
    assert getattr(record, attribute) is text and sys.getrefcount(text) > alone
    # Then a record of another logger and call site, given objects that are
    # not text for all the rest: what the logger and the code hold anyway
    # (their names, the call site) may be kept for the records that follow,
    # but nothing that was given with the record alone.
    thing = object()
    other = zarvo.ZarvoLogRecord("ombix.other", 5, "/src/other.py", 8, thing, [thing], thing, "g", thing)
    del record, other
    assert sys.getrefcount(text) == alone


def test_a_large_message_is_freed_with_its_record_when_an_object_is_logged_next(zarvo, tmp_path):
    # A logger made at run time (not registered), a message of one and one of
    # three lines of several megabytes through the handler, then an object.
    log = logging.Logger("ombix.held." + "run time")
    handler = zarvo.TaskLogHandler(str(tmp_path / "task.log"))
    log.addHandler(handler)
    try:
        for lines in (1, 3):
            tracemalloc.start()
            try:
                before = tracemalloc.get_traced_memory()[0]
                text = "\n".join(["x" * (4 << 20)] * lines)
                log.info(text)
                log.info(object())
                del text
                held = tracemalloc.get_traced_memory()[0] - before
            finally:
                tracemalloc.stop()
            assert held < 1 << 20, (lines, held)
    finally:
        log.removeHandler(handler)
        handler.close()
    with open(tmp_path / "task.log", encoding="utf-8") as f:
        written = f.read()
    assert written.count("x" * (4 << 20)) == 4 and written.count("<object object at") == 2
