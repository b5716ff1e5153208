"""Device-command executions found in a section's log window: the scan, the
execution records, the lookup by id and the process-wide cache."""
import io
import weakref

import pytest

from ombix.log.commands.parser.base import LogSection, Pattern

HOST = "lab-exec-07"


def rec(msg, n=1, host=HOST, stamp=None):
    """One task-log record line."""
    stamp = stamp or "2026-03-09T07:30:%02d" % (n % 60)
    return "%d: %s: %s: %%DEVICES-6-INFO: %%[pid=28374][pname=MainProcess]: %s\n" % (n, host, stamp, msg)


def raw(*lines):
    return "".join(line + "\n" for line in lines)


KEYS = ("start_line", "end_line", "start_time", "stop_time", "device", "execute_type", "title", "logs")


def reference_scan(lines, section):
    """The scan written plainly, with the module's own expressions, the
    section's own record-line and time methods and the interpreter's string
    operations: the judge of the tables below."""
    is_record, time_of = section._has_line_prefix, section._get_time

    found, cur = [], None
    for i, line in enumerate(lines):
        s = line.strip()
        if cur is not None and is_record(s):
            cur.update(end_line=i, stop_time=time_of(s))
            if "title" not in cur:
                first, n = cur["start_line"], i - cur["start_line"]
                if n <= 10:
                    cur["logs"] = "".join(lines[first:i]).rstrip()
                else:
                    cur["logs"] = "".join(lines[first:first + 10]) + "(truncate)"
            found.append(cur)
            cur = None
        if cur is not None and cur["execute_type"] == "ping" and "title" not in cur:
            m = Pattern.pattern_ping_ip.match(s)
            if m:
                cur["title"] = m.group("ip")
            continue
        if "+++" in s and is_record(s):
            msg = s.split("]: ", 1)[1] if "]: " in s else s[2:]
            m = Pattern.pattern_config_ping.match(msg) or Pattern.pattern_command.match(msg)
            if m:
                groups = {k: v for k, v in m.groupdict().items()}
                groups["execute_type"] = {"executing": "execute", "configure": "config"}.get(
                    groups["execute_type"], groups["execute_type"])
                cur = dict(start_line=i, start_time=time_of(s), **groups)
    return [{k: e[k] for k in KEYS if k in e} for e in found]


def found(section):
    return [{k: getattr(e, k) for k in KEYS if hasattr(e, k)} for e in section.child_execute.values()]


_names = iter(range(10**9))


@pytest.fixture
def section_of(archive, write):
    """section_of(text_or_bytes, log_start=0, log_size=-1, host=HOST, **record): a
    log section over a new task log holding the text."""

    def make(content, log_start=0, log_size=-1, host=HOST, **extra):
        name = "TaskLog.%d" % next(_names)
        write(name, content)
        record = {"log_file": name, "log_start": log_start, "log_size": log_size, "section_id": "sec-1", **extra}
        return LogSection(weakref.proxy(archive), record, host)

    return make


def lines_of(section):
    with open(section.logfile, "rb") as f:
        f.seek(section.log_start)
        # Lines end only at a line feed (not at the interpreter's other breaks).
        return io.StringIO(f.read().decode("utf-8"), newline="\n").readlines()


# -- the header expressions, line by line -----------------------------------

HEADERS = [
    # message, what the header opens (None: nothing)
    ("+++ R1: executing command 'show version' +++", ("R1", "execute", "show version")),
    ("+++ R1: execute command 'show clock' +++", ("R1", "execute", "show clock")),
    ("+++ R1: configure command 'hostname x' +++", ("R1", "config", "hostname x")),
    ("+++ R1: config +++", ("R1", "config", None)),
    ("+++ R1: ping +++", ("R1", "ping", None)),  # no target line: see the ping table
    ("+++ R1: executing command ''' +++", ("R1", "execute", "'")),
    ("+++ R1: executing command '' +++", None),
    ("+++ R1: executing command 'a' +++' +++", ("R1", "execute", "a' +++")),
    ("+++ R1: executing command 'a\tb  c' +++", ("R1", "execute", "a\tb  c")),
    ("+++ R1: executing command 'x' +++ more", None),
    ("+++ R1: config +++ more", None),
    ("+++ a:b: config +++", ("a:b", "config", None)),
    ("+++ ::: config +++", ("::", "config", None)),
    ("+++ : config +++", None),
    ("+++ R1 : config +++", None),
    ("+++ R1:  config +++", None),
    ("+++ R1: config  +++", None),
    ("+++ R1: configs +++", None),
    ("+++ R1: Executing command 'x' +++", None),
    ("+++ R1: executing  command 'x' +++", None),
    ("++++ R1: config +++", None),
    ("+++ R\u00a01: config +++", None),  # no-break space is white space
    ("+++ R1:\u00a0config +++", None),
    ("+++ R1: config +++\u00a0\u3000", ("R1", "config", None)),  # stripped away
    ("+++ rou\u0308ter-\u00e9\u6f22: config +++", ("rou\u0308ter-\u00e9\u6f22", "config", None)),
    ("+++ R1: executing command '\u00e9t\u00e9 \u2713' +++", ("R1", "execute", "\u00e9t\u00e9 \u2713")),
    ("+++ R1: executing command 'a]: b: c' +++", ("R1", "execute", "a]: b: c")),
]


@pytest.mark.parametrize("message, opens", HEADERS)
def test_header_messages_match_as_the_expressions_do(section_of, message, opens):
    text = rec(message, 1) + raw("out \u00e9", "two") + rec("done", 2)
    section = section_of(text)
    executions = found(section)
    assert executions == reference_scan(lines_of(section), section)
    if opens is None:
        assert executions == []
        return
    device, kind, title = opens
    (e,) = executions
    assert (e["device"], e["execute_type"], e.get("title")) == (device, kind, title)
    assert (e["start_line"], e["end_line"], e["start_time"], e["stop_time"]) == (0, 3, "07:30:01", "07:30:02")
    assert ("logs" in e) == (title is None)


PING_TARGETS = [
    ("Target IP address: 10.1.1.1", "10.1.1.1"),
    ("   Target IP address: 10.1.1.1 \r", "10.1.1.1"),
    ("Target IP address: ...", "..."),
    ("Target IP address: \u0661\u0662.\u0663", "\u0661\u0662.\u0663"),  # decimal digits of another script
    ("Target IP address: \uff11\uff10", "\uff11\uff10"),
    ("Target IP address: 1\u00b2", None),  # a digit, but not a decimal one
    ("Target IP address: 10.1.1.1x", None),
    ("Target IP address:  10.1.1.1", None),
    ("Target IP address: ", None),
    ("target IP address: 10.1.1.1", None),
    ("Target IP address: 10.1.1.1: h", None),
]


@pytest.mark.parametrize("target, title", PING_TARGETS)
def test_ping_target_lines(section_of, target, title):
    # A line that is no target is passed over; the target may come later.
    text = rec("+++ R2: ping +++", 1) + raw("Type escape sequence to abort.", target, "!!!!!") + rec("done", 2)
    section = section_of(text)
    (e,) = found(section)
    assert [e] == reference_scan(lines_of(section), section)
    assert e["execute_type"] == "ping" and e.get("title") == title
    if title is None:  # never named: its text, like a config's
        assert e["logs"] == "".join(lines_of(section)[:4]).rstrip()
    assert list(section.all_executions()[0]) == (
        ["execute_id", "title", "execute_type", "device", "start_time"] if title else
        ["execute_id", "execute_type", "device", "start_time", "logs"])


# -- the scan over whole windows --------------------------------------------

def test_command_execution_at_the_start_of_the_window(section_of):
    text = rec("+++ R1: executing command 'show version' +++", 7) + raw("v1.2", "uptime 3d") + rec("after", 8)
    section = section_of(text)
    (execution,) = section.child_execute.values()
    assert (execution.start_line, execution.end_line, execution.start_time) == (0, 3, "07:30:07")
    assert (execution.logfile, execution.parent_id, execution.section_log_start, execution.section_log_size) == (
        section.logfile, "sec-1", 0, -1)
    (listed,) = section.all_executions()
    assert listed == {"execute_id": execution.execute_id, "title": "show version", "execute_type": "execute",
                      "device": "R1", "start_time": "07:30:07"}
    assert list(listed) == ["execute_id", "title", "execute_type", "device", "start_time"]
    assert section.get_execution(listed["execute_id"]) is execution
    assert execution.read_logs() == lines_of(section)[:3]


@pytest.mark.parametrize("raw_lines, logs_lines, truncated", [
    (3, 4, False),
    (9, 10, False),
    (10, 10, True),
    (25, 10, True),
    (0, 1, False),  # a header closed by the next header: its own line
])
def test_text_of_an_execution_without_title(section_of, raw_lines, logs_lines, truncated):
    body = raw(*("  line %d  " % i for i in range(raw_lines)))
    text = rec("+++ R1: config +++", 1) + body + rec("+++ R2: config +++", 2) + rec("end", 3)
    section = section_of(text)
    first, second = found(section)
    lines = lines_of(section)
    joined = "".join(lines[:logs_lines])
    assert first["logs"] == (joined + "(truncate)" if truncated else joined.rstrip())
    assert (first["end_line"], second["start_line"]) == (raw_lines + 1, raw_lines + 1)
    assert second["logs"] == lines[raw_lines + 1].rstrip()


WINDOW_CASES = {
    "no headers": raw("plain", "lines") + rec("a record", 1),
    "header on the last line": rec("x", 1) + rec("+++ R1: config +++", 2),
    "header followed only by raw lines": rec("+++ R1: config +++", 1) + raw("a", "b"),
    "other host's header": rec("+++ R1: config +++", 1, host="other-host") + raw("a") + rec("x", 2),
    "other host's record does not close": (rec("+++ R1: config +++", 1) + rec("y", 2, host="other-host")
                                           + raw("a") + rec("x", 3)),
    "raw line that looks like a record closes": (rec("+++ R1: execute command 'x' +++", 1)
                                                 + raw("a: %s: b: c: d" % HOST, "z") + rec("x", 2)),
    "trailing text opens nothing but closes": (rec("+++ R1: config +++", 1) + raw("a")
                                               + rec("+++ R1: config +++ !", 2) + raw("b") + rec("x", 3)),
    "timestamp without T": rec("+++ R1: config +++", 1, stamp="2026-03-09 07:30:01") + raw("a") + rec("x", 2),
    "timestamp with two T": rec("+++ R1: config +++", 1, stamp="xT1T2") + raw("a") + rec("x", 2, stamp="noT"),
    "record with fewer separators": rec("+++ R1: config +++", 1) + raw("%s: a: b: c" % HOST) + rec("x", 2),
    "multi-line record": (rec("+++ R1: executing command 'show run' +++", 1)
                          + rec("Parameters:", 2).replace("[pid", "[part=2.1/2][pid")
                          + rec("  retries: 1", 2).replace("[pid", "[part=2.2/2][pid") + raw("out")),
    "carriage returns and odd white space": (rec("+++ R1: config +++\r", 1) + raw("\x1c a \x85", "\u2028")
                                             + rec("x\r", 2)),
    "non-ASCII output": (rec("+++ pe-\u00e9dge: config +++", 1) + raw("description Z\u00fcrich\u2013Gen\u00e8ve",
                                                                      "\u63a5\u53e3\u72b6\u6001 \U0001f600")
                         + rec("fin \u00e9", 2)),
    "no ]: in the line": ("\u00e9\u00e9+++ dev: executing command 'x: y: z: %s' +++\n" % HOST) + raw("o") + rec("x", 2),
    "every kind in a row": (rec("+++ R1: executing command 'a' +++", 1) + raw("o")
                            + rec("+++ R2: ping +++", 2) + raw("Target IP address: 10.1.1.1")
                            + rec("+++ R3: config +++", 3) + raw("c") + rec("+++ R4: configure command 'b' +++", 4)
                            + rec("+++ R5: ping +++", 5) + raw("no target") + rec("end", 6)),
}


@pytest.mark.parametrize("name", sorted(WINDOW_CASES))
def test_scan_agrees_with_the_plain_scan(section_of, name):
    section = section_of(WINDOW_CASES[name])
    assert found(section) == reference_scan(lines_of(section), section)


def test_window_cases_find_what_they_should(section_of):
    count = {name: len(found(section_of(text))) for name, text in WINDOW_CASES.items()}
    assert count == {
        "no headers": 0, "header on the last line": 0, "header followed only by raw lines": 0,
        "other host's header": 0, "other host's record does not close": 1,
        "raw line that looks like a record closes": 1, "trailing text opens nothing but closes": 1,
        "timestamp without T": 1, "timestamp with two T": 1, "record with fewer separators": 1,
        "multi-line record": 1, "carriage returns and odd white space": 1, "non-ASCII output": 1,
        "no ]: in the line": 1, "every kind in a row": 5,
    }
    (e,) = found(section_of(WINDOW_CASES["timestamp without T"]))
    assert e["start_time"] is None and e["stop_time"] == "07:30:02"
    section = section_of(WINDOW_CASES["timestamp without T"])
    assert section.all_executions()[0]["start_time"] is None
    (e,) = found(section_of(WINDOW_CASES["no ]: in the line"]))
    assert (e["device"], e["title"]) == ("dev", "x: y: z: %s" % HOST)


@pytest.mark.parametrize("host", [None, "", 7, b"lab-exec-07"])
def test_section_without_a_host_text_has_no_executions(section_of, host):
    # No line is a record line of such a section: nothing opens or closes an
    # execution, and the scan raises nothing (an empty host would otherwise
    # make every line with four ": " a record line and close executions early).
    text = (rec("+++ R1: config +++", 1, host="anyone") + raw("a: b: c: d: e", "z") + rec("x", 2, host="anyone")
            + raw("a") + rec("+++ R2: executing command 'show' +++", 3, host="anyone") + raw("o")
            + rec("y", 4, host="anyone"))
    section = section_of(text, host=host)
    assert section.all_executions() == [] and section.child_execute == {}
    assert twin(section_of(text, host=host)).all_executions() == []
    assert len(section_of(text, host="anyone").all_executions()) == 2


def test_window_inside_the_file(section_of):
    head = rec("+++ R0: config +++", 1) + raw("before \u00e9")
    window = rec("+++ R1: executing command 'a' +++", 2) + raw("out") + rec("+++ R2: config +++", 3) + raw("o")
    after = rec("closes R2", 4) + raw("later") + rec("+++ R3: config +++", 5) + raw("l") + rec("end", 6)
    start, size = len(head.encode()), len(window.encode())
    section = section_of(head + window + after, log_start=start, log_size=size)
    first, second = section.child_execute.values()
    # Indexes count from the window's first line; the line after the window
    # closes the execution that the window leaves open.
    assert (first.start_line, first.end_line, second.start_line, second.end_line) == (0, 2, 2, 4)
    assert (first.section_log_start, first.section_log_size) == (start, size)
    assert first.read_logs() == (window.splitlines(keepends=True)[:2])


def test_window_starting_inside_a_character(section_of):
    # The line reader skips the continuation bytes it starts in, as the
    # archive's read_lines does; the executions come from the same lines.
    data = ("\u6f22" + rec("+++ R1: config +++", 1)[0:] + raw("\u00e9") + rec("x", 2)).encode()
    section = section_of(data, log_start=1)
    (e,) = found(section)
    assert e["logs"].startswith("1: %s" % HOST)


def test_text_in_another_default_encoding(section_of, monkeypatch):
    import locale
    text = rec("+++ R1: config +++", 1) + raw("caf\u00e9 cr\u00e8me") + rec("x", 2)
    section = section_of(text.encode("latin-1"))
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "latin-1")
    (e,) = found(section)
    assert e["logs"] == text.splitlines()[0] + "\ncaf\u00e9 cr\u00e8me"


# -- failures -----------------------------------------------------------------

def test_missing_file_raises_and_caches_nothing(section_of, archive):
    section = section_of("")
    path = section.logfile
    import os
    os.remove(path)
    with pytest.raises(FileNotFoundError):
        section.all_executions()
    with open(path, "w", encoding="utf-8") as f:
        f.write(rec("+++ R1: config +++", 1) + raw("a") + rec("x", 2))
    assert len(section.all_executions()) == 1


@pytest.mark.parametrize("log_file", ["../outside.log", "/etc/hostname"])
def test_log_outside_the_archive_is_not_read(archive, log_file):
    section = LogSection(weakref.proxy(archive), {"log_file": log_file, "log_start": 0, "log_size": -1}, HOST)
    for call in (lambda: section.child_execute, section.all_executions, lambda: section.get_execution("x")):
        with pytest.raises(FileNotFoundError):
            call()


def test_text_that_does_not_decode(section_of):
    section = section_of(rec("+++ R1: config +++", 1).encode() + b"bad \xed\xa0\x80 surrogate\n")
    with pytest.raises(UnicodeDecodeError):
        section.child_execute


# -- lookup and cache ---------------------------------------------------------

def test_get_execution_for_unknown_ids(section_of):
    section = section_of(rec("+++ R1: config +++", 1) + raw("a") + rec("x", 2))
    (listed,) = section.all_executions()
    assert section.get_execution(listed["execute_id"]).execute_id == listed["execute_id"]
    for unknown in ("", "nope", listed["execute_id"].upper(), None, 3):
        assert section.get_execution(unknown) is None


def test_cache_keeps_lists_and_drops_the_least_recently_used(section_of):
    getter = LogSection.child_execute.fget
    assert getter.cache_info().maxsize == 128
    text = rec("+++ R1: config +++", 1) + raw("a") + rec("x", 2)
    kept = section_of(text)
    first = kept.child_execute
    ids = [e["execute_id"] for e in kept.all_executions()]
    assert kept.child_execute is first and [e["execute_id"] for e in kept.all_executions()] == ids
    for _ in range(127):
        section_of("").child_execute
    assert kept.child_execute is first  # still among the 128 most recent; now the most recent
    others = [section_of("") for _ in range(128)]
    for other in others:
        other.child_execute
    assert kept.get_execution(ids[0]) is None  # scanned again: new ids
    again = kept.child_execute
    assert again is not first and list(again) != ids and len(again) == 1


def test_sections_of_the_sample_archive_agree_with_the_plain_scan(sample_archive):
    archive = sample_archive
    total = 0
    for section in archive.results.sections_dict.values():
        lines = archive.read_lines(section.logfile, log_start=section.log_start, log_size=section.log_size)
        executions = found(section)
        assert executions == reference_scan(lines, section)
        for execution, record in zip(section.child_execute.values(), section.all_executions()):
            assert execution.read_logs() == lines[execution.start_line:execution.end_line]
            assert record["execute_id"] == execution.execute_id
        total += len(executions)
    assert total > 50


@pytest.fixture
def sample_archive():
    import pathlib
    from ombix.log.commands.archive import Archive
    path = pathlib.Path(__file__).resolve().parents[2] / "samples" / "sample-run.zip"
    with Archive(path) as archive:
        yield archive


# -- customised scans ----------------------------------------------------------
# A subclass or a program may replace the record-line test, the time
# extraction or the header and target expressions; the scan then goes
# through the replacements, and with replacements that change nothing it
# finds exactly what the scan of a plain section finds.

class SameAsPlain(LogSection):
    """Overrides that change nothing, and count the calls they get."""
    calls = 0

    def _has_line_prefix(self, line):
        SameAsPlain.calls += 1
        return super()._has_line_prefix(line)

    def _get_time(self, line):
        return super()._get_time(line)


def detail(section, lines=True):
    """Everything a scan decides about each execution, but its random id."""
    out = []
    for execute_id, e in section.child_execute.items():
        attrs = vars(e).copy()
        assert attrs.pop("execute_id") == execute_id and attrs.pop("archive") is section.archive
        record = e.to_json()
        assert record.pop("execute_id") == execute_id
        out.append((list(attrs.items()), list(record.items()), e.read_logs() if lines else None))
    return out


def twin(section, cls=SameAsPlain):
    return cls(section.archive, section.data, section.host)


def scanned_by_both(section):
    plain, custom = detail(section), detail(twin(section))
    assert custom == plain
    return plain


TABLE_TEXTS = (
    [WINDOW_CASES[name] for name in sorted(WINDOW_CASES)]
    + [rec(message, 1) + raw("out \u00e9", "two") + rec("done", 2) for message, _ in HEADERS]
    + [rec("+++ R2: ping +++", 1) + raw("Type escape sequence to abort.", target, "!!!!!") + rec("done", 2)
       for target, _ in PING_TARGETS]
    + [rec("+++ R1: config +++", 1) + raw(*("  line %d  " % i for i in range(n))) + rec("+++ R2: config +++", 2)
       + rec("end", 3) for n in (0, 3, 9, 10, 25)]
)


def test_interpreted_scan_agrees_on_the_tables(section_of):
    SameAsPlain.calls = 0
    total = sum(len(scanned_by_both(section_of(text))) for text in TABLE_TEXTS)
    assert total > 40
    assert SameAsPlain.calls > 0  # the overrides were consulted


def test_interpreted_scan_agrees_on_windows_inside_the_file(section_of):
    head = rec("+++ R0: config +++", 1) + raw("before \u00e9")
    window = rec("+++ R1: executing command 'a' +++", 2) + raw("out") + rec("+++ R2: config +++", 3) + raw("o")
    after = rec("closes R2", 4) + raw("later") + rec("+++ R3: config +++", 5) + raw("l") + rec("end", 6)
    start, size = len(head.encode()), len(window.encode())
    assert len(scanned_by_both(section_of(head + window + after, log_start=start, log_size=size))) == 2


def test_interpreted_scan_agrees_on_the_sample_archive(sample_archive):
    total = 0
    for section in sample_archive.results.sections_dict.values():
        total += len(scanned_by_both(section))
    assert total > 50


def test_interpreted_scan_fails_as_the_plain_scan(section_of):
    section = section_of(rec("+++ R1: config +++", 1).encode() + b"bad \xff\n")
    with pytest.raises(UnicodeDecodeError):
        section.child_execute
    with pytest.raises(UnicodeDecodeError):
        twin(section).child_execute


class OtherHostsToo(LogSection):
    """Record lines of a second host count as this section's own."""

    def _has_line_prefix(self, line):
        return super()._has_line_prefix(line) or ("other-host" in line and len(line.split(": ")) > 4)


class FullStamp(LogSection):
    def _get_time(self, line):
        try:
            return line.split(": ")[2]
        except IndexError:
            return None


RUN_HEADER = r"^\+\+\+ (?P<device>\S+)\: (?P<execute_type>run) '(?P<title>.+)' \+\+\+$"
RELOAD_HEADER = r"^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(config|ping|reload)) \+\+\+$"
DESTINATION = r"^Destination: (?P<ip>\S+)$"

OVERRIDES = [
    # subclass, Pattern replacements, text, (device, execute_type, title, start_time) of each execution
    (OtherHostsToo, {}, WINDOW_CASES["other host's header"], [("R1", "config", None, "07:30:01")]),
    (OtherHostsToo, {}, WINDOW_CASES["other host's record does not close"], [("R1", "config", None, "07:30:01")]),
    (FullStamp, {}, rec("+++ R1: config +++", 1) + raw("a") + rec("x", 2),
     [("R1", "config", None, "2026-03-09T07:30:01")]),
    (LogSection, {"pattern_command": RUN_HEADER}, rec("+++ R1: run 'show ip' +++", 1) + raw("o") + rec("x", 2),
     [("R1", "run", "show ip", "07:30:01")]),
    (LogSection, {"pattern_command": RUN_HEADER},  # the old form is no longer a header
     rec("+++ R1: execute command 'x' +++", 1) + raw("o") + rec("x", 2), []),
    (LogSection, {"pattern_config_ping": RELOAD_HEADER}, rec("+++ R1: reload +++", 1) + raw("o") + rec("x", 2),
     [("R1", "reload", None, "07:30:01")]),
    (LogSection, {"pattern_ping_ip": DESTINATION},
     rec("+++ R1: ping +++", 1) + raw("Destination: fe80::1", "Target IP address: 10.1.1.1") + rec("x", 2),
     [("R1", "ping", "fe80::1", "07:30:01")]),
]


@pytest.mark.parametrize("cls, patterns, text, expected", OVERRIDES)
def test_overrides_change_what_the_scan_finds(section_of, monkeypatch, cls, patterns, text, expected):
    import re
    for name, expression in patterns.items():
        monkeypatch.setattr(Pattern, name, re.compile(expression))
    section = twin(section_of(text), cls)
    executions = found(section)
    assert executions == reference_scan(lines_of(section), section)
    assert [(e["device"], e["execute_type"], e.get("title"), e["start_time"]) for e in executions] == expected
    for e in section.child_execute.values():
        assert e.read_logs() == lines_of(section)[e.start_line:e.end_line]


def test_methods_replaced_on_the_class_or_the_instance_are_honoured(section_of, monkeypatch):
    text = rec("+++ R1: config +++", 1) + raw("a") + rec("x", 2)
    section = section_of(text)
    section._get_time = lambda line: "instance"
    assert [e["start_time"] for e in found(section)] == ["instance"]
    monkeypatch.setattr(LogSection, "_get_time", lambda self, line: "class")
    assert [e["start_time"] for e in found(section_of(text))] == ["class"]
    monkeypatch.setattr(LogSection, "_has_line_prefix", lambda self, line: False)
    assert found(section_of(text)) == []


def test_a_replaced_pattern_class_is_honoured(section_of, monkeypatch):
    import re
    from ombix.log.commands.parser import base

    class RunPattern(Pattern):
        pattern_command = re.compile(RUN_HEADER)

    monkeypatch.setattr(base, "Pattern", RunPattern)
    (e,) = found(section_of(rec("+++ R1: run 'x' +++", 1) + raw("o") + rec("x", 2)))
    assert (e["execute_type"], e["title"]) == ("run", "x")


def test_groups_that_clash_with_the_scan_keywords(section_of, monkeypatch):
    import re
    monkeypatch.setattr(Pattern, "pattern_config_ping",
                        re.compile(r"^\+\+\+ (?P<device>\S+)\: (?P<start_line>config) \+\+\+$"))
    with pytest.raises(TypeError, match="start_line"):
        section_of(rec("+++ R1: config +++", 1) + raw("o") + rec("x", 2)).child_execute


# -- the streamed scan against the interpreter's scan -------------------------
# The plain scan streams the window through a read buffer of 1 MiB; these
# logs are larger, so executions, lines and characters straddle the buffer's
# rounds, and one line is longer than the buffer.

def long_mixed_log(seed=5, target_bytes=3_200_000):
    import random
    rng = random.Random(seed)
    out, n = [], 0
    size = 0
    outputs = ["Gi0/1  10.0.0.1  up  up", "  description Z\u00fcrich \u2013 Gen\u00e8ve \u2713", "",
               "\u63a5\u53e3\u72b6\u6001\u6b63\u5e38 \U0001f680", "crlf line\r", "  \t ", "x: %s: a: b: c" % HOST]
    while size < target_bytes:
        n += 1
        roll = rng.random()
        if roll < 0.25:
            kind = rng.choice(["executing command 'show run'", "configure command 'a\u00e9'", "config", "ping",
                               "execute command '%s'" % ("w" * rng.randint(1, 40))])
            part = rec("+++ R%d: %s +++%s" % (n % 7, kind, rng.choice(["", "\r", " "])), n)
            if kind == "ping" and rng.random() < 0.6:
                part += raw(rng.choice(["Type escape sequence to abort."]),
                            "Target IP address: " + rng.choice(["10.1.1.%d" % (n % 250), "\u0661\u0660.\u0662",
                                                                "10.x.1.1"]))
            part += raw(*(rng.choice(outputs) for _ in range(rng.choice([0, 1, 3, 9, 10, 11, 30]))))
        elif roll < 0.3:
            part = rec("note \u00e9\u00e8 %d" % n, n, host="other-host") + "\n"
        else:
            part = rec(rng.choice(["Checked %d counters" % n, "Temperatur: 41 \u00b0C", "ok"]), n)
        out.append(part)
        size += len(part.encode())
        if len(out) == 400:
            # A line longer than the read buffer, inside an open execution.
            out.append(rec("+++ R9: config +++", n) + raw("L" * 1_300_000 + " \u00e9 end") + rec("after", n))
    return "".join(out)


LONG_LOG = None


def long_log():
    global LONG_LOG
    if LONG_LOG is None:
        LONG_LOG = long_mixed_log().encode()
    return LONG_LOG


@pytest.mark.parametrize("window", ["whole", "from inside a character", "to a line end", "to mid-line"])
def test_streamed_scan_agrees_with_the_interpreted_scan(section_of, window):
    data = long_log()
    middle = data.index("\u00e9".encode(), len(data) // 3) + 1  # inside a two-byte character
    line_end = data.index(b"\n", 2 * len(data) // 3) + 1
    start, size = {"whole": (0, -1), "from inside a character": (middle, -1),
                   "to a line end": (1000, line_end - 1000), "to mid-line": (1000, line_end - 1000 - 7)}[window]
    section = section_of(data, log_start=start, log_size=size)
    # Field by field (the attributes in their order and the records), but
    # each execution's lines only for a few: every read_lines reads the window.
    plain, custom = detail(section, lines=False), detail(twin(section), lines=False)
    assert custom == plain
    executions = plain
    assert len(executions) > 500
    lines = section.archive.read_lines(section.logfile, log_start=start, log_size=size)
    for e in list(section.child_execute.values())[::97]:
        assert e.read_logs() == lines[e.start_line:e.end_line]
    # Executions of every shape were compared: without title, truncated,
    # named by a ping target, and one that holds the over-long line.
    records = [dict(record) for _, record, _ in executions]
    assert any(r.get("logs", "").endswith("(truncate)") for r in records)
    assert any("logs" in r and not r["logs"].endswith("(truncate)") for r in records)
    assert any(r["execute_type"] == "ping" and "title" in r for r in records)
    if window == "whole":
        assert any(len(r.get("logs", "")) > 1_000_000 for r in records)


def test_execution_ids_are_random_uuid4_texts(section_of):
    import uuid
    ids = [r["execute_id"] for r in section_of(long_log()).all_executions()]
    assert len(set(ids)) == len(ids) > 500
    for text in ids[:50]:
        assert uuid.UUID(text).version == 4 and str(uuid.UUID(text)) == text


def test_replaced_execution_class_and_id_source_are_used(section_of, monkeypatch):
    from ombix.log.commands.parser import base
    made = []

    class Recorded(base.LogExecute):
        def __init__(self, archive, **kwargs):
            made.append(kwargs["execute_id"])
            super().__init__(archive, **kwargs)

    counter = iter(range(10**6))
    monkeypatch.setattr(base, "LogExecute", Recorded)
    monkeypatch.setattr(base.uuid, "uuid4", lambda: "id-%d" % next(counter))
    text = rec("+++ R1: executing command 'a' +++", 1) + raw("o") + rec("+++ R2: config +++", 2) + rec("x", 3)
    section = section_of(text)
    assert list(section.child_execute) == made == ["id-0", "id-1"]
    assert all(type(e) is Recorded for e in section.child_execute.values())
    plain = [dict(r, execute_id=None) for r in section.all_executions()]
    monkeypatch.undo()
    assert [dict(r, execute_id=None) for r in section_of(text).all_executions()] == plain


@pytest.mark.parametrize("piece, valid", [
    (b"\xc3\xa9", True), (b"\xe2\x82\xac", True), (b"\xf0\x9d\x84\x9e", True), (b"\xef\xbf\xbf", True),
    (b"\xf4\x8f\xbf\xbf", True), (b"\xed\x9f\xbf", True), (b"\xe0\xa0\x80", True),
    (b"\x80", False), (b"\xc0\x80", False), (b"\xc1\xbf", False), (b"\xe0\x80\x80", False),
    (b"\xed\xa0\x80", False), (b"\xf4\x90\x80\x80", False), (b"\xf5\x80\x80\x80", False), (b"\xff", False),
    (b"\xc3", False), (b"\xe2\x82", False), (b"\xf0\x9d\x84", False), (b"\xc3\xc3\xa9", False),
])
def test_text_is_checked_as_the_interpreter_decodes_it(section_of, piece, valid):
    # The piece at every position of a 32-byte block, and at the end of the file.
    for pad in list(range(0, 34)) + [None]:
        head = rec("+++ R1: config +++", 1).encode()
        if pad is None:
            data = head + b"a" * 61 + piece
        else:
            data = head + b"p" * pad + piece + b" tail\n" + rec("x", 2).encode()
        section = section_of(data)
        if valid:
            assert found(section) == found(twin(section))
        else:
            for scanned in (section, twin(section)):
                with pytest.raises(UnicodeDecodeError):
                    scanned.child_execute
