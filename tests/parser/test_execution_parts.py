"""The pieces of the execution layer that exist already: header expressions,
record-line tests and the execution object."""
import weakref

import pytest

from ombix.log.commands.parser.base import LogExecute, LogSection, Pattern

LINE = "%ZARVO-INFO: 17: 2026-05-12T10:00:01.250: exec-host-1: bgp: [pid:1]: +++ r1: executing command 'show ip bgp' +++"


@pytest.mark.parametrize(
    "pattern, text, groups",
    [
        ("pattern_command", "+++ r1: executing command 'show ip bgp' +++",
         {"device": "r1", "execute_type": "executing", "title": "show ip bgp"}),
        ("pattern_command", "+++ r1: configure command 'a\nb' +++", {"device": "r1", "execute_type": "configure", "title": "a\nb"}),
        ("pattern_command", "+++ r1: execute command 'x' +++ more", None),
        ("pattern_config_ping", "+++ r2: ping +++", {"device": "r2", "execute_type": "ping"}),
        ("pattern_config_ping", "+++ r2: config +++", {"device": "r2", "execute_type": "config"}),
        ("pattern_ping_ip", "Target IP address: 10.1.1.1", {"ip": "10.1.1.1"}),
        ("pattern_ping_ip", "Target IP address: host", None),
    ],
)
def test_header_expressions(pattern, text, groups):
    match = getattr(Pattern, pattern).match(text)
    assert (match.groupdict() if match else None) == groups


@pytest.mark.parametrize(
    "host, line, is_record, time",
    [
        ("exec-host-1", LINE, True, "10:00:01.250"),
        ("other-host", LINE, False, "10:00:01.250"),
        ("", "a: b: c: d: e", True, None),
        ("", "a: b: c: d", False, None),
        ("exec-host-1", "raw output exec-host-1", False, None),
    ],
)
def test_record_line_and_time(archive, host, line, is_record, time):
    section = LogSection(weakref.proxy(archive), {"log_file": "L", "log_start": 0, "log_size": -1}, host)
    assert section._has_line_prefix(line) is is_record
    assert section._get_time(line) == time
    assert section._get_time(None) is None


def test_record_line_test_needs_a_text_host(archive):
    section = LogSection(archive, {"log_file": "L", "log_start": 0, "log_size": -1}, None)
    with pytest.raises(TypeError):
        section._has_line_prefix(LINE)


@pytest.mark.parametrize("given, stored", [("executing", "execute"), ("configure", "config"), ("ping", "ping")])
def test_execution_type_and_record(archive, given, stored):
    execution = LogExecute(archive, start_line=0, start_time=None, execute_id="e1", device="r1",
                           execute_type=given, title="t")
    assert execution.execute_type == stored
    assert list(execution.to_json().items()) == [
        ("execute_id", "e1"), ("title", "t"), ("execute_type", stored), ("device", "r1"), ("start_time", None)]
    assert LogExecute(archive=archive).to_json() == {}


def test_execution_lines_come_from_the_archive(archive, write):
    write("TaskLog.1", "zero\none\ntwo\nthree\n")
    execution = LogExecute(weakref.proxy(archive), logfile=str(archive.dir / "TaskLog.1"), start_line=1, end_line=3,
                           section_log_start=0, section_log_size=-1)
    assert execution.read_logs() == ["one\n", "two\n"]
    execution.logfile = str(archive.dir.parent / "elsewhere.log")
    with pytest.raises(FileNotFoundError):
        execution.read_logs()
