"""Records the YAML reader makes of single nodes: sections, steps, processors,
plugins, summaries and job identifiers."""
import datetime

import pytest

from ombix.log.commands.parser.yaml import YamlResultParser

T0 = datetime.datetime(2026, 5, 12, 10, 0, 0)


@pytest.fixture
def reader():
    r = YamlResultParser.__new__(YamlResultParser)
    r._sequence_number = 0
    r._plugin_id = 0
    return r


def node(**keys):
    base = {"type": "Section", "name": "sec", "starttime": T0, "stoptime": T0, "runtime": 1.5}
    base.update(keys)
    return base


@pytest.mark.parametrize(
    "keys, expected",
    [
        ({"result": "passed"}, {}),
        ({"result": {}}, {}),
        ({"result": {"reason": "r"}}, {"result": "", "result_reason": "r", "result_data": None}),
        ({"logs": {"file": "L"}}, {"log_file": "L", "log_start": 0, "log_size": -1}),
        ({"logs": {}}, {}),
        ({"xref": {"file": "f.py"}}, {"source_file": "f.py", "source_line": 0}),
        ({"type": "Step", "id": 3, "name": "ping"}, {"section_id": 3, "section_name": "3 ping", "section_type": "step"}),
        ({"type": "Step", "name": "ping"}, {"section_id": "ping", "section_name": "ping ping"}),
        ({"type": "step", "id": 3, "name": "ping"}, {"section_name": "ping", "section_type": "step"}),
    ],
)
def test_section_record_fields(reader, keys, expected):
    record = reader._parse_section(node(**keys))
    assert {k: record[k] for k in expected} == expected
    for absent in {"result", "result_reason", "result_data", "log_file", "source_file"} - set(expected):
        assert absent not in record
    assert record["start_time"] == "2026-05-12T10:00:00" and record["sequence_number"] == 1
    assert "parent_id" not in record and record["parents"] == []


@pytest.mark.parametrize(
    "parent, parents, parent_id",
    [
        ({"id": "P", "sequence_number": 4, "parents": [1, 2]}, [1, 2, 4], "P"),
        ({"id": "P", "sequence_number": 0, "parents": [1]}, [], "P"),
        ({}, [], None),
    ],
)
def test_section_and_processor_parents(reader, parent, parents, parent_id):
    record = reader._parse_section(node(), parent_dict=parent)
    assert record["parents"] == parents and record.get("parent_id") == parent_id
    assert ("parent_id" in record) == bool(parent)
    (item,) = reader._parse_processor([{"name": "p"}], parent_dict=parent)
    assert item["parents"] == parents
    assert ("parent_id" in item) == bool(parent and parent["sequence_number"])


def test_processor_items_change_in_place(reader):
    items = [
        {"type": "PreProcessor", "name": "a", "starttime": T0, "stoptime": None, "runtime": 2,
         "logs": {"file": "L", "size": 9}, "result": {"value": "passed", "data": 1}, "returned": 5},
        {"name": "b", "logs": "not a mapping"},
    ]
    first, second = items
    assert reader._parse_processor(items) is items
    assert list(first) == ["name", "result", "returned", "start_time", "stop_time", "run_time", "log_file",
                           "log_start", "log_size", "parents", "result_reason", "result_data", "id",
                           "section_type", "sequence_number"]
    assert (first["start_time"], first["stop_time"], first["log_size"], first["result"], first["result_data"]) == (
        "2026-05-12T10:00:00", None, 9, "passed", 1)
    assert (second["run_time"], second["section_type"], second["logs"]) == ("", "", "not a mapping")
    assert [first["sequence_number"], second["sequence_number"]] == [1, 2]
    assert reader._parse_processor(None) == {} and reader._parse_processor([]) == {}


def test_worked_example_numbering(reader):
    step = node(type="Step", name="S")
    a = node(name="A", sections=[step], processors={"pre": [{"name": "P2"}], "post": [{"name": "P3"}]})
    task = {"type": "Task", "sections": [a, node(name="B")], "processors": {"pre": [{"name": "P1"}], "post": [{"name": "P4"}]}}
    script = {"id": "S0", "sequence_number": 1, "parents": []}
    reader._sequence_number = 1
    flat = reader._flat_sections(task, parent_dict=script)
    assert [r["section_name"] for r in flat] == ["A", "S S", "B"]
    seq = {r["name"]: r["sequence_number"] for k in ("pre", "post") for r in script["processors"][k]}
    seq.update({r["name"]: r["sequence_number"] for k in ("pre", "post") for r in flat[0]["processors"][k]})
    seq.update({r["section_name"]: r["sequence_number"] for r in flat})
    assert seq == {"P1": 2, "A": 3, "P2": 4, "S S": 5, "P3": 6, "B": 7, "P4": 8}
    assert flat[1]["parents"] == [1, 3] and flat[1]["processors"] == {} and flat[2]["parents"] == [1]


def test_plugin_groups_and_records(reader):
    plugin = {"type": "PrePlugin", "name": "p", "starttime": T0, "stoptime": T0, "runtime": 1,
              "summary": {}, "extra": {}, "sections": []}
    group = reader._parse_plugins({"pre": [plugin, dict(plugin, name="q")], "post": None, "x": {"a": 1}})
    assert list(group) == ["pre"]
    first, second = group["pre"]
    assert list(first) == ["type", "name", "starttime", "stoptime", "run_time", "plugin_id"]
    assert (first["type"], first["plugin_id"], second["plugin_id"]) == ("preplugin", 0, 1)
    assert reader._parse_plugins([]) == {} and reader._parse_plugins("") == {}

    hollow = dict(plugin, sections=[{"type": "Plugin"}, {"type": "postPLUGIN"}])
    assert reader._parse_plugin_info(hollow)["sections"] == []
    own = dict(plugin, type="Section", name="root", logs={"file": "L"},
               sections=[node(name="child")], processors={"pre": [{"name": "pp"}]})
    root, child = reader._parse_plugin_info(own)["sections"]
    assert "parent_id" not in root and child["parent_id"] == root["id"]
    assert root["processors"]["pre"][0]["parents"] == [root["sequence_number"]]


@pytest.mark.parametrize(
    "summary, expected",
    [
        ({}, dict(pass_=0, skip=0, total_tasks=0, applicable_tasks=0)),
        ({"passed": 3, "failed": 1, "skipped": 1, "success_rate": 60.0},
         dict(pass_=3, fail=1, skip=1, success_rate=60.0, total_tasks=5, applicable_tasks=4)),
        ({"passed": 3, "failed": 1, "skipped": 1, "success_rate": 60.0, "never_run": 2},
         dict(never_run=2, total_tasks=7, applicable_tasks=6)),
        ({"pass": 4}, dict(pass_=0, total_tasks=4)),
        ({"total": 10, "passed": 4, "skipped": 1}, dict(total_tasks=10, applicable_tasks=9)),
        ({"passed": None, "total": 1}, dict(pass_=None, total_tasks=1)),
    ],
)
def test_summary_records(reader, summary, expected):
    record = reader._parse_summary(summary)
    assert list(record) == ["pass", "passx", "fail", "skip", "unknown", "block", "abort", "error", "success_rate",
                            "never_run", "total_tasks", "applicable_tasks"]
    assert {k.rstrip("_"): record[k.rstrip("_")] for k in expected} == {k.rstrip("_"): v for k, v in expected.items()}
    assert summary["total"] == record["total_tasks"]


@pytest.mark.parametrize(
    "summary, error",
    [(None, AttributeError), ({"passed": "x"}, TypeError), ({"total": None}, TypeError)],
)
def test_summary_errors(reader, summary, error):
    with pytest.raises(error):
        reader._parse_summary(summary)


@pytest.mark.parametrize(
    "request_id, result_id",
    [("job-20260512-1234567", "20260512"), ("abc12345", "abc12345"), ("x١٢٣٤٥٦y", "١٢٣٤٥٦"), ("999999999999", "999999999999")],
)
def test_result_id(request_id, result_id):
    assert YamlResultParser._parse_result_id(request_id) == result_id
    short = "id-12345"
    assert YamlResultParser._parse_result_id(short) is short


@pytest.mark.parametrize(
    "name, testscript, expected_name, path",
    [("a.py", "/x/y/a.py", "a.py", "/x/y"), ("a", "a.py", "a.py", ""), ("A.PY", "d/a", "A.PY.py", "d"), ("", "", ".py", "")],
)
def test_script_meta(reader, name, testscript, expected_name, path):
    meta = reader._parse_script_info({"id": 7, "name": name, "testscript": testscript})
    assert list(meta.items()) == [("task_id", 7), ("name", expected_name), ("path", path)]


def test_script_record_without_or_with_null_id(reader):
    base = {"name": "n", "starttime": T0, "stoptime": T0, "runtime": 1, "logfile": "L", "testscript": "t.py",
            "type": "Task"}
    (record,) = reader._parse_script(base)
    assert record["section_id"] == "n" and record["processors"] == {} and "plugins" not in record
    (record,) = reader._parse_script(dict(base, id=None, plugins={}))
    assert record["section_id"] is None and record["plugins"] == {}
