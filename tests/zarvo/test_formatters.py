import logging
import sys

import pytest

ESC = "\x1b"
TASK_LINE = "12: h1: 2020-05-04T13:45:10: %SCRIPT-6-INFO: %[pid=4242][pname=MainProcess]: Starting"
SCREEN_LINE = "2020-05-04T13:45:10: %SCRIPT-INFO: Starting"


@pytest.fixture
def example(make_record, fixed_time, zarvo):
    """The worked example: record 12 on host h1, logger __main__, INFO, Starting."""
    def make(msg="Starting", **kw):
        record = make_record(msg=msg, **kw)
        record.seqnum = 12
        record.hostname = "h1"
        record.tags = zarvo.ZarvoLogTags(pid=4242, pname="MainProcess")
        return record
    return make


class Generic:
    """Mixin that sends every line through the interpreter's own template filling."""
    def formatMessage(self, record):
        return super().formatMessage(record)


def test_templates_and_timestamp_format(zarvo):
    assert zarvo.ScreenFormatter.TIMESTAMP_FORMAT == "%Y-%m-%dT%H:%M:%S"
    assert zarvo.ScreenFormatter.MESSAGE_FORMAT == \
        "%(asctime)s: %%%(zarvo_appname)s-%(zarvo_msgname)s: %(message)s"
    assert zarvo.ColouredScreenFormatter.MESSAGE_FORMAT == \
        "%(asctime)s: %%%(zarvo_appname)s-%(zarvo_msgname)s: %(coloured_message)s"
    assert zarvo.TaskLogFormatter.MESSAGE_FORMAT == \
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(zarvo_appname)s-%(zarvo_sev)s-%(zarvo_msgname)s: %(tags)s%(message)s"
    assert zarvo.ColouredTaskLogFormatter.MESSAGE_FORMAT == (
        "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(zarvo_appname)s-%(zarvo_sev)s-%(zarvo_msgname)s: "
        "%(tags)s%(coloured_message)s")
    colour = sys.modules["ombix.log.colour"]
    assert zarvo.ColouredTaskLogFormatter.__mro__ == (
        zarvo.ColouredTaskLogFormatter, colour.ColouredLogLevelFormatter, colour.ColourizingFormatter,
        zarvo.TaskLogFormatter, zarvo.ScreenFormatter, zarvo.ZarvoLogFormatter, logging.Formatter, object)


@pytest.mark.parametrize("cls, expected", [("TaskLogFormatter", TASK_LINE), ("ScreenFormatter", SCREEN_LINE),
                                           ("ColouredTaskLogFormatter", TASK_LINE),
                                           ("ColouredScreenFormatter", SCREEN_LINE)])
def test_golden_lines_of_the_worked_example(zarvo, example, cls, expected):
    formatter = getattr(zarvo, cls)()
    assert formatter.format(example()) == expected
    generic = type("G", (Generic, getattr(zarvo, cls)), {})()
    assert generic.format(example()) == expected


@pytest.mark.parametrize("msg, task, screen", [
    ("", "%[pid=4242][pname=MainProcess]: ", "%SCRIPT-INFO: "),
    ("word\n", "%[pid=4242][pname=MainProcess]: word\n", "%SCRIPT-INFO: word\n"),
    ("100% done: ok", "%[pid=4242][pname=MainProcess]: 100% done: ok", "%SCRIPT-INFO: 100% done: ok"),
    ("ünïcødé ✓", "%[pid=4242][pname=MainProcess]: ünïcødé ✓", "%SCRIPT-INFO: ünïcødé ✓"),
])
def test_one_line_messages(zarvo, example, msg, task, screen):
    assert zarvo.TaskLogFormatter().format(example(msg)) == "12: h1: 2020-05-04T13:45:10: %SCRIPT-6-INFO: " + task
    assert zarvo.ScreenFormatter().format(example(msg)) == "2020-05-04T13:45:10: " + screen


def test_message_arguments_are_merged(zarvo, example):
    line = zarvo.ScreenFormatter().format(example("%s of %d", args=("3", 4)))
    assert line == "2020-05-04T13:45:10: %SCRIPT-INFO: 3 of 4"


def test_two_lines_get_their_own_headers_numbers_and_part_tags(zarvo, example):
    record = example("first\r\nsecond")
    text = zarvo.TaskLogFormatter().format(record)
    n2 = record.parts[1].seqnum
    assert text == (
        "12: h1: 2020-05-04T13:45:10: %SCRIPT-6-INFO: %[part=12.1/2][pid=4242][pname=MainProcess]: first\n"
        f"{n2}: h1: 2020-05-04T13:45:10: %SCRIPT-6-INFO: %[part=12.2/2][pid=4242][pname=MainProcess]: second")
    assert zarvo.ScreenFormatter().format(record) == \
        "2020-05-04T13:45:10: %SCRIPT-INFO: first\n2020-05-04T13:45:10: %SCRIPT-INFO: second"


def _raise():
    raise ValueError("bad value")


@pytest.mark.parametrize("msg, first_lines", [("failed", ["failed"]), ("failed\n", ["failed"]), ("", [""])])
def test_exception_text_becomes_lines_of_the_message(zarvo, example, msg, first_lines):
    try:
        _raise()
    except ValueError:
        record = example(msg, exc_info=sys.exc_info())
    lines = zarvo.ScreenFormatter().format(record).split("\n")
    messages = [line.split("%SCRIPT-INFO: ", 1)[1] for line in lines]
    assert messages[:len(first_lines)] == first_lines
    assert messages[len(first_lines)] == "Traceback (most recent call last):"
    assert messages[-1] == "ValueError: bad value"
    assert all(line.startswith("2020-05-04T13:45:10: %SCRIPT-INFO: ") for line in lines)
    assert record.exc_text.endswith("ValueError: bad value")


def test_exc_text_without_exc_info_and_stack_info_are_attached(zarvo, example):
    record = example("m", sinfo="Stack (most recent call last):\n  here")
    record.exc_text = "Traceback line"
    text = zarvo.ScreenFormatter().format(record)
    assert [line.split(": ", 2)[2] for line in text.split("\n")] == [
        "m", "Traceback line", "Stack (most recent call last):", "  here"]


def test_coloured_lines_are_painted_one_by_one(zarvo, example):
    record = example("a\nb", level=logging.WARNING)
    text = zarvo.ColouredScreenFormatter().format(record)
    assert text.split("\n") == [f"2020-05-04T13:45:10: %SCRIPT-WARNING: {ESC}[33m{w}{ESC}[0m{ESC}[39m"
                                for w in "ab"]
    task = zarvo.ColouredTaskLogFormatter().format(example("x", level=logging.INFO))
    assert task == TASK_LINE[:-len("Starting")] + "x"


def test_screen_and_task_log_share_the_parts_of_one_record(zarvo, logger, fixed_time):
    import io
    out_screen, out_task = io.StringIO(), io.StringIO()
    logger.addHandler(zarvo.ScreenHandler(stream=out_screen, coloured=False))
    task = zarvo.TaskLogHandler(None)
    task.stream = out_task
    logger.addHandler(task)
    logger.info("one\ntwo\nthree")
    task_lines = out_task.getvalue().splitlines()
    assert len(task_lines) == 3 and len(out_screen.getvalue().splitlines()) == 3
    numbers = [int(line.split(":")[0]) for line in task_lines]
    assert numbers == [numbers[0], numbers[0] + 1, numbers[0] + 2]


def test_plain_record_and_bad_arguments_raise(zarvo):
    record = logging.LogRecord("x", logging.INFO, "", 0, "m", (), None)
    with pytest.raises(TypeError):
        zarvo.TaskLogFormatter().format(record)
    assert record.message == "m"
    with pytest.raises(TypeError):
        zarvo.ScreenFormatter("%(message)s")
    with pytest.raises(TypeError):
        zarvo.TaskLogFormatter(datefmt="%H")
    missing = logging.LogRecord("x", logging.INFO, "", 0, "m", (), None)
    missing.__class__ = zarvo.ZarvoLogRecord
    with pytest.raises(ValueError, match="zarvo_appname"):
        zarvo.ScreenFormatter().format(missing)


def test_construction_installs_the_record_factory(zarvo):
    logging.setLogRecordFactory(logging.LogRecord)
    try:
        zarvo.ZarvoLogFormatter()
        assert logging.getLogRecordFactory() is zarvo.ZarvoLogRecord
        logging.setLogRecordFactory(logging.LogRecord)
        with pytest.raises(TypeError):
            zarvo.ScreenFormatter(1)
        assert logging.getLogRecordFactory() is logging.LogRecord
    finally:
        logging.setLogRecordFactory(zarvo.ZarvoLogRecord)


def test_time_comes_from_get_time(zarvo, make_record, monkeypatch):
    import datetime
    formatter = zarvo.ScreenFormatter()
    record = make_record()
    assert formatter.converter(record.created) == zarvo.get_time(record.created).timetuple()
    for when in (datetime.datetime(2001, 2, 3, 4, 5, 6), datetime.datetime(2030, 12, 31, 23, 59, 59)):
        monkeypatch.setattr(zarvo, "get_time", lambda seconds, when=when: when)
        assert formatter.format(make_record()).startswith(when.strftime("%Y-%m-%dT%H:%M:%S: "))
    plain = zarvo.ZarvoLogFormatter("%(asctime)s|%(message)s")
    record = make_record(msg="m")
    assert plain.format(record) == "2030-12-31 23:59:59,%03d|m" % record.msecs


def test_timestamp_format_of_a_subclass_is_used(zarvo, make_record, fixed_time):
    class Minutes(zarvo.ScreenFormatter):
        TIMESTAMP_FORMAT = "%H:%M"
    record = make_record()
    assert Minutes().format(record).startswith("13:45: %SCRIPT-INFO: ")
    assert zarvo.ScreenFormatter().format(record).startswith("2020-05-04T13:45:10: ")


def test_an_empty_date_format_gives_the_default_layout(zarvo, make_record, fixed_time):
    record = make_record(msg="m")
    text = zarvo.ZarvoLogFormatter("%(asctime)s|%(message)s", datefmt="").format(record)
    assert text == "2020-05-04 13:45:10,%03d|m" % record.msecs


def test_a_replaced_get_time_is_asked_for_every_record(zarvo, make_record, monkeypatch):
    import datetime
    import itertools
    minutes = itertools.count(1)
    monkeypatch.setattr(zarvo, "get_time", lambda seconds: datetime.datetime(2020, 1, 1, 0, next(minutes)))
    formatter = zarvo.ScreenFormatter()
    first, second = make_record(), make_record()
    second.created = first.created  # the same second
    assert [formatter.format(r)[:19] for r in (first, second)] == ["2020-01-01T00:01:00", "2020-01-01T00:02:00"]


@pytest.mark.parametrize("how", ["list", "getattr"])
def test_parts_that_are_not_a_tuple_are_used_as_they_stand(zarvo, make_record, fixed_time, how):
    donor = make_record(msg="x\ny")
    zarvo.ScreenFormatter().format(donor)
    own = list(donor.parts)
    if how == "list":
        record = make_record(msg="a\nb")
        record.parts = own
    else:
        class Supplied(zarvo.ZarvoLogRecord):
            def __getattr__(self, name):
                if name == "parts":
                    return own
                raise AttributeError(name)
        record = Supplied("__main__", logging.INFO, __file__, 1, "a\nb", (), None)
    assert zarvo.ScreenFormatter().format(record) == \
        "2020-05-04T13:45:10: %SCRIPT-INFO: x\n2020-05-04T13:45:10: %SCRIPT-INFO: y"
    record.message = "a\nb"
    assert list(record) == own
    record.parts = ["not", "records"] if how == "list" else own
    if how == "list":
        with pytest.raises(AttributeError):
            zarvo.ScreenFormatter().format(record)


@pytest.mark.parametrize("cls", ["ScreenFormatter", "TaskLogFormatter"])
def test_a_field_whose_text_changes_the_line_fields_is_filled_as_the_template_reads(zarvo, example, cls):
    # str() of the message name replaces every part's message: the template
    # reads the message after the name, so each line shows the new message
    # (and the replaced one, freed meanwhile, is never read).
    record = example("first line\nsecond line")

    class Rewriting:
        def __str__(self):
            for n, part in enumerate(record.parts):
                part.message = f"new{n}" + "!" * n
            return "MSG"
    record.zarvo_msgname = Rewriting()
    generic = type("G", (Generic, getattr(zarvo, cls)), {})
    expected = generic().format(record).splitlines()
    del record.parts  # built again (part 2 draws a new number)
    lines = getattr(zarvo, cls)().format(record).splitlines()
    assert [l.rsplit(": ", 1)[1] for l in lines] == ["new0", "new1!"]
    assert [l.split(": ", 1)[1] for l in lines] == [l.split(": ", 1)[1] for l in expected]


@pytest.mark.parametrize("cls", ["ScreenFormatter", "TaskLogFormatter"])
def test_record_fields_that_are_properties_of_its_class_are_read_and_set_through_them(zarvo, fixed_time, cls):
    class Dressed(zarvo.ZarvoLogRecord):
        @property
        def msg(self):
            return self.__dict__["msg"].upper()

        @msg.setter
        def msg(self, value):
            self.__dict__["msg"] = value

        @property
        def asctime(self):
            return self.__dict__["asctime"]

        @asctime.setter
        def asctime(self, value):
            self.__dict__["asctime"] = "at " + value

    record = Dressed("__main__", logging.INFO, __file__, 1, "quiet words", (), None)
    generic = type("G", (Generic, getattr(zarvo, cls)), {})
    expected = generic().format(record)
    del record.message
    assert getattr(zarvo, cls)().format(record) == expected
    assert expected.startswith("at 2020-05-04T13:45:10") or ": at 2020-05-04T13:45:10: " in expected
    assert expected.endswith(": QUIET WORDS")


def test_tag_texts_follow_each_records_own_tags(zarvo, example):
    """Records in a row whose tags share values, differ in one value or key,
    or hold keys on both sides of "part", each get their own tags text."""
    formatter = zarvo.TaskLogFormatter()
    shared_name = "MainProcess"
    tag_sets = [
        {"pid": 4242, "pname": shared_name},
        {"pid": 4242, "pname": shared_name},
        {"pid": 4243, "pname": shared_name},
        {"pid": 4242, "pname": "Other"},
        {"pid": 4242, "pname": shared_name, "tid": 7, "tname": "Thread-1"},
        {"a": "before part", "pid": 4242, "zz": "after part"},
        {},
        {"part": "set by the caller", "pid": 1},
        {"pid": 2**70, "pname": "caf\u00e9"},
        {"pid": 4242, "pname": shared_name},
    ]

    def text_of(tags):
        return "%" + "".join("[%s=%s]" % kv for kv in sorted(tags.items())) + ": " if tags else ""
    for tags in tag_sets:
        for msg in ("one line", "two\nlines"):
            record = example(msg)
            record.tags = zarvo.ZarvoLogTags(**tags)
            lines = formatter.format(record).split("\n")
            if len(lines) == 1:
                expected = [text_of(tags) + msg]
            else:
                expected = [text_of(dict(tags, part=part.tags["part"])) + part.message for part in record.parts]
            assert [line.split("-6-INFO: ", 1)[1] for line in lines] == expected, tags
            assert str(record.tags) == text_of(tags)


class MeddlingRecord:
    """A record class whose own __setattr__ changes a part once the parts
    are stored on the record."""
    def __setattr__(self, name, value):
        super().__setattr__(name, value)
        if name == "parts":
            value[1].__dict__[self.meddle_field] = "changed after"


@pytest.mark.parametrize("cls, field", [("TaskLogFormatter", "hostname"), ("TaskLogFormatter", "tags"),
                                        ("TaskLogFormatter", "seqnum"), ("ScreenFormatter", "zarvo_appname")])
@pytest.mark.parametrize("when", ["while the parts are built", "after the parts are built"])
def test_each_line_part_shows_its_own_fields_when_code_changes_them(zarvo, make_record, fixed_time, monkeypatch,
                                                                     cls, field, when):
    """The line parts of a record share its header fields only while no code
    has changed the record or a part: here a number source of the caller's
    changes the record between two parts, or the record's own __setattr__
    changes a part after they are built."""
    import itertools
    if when == "while the parts are built":
        record = make_record(msg="first\nsecond\nthird")
        numbers = itertools.count(100)

        def changed():
            n = next(numbers)
            if field == "tags":  # the record's tags replaced (the old ones freed)
                return zarvo.ZarvoLogTags(pid=n, pname="changed while building")
            return n if field == "seqnum" else "changed while building %d" % n

        class Source(dict):
            def __getitem__(self, process):
                setattr(record, field, changed())
                return numbers
        monkeypatch.setattr(zarvo, "LOG_SEQUENCE_COUNTER", Source())
    else:
        meddling = type("Meddling", (MeddlingRecord, zarvo.ZarvoLogRecord), {"meddle_field": field})
        record = meddling("__main__", logging.INFO, __file__, 1, "first\nsecond\nthird", (), None)
    fast = getattr(zarvo, cls)().format(record)
    # The same parts, through the interpreter's own template filling.
    generic = type("G", (Generic, getattr(zarvo, cls)), {})
    assert fast == generic().format(record)
    first, _, third = record.parts
    if when == "while the parts are built":
        # The third part is built after the first number was drawn: it holds
        # the record's values as they were changed then.
        if field == "tags":
            assert (third.tags["pid"], third.tags["pname"]) == (100, "changed while building")
        elif field == "seqnum":
            assert third.tags["part"] == "100.3/3"
        else:
            assert getattr(third, field) == "changed while building 100"
        assert getattr(first, field) != getattr(third, field)
    else:
        assert getattr(record.parts[1], field) == "changed after" != getattr(first, field)


@pytest.mark.parametrize("method", ["__new__", "__init__", "__setitem__"])
def test_a_tags_class_whose_methods_change_the_record_shows_each_parts_own_fields(zarvo, make_record, fixed_time,
                                                                                  monkeypatch, method):
    """Methods given to the tags class run where the interpreter's steps run
    them (copying a part's tags calls the class, setting its `part` tag its
    item setter) and change the record while its parts are built: each line
    shows its own part's fields."""
    import itertools
    record = make_record(msg="first\nsecond\nthird")
    numbers = itertools.count()
    stock = {"__new__": lambda cls, *a, **k: dict.__new__(cls), "__init__": dict.__init__,
             "__setitem__": dict.__setitem__}[method]

    def meddling(*args, **kwargs):
        record.hostname = "changed %d" % next(numbers)
        return stock(*args, **kwargs)
    monkeypatch.setattr(zarvo.ZarvoLogTags, method, meddling)
    fast = zarvo.TaskLogFormatter().format(record)
    generic = type("G", (Generic, zarvo.TaskLogFormatter), {})
    assert fast == generic().format(record)
    assert len({part.hostname for part in record.parts}) > 1
    assert all(type(part.tags) is zarvo.ZarvoLogTags and part.tags["pid"] == record.tags["pid"]
               for part in record.parts)


@pytest.mark.parametrize("field", ["hostname", "seqnum", "tags", "zarvo_appname"])
def test_parts_built_while_the_record_dictionary_is_replaced_are_those_of_the_part_class(
        zarvo, make_record, fixed_time, monkeypatch, field):
    """A number source of the caller's that gives the record a new attribute
    dictionary between two parts: the parts are those the (called) part
    class builds, and each line shows its own part's fields."""
    import itertools

    def build(through_the_class):
        record = make_record(msg="first\nsecond\nthird\nfourth")
        record.seqnum = 7
        numbers = itertools.count(100)

        class Source(dict):
            def __getitem__(self, process):
                n = next(numbers)
                new = {"hostname": "other%d" % n, "seqnum": 5000 + n, "zarvo_appname": "APP%d" % n,
                       "tags": zarvo.ZarvoLogTags(pid=n, pname="swapped")}[field]
                record.__dict__ = dict(record.__dict__, **{field: new})
                return numbers
        monkeypatch.setattr(zarvo, "LOG_SEQUENCE_COUNTER", Source())
        if through_the_class:
            stock = zarvo.ZarvoLogRecordPart.__init__
            monkeypatch.setattr(zarvo.ZarvoLogRecordPart, "__init__", lambda self, *a, **k: stock(self, *a, **k))
        lines = [getattr(zarvo, cls)().format(record) for cls in ("TaskLogFormatter", "ScreenFormatter")]
        generic = [type("G", (Generic, getattr(zarvo, cls)), {})().format(record)
                   for cls in ("TaskLogFormatter", "ScreenFormatter")]
        monkeypatch.undo()
        assert lines == generic
        return [(p.seqnum, dict(p.tags), p.hostname, p.zarvo_appname) for p in record.parts]

    assert build(False) == build(True)


def test_a_collection_while_parts_are_built_leaves_them_whole(zarvo, make_record, fixed_time):
    """Garbage collected while the parts are built runs a finalizer that gives
    the record a new number and tags (the old ones freed): each line shows
    its own part's fields (a sanitizer build sees any stale reference)."""
    import gc

    target = []

    class Cycle:
        def __init__(self):
            self.me = self

        def __del__(self):
            if target:
                record = target[0]
                record.seqnum = record.seqnum + 10**20
                record.tags = zarvo.ZarvoLogTags(pid=record.seqnum, pname="from a finalizer")
            Cycle()

    formatter = zarvo.TaskLogFormatter()
    generic = type("G", (Generic, zarvo.TaskLogFormatter), {})()
    threshold = gc.get_threshold()
    try:
        for lines in range(2, 8):
            for limit in (1, 2, 3):
                record = make_record(msg="\n".join("line %d" % i for i in range(lines)))
                record.tags = zarvo.ZarvoLogTags(pid=10**19, pname="original")
                target[:] = [record]
                Cycle()
                gc.set_threshold(limit)
                text = formatter.format(record)
                gc.set_threshold(*threshold)
                target.clear()
                assert text == generic.format(record)
    finally:
        gc.set_threshold(*threshold)
        target.clear()
        gc.collect()


def test_a_key_whose_comparison_runs_code_keeps_the_part_by_part_reading(zarvo, make_record, fixed_time):
    """A record dictionary with a key of another type that compares equal to
    nothing but runs code when compared: lines are read field by field from
    each part, as the template reads them."""
    record = make_record(msg="first\nsecond")
    record.seqnum = 12
    compared = []

    class Key:
        def __hash__(self):
            return hash("message")

        def __eq__(self, other):
            compared.append(other)
            return False
    record.__dict__[Key()] = 1
    generic = type("G", (Generic, zarvo.TaskLogFormatter), {})()
    assert zarvo.TaskLogFormatter().format(record) == generic.format(record)
    assert compared  # the test does reach a comparison


class Counted:
    """A field value whose text counts the calls of its __str__."""
    def __init__(self):
        self.calls = 0

    def __str__(self):
        self.calls += 1
        return "call %d" % self.calls


def _counted_in(record, where):
    counted = Counted()
    if where == "tag":
        record.tags = record.tags.copy()
        record.tags["zz"] = counted
    else:
        setattr(record, where, counted)
    return counted


# cls, where the counted value sits, the message, what breaks the line
# layout after that value's text was made: a lone surrogate in the message
# (on its only line or its second), or a template key missing from the record
FIELD_TEXT_CASES = [
    ("TaskLogFormatter", "zarvo_msgname", "bad \udcff", None),
    ("TaskLogFormatter", "tag", "bad \udcff", None),
    ("TaskLogFormatter", "hostname", "fine\nbad \udcff\nfine again", None),
    ("TaskLogFormatter", "zarvo_sev", "one line", "tags"),
    ("TaskLogFormatter", "tag", "two\nlines", "message"),
    ("ScreenFormatter", "zarvo_appname", "bad \udcff", None),
    ("ScreenFormatter", "zarvo_msgname", "fine\nbad \udcff", None),
]


@pytest.mark.parametrize("cls, where, msg, missing", FIELD_TEXT_CASES,
                         ids=["%s-%s-%s" % (c[0], c[1], "no " + c[3] if c[3] else "%d lines" % len(c[2].splitlines()))
                              for c in FIELD_TEXT_CASES])
def test_each_fields_text_is_made_once_per_line(zarvo, example, cls, where, msg, missing):
    """A line the C++ layout cannot finish is filled by the generic path
    without making any field's text a second time: each line shows the
    first text, as on the interpreter's path, where __str__ runs once per
    line."""
    record = example(msg)
    counted = _counted_in(record, where)
    formatter = getattr(zarvo, cls)()
    generic = type("G", (Generic, getattr(zarvo, cls)), {})()
    lines = len(msg.splitlines())

    def run(f):
        counted.calls = 0
        if missing:
            for item in (record.parts if lines > 1 else [record]):
                item.__dict__.pop(missing, None)
            with pytest.raises(ValueError, match="Formatting field not found in record: '%s'" % missing):
                f.format(record)
            return None
        return f.format(record).encode("utf-8", "surrogatepass")  # (reports never carry a lone surrogate)

    if missing and lines > 1:
        formatter.format(record)  # builds the parts
    fast = run(formatter)
    fast_calls = counted.calls
    assert fast == run(generic)  # the same parts, through formatMessage
    assert fast_calls == counted.calls == (1 if missing else lines)
    if not missing:
        # line n shows the n-th text: the parts share the one value
        assert [b"call %d" % n in line for n, line in enumerate(fast.split(b"\n"), 1)] == [True] * lines
        assert b"call %d" % (lines + 1) not in fast

