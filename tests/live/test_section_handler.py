"""SectionHandler: live reporter events and test-suite trees as the viewer's
live section records (ordered records compared whole)."""
import datetime
import logging
import sys
from types import SimpleNamespace as Obj

import pytest

import ombix.log.commands.archive as archive
import ombix.log.commands.parser.live as live

SectionHandler = live.SectionHandler
T0 = datetime.datetime(2021, 1, 2, 3, 4, 5, 678000)
T1 = datetime.datetime(2021, 1, 2, 3, 5, 6)


def items(record):
    return list(record.items())


def result(value="passed", reason="all good", data=None):
    return Obj(value=value, reason=reason, data=data)


BASE = [("event", "start_section"), ("id", "5"), ("parent_id", "4"), ("section_type", "testcase"),
        ("section_name", "check")]


def event(**extra):
    ev = {"event": "start_section", "seq_num": 5, "parent_seq_num": 4, "type": "TestCase", "name": "check"}
    ev.update(extra)
    return ev


@pytest.mark.parametrize("given, expected", [
    (event(), BASE + [("result", "running")]),
    # parent ids: numbers (booleans included) become text, text and None stay
    (event(parent_seq_num=9), BASE[:2] + [("parent_id", "9")] + BASE[3:] + [("result", "running")]),
    (event(parent_seq_num="9"), BASE[:2] + [("parent_id", "9")] + BASE[3:] + [("result", "running")]),
    (event(parent_seq_num=True), BASE[:2] + [("parent_id", "True")] + BASE[3:] + [("result", "running")]),
    ({k: v for k, v in event().items() if k != "parent_seq_num"},
     BASE[:2] + [("parent_id", None)] + BASE[3:] + [("result", "running")]),
    (event(type="sTeP", id=2), BASE[:3] + [("section_type", "step"), ("section_name", "2 check"),
                                           ("result", "running")]),
    # stopped without a result: "" and the stop fields after it
    (event(starttime=T0, stoptime=T1, runtime=61.3),
     BASE + [("start_time", "2021-01-02T03:04:05"), ("result", ""), ("stop_time", "2021-01-02T03:05:06"),
             ("run_time", 61.3)]),
    # a result before the section stopped replaces "running" in place
    (event(result=result("failed", "boom", {"k": 1})),
     BASE + [("result", "failed"), ("result_reason", "boom"), ("result_data", {"k": 1})]),
    (event(stoptime=T1, runtime=1, result=result(3)),
     BASE + [("result", "3"), ("stop_time", "2021-01-02T03:05:06"), ("run_time", 1), ("result_reason", "all good"),
             ("result_data", None)]),
    # false values count as absent; a None result is no result
    (event(starttime="", stoptime=None, xref={}, logfile="", logs={}, result=None), BASE + [("result", "running")]),
    (event(stoptime="", runtime="never read"), BASE + [("result", "running")]),
    (event(xref=["f.py", 3], logfile="/r/TaskLog.log", logs={"file": "/r/TaskLog.log", "begin": 5, "size": 9}),
     BASE + [("result", "running"), ("xref", ["f.py", 3]), ("logfile", "/r/TaskLog.log"),
             ("logs", {"file": "/r/TaskLog.log", "begin": 5, "size": 9})]),
])
def test_event_records(given, expected):
    handler = SectionHandler()
    record = handler.parse_section(given)
    assert items(record) == expected
    assert handler.tasks == {}
    for key in ("xref", "logs"):
        if key in record:
            assert record[key] is given[key]


def test_task_map_through_events():
    handler = SectionHandler()
    parse = handler.parse_section
    full, bare = "/run/job/TaskLog.1.log", "TaskLog.1.log"

    started = parse({"event": "start_task", "seq_num": 7, "type": "Task", "name": "t1", "logfile": full})
    assert items(started) == [("event", "start_task"), ("id", "7"), ("parent_id", None), ("section_type", "task"),
                              ("section_name", "t1"), ("result", "running"), ("logfile", full),
                              ("logs", {"file": full, "begin": 0, "size": -1})]
    assert handler.tasks == {full: "7"}

    inside = parse(event(logs={"file": full, "begin": 10, "size": 20}))
    assert inside["task_id"] == "7" and list(inside)[-2:] == ["logs", "task_id"]
    for logs in [{"file": bare}, {"begin": 0}, {"file": ["not", "hashable"]}, ["not a mapping"], "text"]:
        assert "task_id" not in parse(event(logs=logs)), logs

    own = {"file": full, "begin": 0, "size": 99}
    stopped = parse({"event": "stop_task", "seq_num": 8, "type": "Task", "name": "t1", "logfile": full,
                     "stoptime": T1, "runtime": 2, "logs": own})
    assert stopped["logs"] is own and stopped["task_id"] == "8" and handler.tasks == {full: "8"}

    empty = parse({"event": "start_task", "seq_num": 9, "type": "Task", "name": "t2", "logfile": bare, "logs": {}})
    assert empty["logs"] == {"file": bare, "begin": 0, "size": -1} and "task_id" not in empty
    assert handler.tasks == {full: "8", bare: "9"}


class Exploding(dict):
    def get(self, key, default=None):
        if key == "starttime":
            raise KeyboardInterrupt
        return super().get(key, default)


@pytest.mark.parametrize("given, error", [
    ({"seq_num": 1, "type": "x", "name": "n"}, "'event'"),
    (event(type=None), "'NoneType' object has no attribute 'lower'"),
    (event(type=5), "'int' object has no attribute 'lower'"),
    (event(type="step"), "'id'"),
    (event(starttime="2021-01-02"), "'str' object has no attribute 'strftime'"),
    (event(stoptime=T1), "'runtime'"),
    (event(result=Obj(value=1, reason=2)), "'types.SimpleNamespace' object has no attribute 'data'"),
    (None, "'NoneType' object is not subscriptable"),
    ([1, 2], "list indices must be integers or slices, not str"),
    ({"event": "start_task", "seq_num": 1, "type": "Task", "name": "t"}, "'logfile'"),
    ({"event": "stop_task", "seq_num": 1, "type": "Task", "name": "t", "logfile": ["x"]},
     "unhashable type: 'list'"),
])
def test_failed_events_answer_an_error_record(given, error, caplog):
    handler = SectionHandler()
    with caplog.at_level(logging.DEBUG, logger="ombix.log.commands.parser.live"):
        record = handler.parse_section(given)
    assert items(record) == [("error", error), ("section", str(given))]
    [logged] = [r for r in caplog.records if r.name == "ombix.log.commands.parser.live"]
    assert logged.levelno == logging.DEBUG and logged.args == ()
    assert logged.getMessage().rstrip().endswith("Error: " + error)
    assert handler.tasks == {}


def test_a_failure_inside_the_reporter_s_code_is_logged_with_its_frames(caplog):
    class Reporter(dict):
        def get(self, key, default=None):
            if key == "xref":
                raise ValueError("reporter failed")
            return super().get(key, default)

    with caplog.at_level(logging.DEBUG, logger="ombix.log.commands.parser.live"):
        record = SectionHandler().parse_section(Reporter(event()))
    assert record["error"] == "reporter failed"
    [logged] = [r for r in caplog.records if r.name == "ombix.log.commands.parser.live"]
    text = logged.getMessage()
    assert text.startswith("Traceback (most recent call last):\n") and "in get" in text
    assert text.endswith("ValueError: reporter failed\n")


def test_only_ordinary_failures_are_answered():
    with pytest.raises(KeyboardInterrupt):
        SectionHandler().parse_section(Exploding(event()))


def test_process_datetime():
    for value in [None, "", 0]:
        assert SectionHandler._process_datetime(value) is None
    assert SectionHandler._process_datetime(T0) == "2021-01-02T03:04:05"
    assert SectionHandler()._process_datetime(dt=datetime.date(2020, 2, 29)) == "2020-02-29T00:00:00"
    with pytest.raises(AttributeError):
        SectionHandler._process_datetime("2021")


def node(seq, type="Section", name=None, start=T0, stop=None, **extra):
    return Obj(seq_num=seq, type=type, name=name or "n%s" % seq, starttime=start, stoptime=stop, **extra)


def test_tree_order_parents_and_plugins():
    old_logs = {"file": "old", "begin": 3, "size": 4}
    g1 = node(30, "Plugin", logfile="plugin.log", logs=old_logs)
    d = node(50)
    s = node(10, "TestCase", processors={"pre": [node(21, "Processor")], "post": iter([node(22, "Processor")])},
             plugins={"grp": [g1]}, sections=[node(40, sections=[d]), node(60)])
    records = SectionHandler().parse_testsuite_section(s, {"id": "root"})
    assert [(r["id"], r["parent_id"]) for r in records] == [
        ("10", "root"), ("21", "10"), ("22", "10"), ("30", "10"), ("40", "10"), ("50", "40"), ("60", "10")]
    assert g1.logs == {"file": "plugin.log", "begin": 0, "size": -1}
    plugin = records[3]
    assert items(plugin) == [("id", "30"), ("parent_id", "10"), ("section_type", "plugin"), ("section_name", "n30"),
                             ("start_time", "2021-01-02T03:04:05"), ("result", "running"),
                             ("logfile", "plugin.log"), ("logs", {"file": "plugin.log", "begin": 0, "size": -1})]
    assert plugin["logs"] is g1.logs


@pytest.mark.parametrize("obj, expected", [
    # no result attribute, or None: "running" until stopped, then ""
    (node(1, start=None), [("result", "running")]),
    (node(1, start=None, result=None, stop=T1, runtime=5),
     [("result", ""), ("stop_time", "2021-01-02T03:05:06"), ("run_time", 5)]),
    # tests are against None only: empty values count as present
    (node(1, start="", xref={}, logfile="", logs={}),
     [("start_time", None), ("result", "running"), ("xref", {}), ("logfile", ""), ("logs", {})]),
    (node(1, type="STEP", id="1.2", start=None, result=result("errored", None, [1])),
     [("result", "errored"), ("result_reason", None), ("result_data", [1])]),
])
def test_tree_records(obj, expected):
    [record] = SectionHandler().parse_testsuite_section(section=obj, parent={"id": "p"})
    name = "1.2 n1" if obj.type == "STEP" else "n1"
    assert items(record) == [("id", "1"), ("parent_id", "p"), ("section_type", obj.type.lower()),
                             ("section_name", name)] + expected


def test_suite_tasks_and_task_ids():
    handler = SectionHandler()
    handler.parse_section({"event": "start_task", "seq_num": 3, "type": "Task", "name": "t", "logfile": "t3.log"})
    handler.parse_section({"event": "start_task", "seq_num": 8, "type": "Task", "name": "u", "logfile": "u.log"})
    assert handler.tasks == {"t3.log": "3", "u.log": "8"}
    step = node(31, "Step", id=1, logs={"file": "t3.log", "begin": 5, "size": 6})
    task = node(3, "Task", logfile="t3.log", logs={"file": "stale"}, sections=[step])
    suite_plugin = node(2, "Plugin", logfile="u.log")
    suite = Obj(seq_num=1, name="suite", type="TestSuite", starttime=T0, stoptime=None,
                plugins={"job": [suite_plugin]}, tasks=[task])
    records = handler.parse_testsuite(suite)
    assert items(records[0]) == [("id", "1"), ("section_name", "suite"), ("parent_id", None),
                                 ("section_type", "testsuite"), ("start_time", "2021-01-02T03:04:05")]
    assert [r["id"] for r in records] == ["1", "2", "3", "31"]
    # the suite's plugins come before any task of this call is entered
    assert records[1]["task_id"] == "8"
    assert records[2]["id"] == "3" and records[2]["task_id"] == 3
    assert task.logs == records[2]["logs"] == {"file": "t3.log", "begin": 0, "size": -1}
    assert items(records[3])[3:] == [("section_name", "1 n31"), ("start_time", "2021-01-02T03:04:05"),
                                     ("result", "running"), ("logs", step.logs), ("task_id", 3)]
    assert handler.tasks == {"t3.log": 3, "u.log": "8"}

    stopped = Obj(seq_num=0, name="s", type="Suite", starttime=None, stoptime=T1, runtime=9, plugins={}, tasks=[])
    assert [items(r) for r in handler.parse_testsuite(testsuite=stopped)] == [[
        ("id", "0"), ("section_name", "s"), ("parent_id", None), ("section_type", "suite"),
        ("stop_time", "2021-01-02T03:05:06"), ("run_time", 9)]]
    for false in [None, 0, "", []]:
        assert handler.parse_testsuite(false) == []


@pytest.mark.parametrize("obj, parent, failure", [
    (node(1, sections=None), {"id": "p"}, TypeError),
    (Obj(seq_num=1, type="x", name="n", starttime=None), {"id": "p"}, AttributeError),
    (node(1), {}, KeyError),
    (node(1, type=None), {"id": "p"}, AttributeError),
    (node(1, stop=T1), {"id": "p"}, AttributeError),
    (node(1, plugins={"g": [node(2)]}), {"id": "p"}, AttributeError),  # a plugin without logfile
    (node(1, processors=[node(2)]), {"id": "p"}, TypeError),
])
def test_tree_failures_reach_the_caller(obj, parent, failure):
    with pytest.raises(failure):
        SectionHandler().parse_testsuite_section(obj, parent)


def test_suite_failures_keep_what_was_changed():
    handler = SectionHandler()
    good = node(3, "Task", logfile="a.log")
    bad = node(4, "Task", logfile="b.log", sections=None)
    suite = Obj(seq_num=1, name="s", type="Suite", starttime=None, stoptime=None, plugins={}, tasks=[good, bad])
    with pytest.raises(TypeError):
        handler.parse_testsuite(suite)
    assert handler.tasks == {"a.log": 3, "b.log": 4}
    assert bad.logs == {"file": "b.log", "begin": 0, "size": -1}
    with pytest.raises(AttributeError):
        handler.parse_testsuite(Obj(seq_num=1, name="s", type="Suite", starttime=None, stoptime=None, tasks=[]))


@pytest.mark.parametrize("link", ["sections", "processors", "plugins"])
def test_deep_trees_raise_recursion_error(link):
    def chain(depth):
        top = None
        for i in range(depth):
            kids = [top] if top is not None else []
            extra = {"sections": kids} if link == "sections" else {link: {"g": kids}}
            top = node(i, logfile="x.log", **extra)
        return top

    handler = SectionHandler()
    assert len(handler.parse_testsuite_section(chain(200), {"id": "p"})) == 200
    with pytest.raises(RecursionError):
        handler.parse_testsuite_section(chain(sys.getrecursionlimit() + 10), {"id": "p"})
    with pytest.raises(RecursionError):
        handler.parse_testsuite_section(chain(200_000), {"id": "p"})


def test_module_surface():
    assert live.logger is logging.getLogger("ombix.log.commands.parser.live")
    assert live.FileHandler is archive.FileHandler
    assert SectionHandler.__bases__ == (object,) and SectionHandler.__module__ == "ombix.log.commands.parser.live"
    a, b = SectionHandler(), SectionHandler()
    assert a.tasks == {} and a.tasks is not b.tasks
