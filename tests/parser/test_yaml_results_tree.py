"""The results tree the YAML reader builds from a realistic results.yaml."""
import datetime
import uuid

import pytest

SECTION_KEYS = [
    "result", "result_reason", "result_data", "log_file", "log_start", "log_size", "source_file",
    "source_line", "start_time", "stop_time", "run_time", "description", "parents", "id", "details",
    "extra", "section_id", "section_name", "parent_id", "section_type", "sequence_number", "processors",
]


def by_name(records, key="section_name"):
    return {r[key]: r for r in records}


def test_job_meta_values_and_key_order(realistic):
    meta = realistic.meta
    assert list(meta.items()) == [
        ("suite_name", "nightly-sanity"),
        ("request_id", "ombix.job.r2d2-20260512-0042"),
        ("result_id", "20260512"),
        ("result_format", "yaml"),
        ("submitter", "alice"),
        ("testbed", "lab-tb3"),
        ("run_time", 125.5),
        ("start_time", "2026-05-12T10:00:00"),
        ("stop_time", "2026-05-12T10:02:05"),
        ("zub_tree", "/opt/ombix/tree"),
        ("exec_host", "exec-host-1"),
        ("archive_location", "/archives/nightly.zip"),
        ("extra", {"testbed": "lab-tb3", "trigger": "cron"}),
    ]


def test_tree_parts_are_the_reader_attributes(realistic):
    tree = realistic.results
    assert list(tree) == ["meta", "scripts", "summary", "plugins"]
    for part in tree:
        assert getattr(realistic, part) is tree[part]


def test_summaries_of_job_and_tasks(realistic):
    assert list(realistic.summary.items()) == [
        ("pass", 3), ("passx", 0), ("fail", 1), ("skip", 1), ("unknown", 0), ("block", 0), ("abort", 0),
        ("error", 0), ("success_rate", 60.0), ("never_run", 0), ("total_tasks", 5), ("applicable_tasks", 4),
    ]
    first, second = (entry["summary"] for entry in realistic.scripts)
    assert (first["pass"], first["fail"], first["total_tasks"], first["applicable_tasks"]) == (2, 1, 3, 3)
    assert (second["skip"], second["total_tasks"], second["applicable_tasks"]) == (1, 2, 1)


def test_script_entries_meta_and_script_record(realistic):
    first, second = realistic.scripts
    assert list(first) == ["meta", "sections", "summary"]
    assert first["meta"] == {"task_id": "Task-1", "name": "bgp_check.py", "path": "/scripts/routing"}
    assert list(first["meta"]) == ["task_id", "name", "path"]
    assert second["meta"] == {"task_id": "Task-2", "name": "lldp.py", "path": ""}

    script = first["sections"][0]
    assert list(script) == [
        "start_time", "stop_time", "run_time", "section_name", "section_id", "section_type", "log_file",
        "log_start", "log_size", "result", "description", "parent_id", "parents", "source_file", "source_line",
        "sequence_number", "id", "params", "extra", "plugins", "processors",
    ]
    assert {k: script[k] for k in script if k not in ("id", "plugins", "processors")} == {
        "start_time": "2026-05-12T10:00:01", "stop_time": "2026-05-12T10:01:00", "run_time": 59.0,
        "section_name": "bgp_check", "section_id": "Task-1", "section_type": "testscript",
        "log_file": "TaskLog.Task-1", "log_start": 0, "log_size": -1, "result": "",
        "description": "BGP neighbours come up", "parent_id": "suite", "parents": [],
        "source_file": "/scripts/routing/bgp_check.py", "source_line": 0, "sequence_number": 1,
        "params": {"uut": "r1"}, "extra": None,
    }
    assert uuid.UUID(script["id"]).version == 4
    assert list(script["plugins"]) == ["pre", "post"]


def test_task_sections_numbering_parents_and_processors(realistic):
    script, setup, step, testcase = realistic.scripts[0]["sections"]
    sid = script["id"]
    pre = script["processors"]["pre"][0]
    snapshot = setup["processors"]["post"][0]
    # Numbers follow the order of work: script, its plugins (2-4), its own
    # pre-processor, then each section before its children and post-processors.
    rows = [(r["sequence_number"], r["parents"], r.get("parent_id")) for r in (pre, setup, step, snapshot, testcase)]
    assert rows == [(5, [1], sid), (6, [1], sid), (7, [1, 6], setup["id"]), (8, [1, 6], setup["id"]),
                    (9, [1], sid)]

    assert [k for k in SECTION_KEYS if k in setup] == list(setup)
    assert setup["source_file"] == "/scripts/routing/bgp_check.py" and setup["source_line"] == 20
    assert (setup["result"], setup["result_reason"], setup["result_data"]) == ("passed", None, None)
    assert step["section_id"] == 1 and step["section_name"] == "1 connect" and step["section_type"] == "step"
    assert "steps" not in step and step["processors"] == {}
    assert testcase["result_data"] == {"peer": "10.0.0.2"} and testcase["result_reason"] == "neighbour down"
    assert setup["processors"] == {"post": [snapshot]}

    # Processor items become records in place, keeping their own keys first.
    assert list(pre) == ["name", "result", "returned", "start_time", "stop_time", "run_time", "log_file",
                         "log_start", "log_size", "parent_id", "parents", "result_reason", "result_data", "id",
                         "section_type", "sequence_number"]
    assert (pre["result"], pre["result_reason"], pre["section_type"]) == ("passed", "cpu ok", "preprocessor")
    assert (pre["start_time"], pre["run_time"], pre["log_start"], pre["log_size"]) == ("2026-05-12T10:00:01", 1.0, 0, 40)


def test_lower_case_task_type_gets_its_own_record(realistic):
    script, task_node, neighbours = realistic.scripts[1]["sections"]
    assert "processors" not in script and script["sequence_number"] == 10
    assert (task_node["section_name"], task_node["section_type"], task_node["parents"]) == ("lldp.py", "task", [10])
    assert task_node["parent_id"] == script["id"] and task_node["sequence_number"] == 11
    assert (neighbours["parents"], neighbours["parent_id"]) == ([10, 11], task_node["id"])
    assert (neighbours["section_id"], neighbours["log_start"], neighbours["log_size"]) == ("neighbours", 0, -1)


def test_task_and_job_plugins(realistic):
    task_plugins = realistic.scripts[0]["sections"][0]["plugins"]
    (topology,), (collect,) = task_plugins["pre"], task_plugins["post"]
    assert list(topology) == ["type", "name", "starttime", "stoptime", "run_time", "summary", "sections",
                              "plugin_id"]
    assert (topology["type"], topology["plugin_id"], collect["plugin_id"]) == ("preplugin", 0, 1)
    assert collect["extra"] == {"bundle": "collect.tgz"} and "summary" not in collect
    (links,) = topology["sections"]
    # Sections of a plugin node have no parent; their numbers come before the task's own sections.
    assert (links["sequence_number"], links["parents"], "parent_id" in links) == (2, [], False)
    assert links["processors"]["pre"][0]["sequence_number"] == 3
    assert collect["sections"][0]["sequence_number"] == 4

    plugins = realistic.plugins
    assert list(plugins) == ["pre", "post", "mail"]
    assert [p[0]["plugin_id"] for p in plugins.values()] == [2, 3, 4]
    reserve = plugins["pre"][0]["sections"][0]
    release = reserve["processors"]["post"][0]
    assert (reserve["sequence_number"], release["sequence_number"], release["parents"]) == (13, 14, [13])
    assert plugins["post"][0]["sections"][0]["sequence_number"] == 15
    assert plugins["mail"][0]["sections"][0]["sequence_number"] == 16


def test_values_passed_on_keep_loader_types(read_yaml):
    reader = read_yaml(
        """\
        report:
          name: n
          id: "12345"
          submitter: s
          extra: {seen: 2026-05-12 10:00:00}
          runtime: "1:02:03"
          starttime: 2026-05-12
          stoptime: 2026-05-12 23:59:59
          ombixpath: p
          host: h
          summary: {}
        """
    )
    meta = reader.meta
    assert meta["result_id"] == "12345" and meta["testbed"] is None
    assert meta["start_time"] == "2026-05-12T00:00:00" and meta["run_time"] == "1:02:03"
    assert isinstance(meta["extra"]["seen"], datetime.datetime)
    assert reader.scripts == [] and reader.plugins == {} and "plugins" not in reader.results
    assert reader.summary["total_tasks"] == 0 and reader.sections_dict == {}


def test_task_names(realistic, read_yaml):
    assert realistic.get_task_names() == [
        {"task_id": "Task-1", "sequence_number": 0},
        {"task_id": "Task-2", "sequence_number": 1},
    ]
    assert realistic.get_task_names() is not realistic.get_task_names()


def test_reading_twice_gives_same_numbers_and_new_ids(realistic, archive):
    from ombix.log.commands.parser import YamlResultParser

    again = archive.open_reader(YamlResultParser)
    old, new = realistic.scripts[0]["sections"], again.scripts[0]["sections"]
    assert [r["sequence_number"] for r in old] == [r["sequence_number"] for r in new]
    assert not {r["id"] for r in old} & {r["id"] for r in new}
    assert new[0]["parent_id"] == "suite"


@pytest.mark.parametrize("where", ["uuid module", "reader module's uuid"])
def test_replaced_uuid4_gives_the_ids(request, archive, monkeypatch, where):
    import itertools
    import types

    from ombix.log.commands.parser import YamlResultParser
    import ombix.log.commands.parser.yaml as module

    counter = itertools.count(1)

    def numbered():
        return uuid.UUID(int=next(counter))

    if where == "uuid module":
        monkeypatch.setattr(uuid, "uuid4", numbered)
    else:
        monkeypatch.setattr(module, "uuid", types.SimpleNamespace(uuid4=numbered))
    reader = request.getfixturevalue("realistic")  # read with the replacement in place
    ids = [r["id"] for script in reader.scripts for r in script["sections"]]
    made = {str(uuid.UUID(int=i)) for i in range(1, next(counter))}
    assert ids[0] == str(uuid.UUID(int=1)) and len(set(ids)) == len(ids) > 3 and set(ids) <= made
    monkeypatch.undo()
    again = archive.open_reader(YamlResultParser)
    assert all(uuid.UUID(r["id"]).version == 4 for r in again.scripts[0]["sections"])
