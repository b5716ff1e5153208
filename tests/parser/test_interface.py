"""The Python-visible shape of the two modules: classes, their bases and
members in declaration order, static methods, module bindings, and the
keyword names and defaults callers rely on."""
import collections
import datetime
import types
import weakref

import pytest
import yaml as pyyaml

from ombix.log.commands.parser import base as base_module
from ombix.log.commands.parser import yaml as yaml_module

BASE = "ombix.log.commands.parser.base"
YAML = "ombix.log.commands.parser.yaml"


def members(cls):
    return [k for k, v in vars(cls).items() if callable(v) or isinstance(v, (property, staticmethod))]


@pytest.mark.parametrize(
    "cls, module, bases, declared",
    [
        (base_module.BaseResultsParser, BASE, (object,), ["__init__", "prepare_sections", "get_section", "get_task_names"]),
        (base_module.LogSection, BASE, (collections.UserDict,),
         ["__init__", "_has_line_prefix", "_get_time", "child_execute", "all_executions", "get_execution", "read_logs",
          "__hash__"]),
        (yaml_module.YamlResultParser, YAML, (base_module.BaseResultsParser,),
         ["__init__", "_parse_job_summary", "_parse_job_info", "_parse_job", "_parse_plugins", "_parse_plugin_info",
          "_parse_script_info", "_parse_script", "_flat_plugin_sections", "_flat_sections", "_parse_section",
          "_parse_processor", "_parse_summary", "_parse_result_id", "_process_runtime", "_process_datetime"]),
    ],
)
def test_classes_bases_and_members(cls, module, bases, declared):
    assert cls.__module__ == module and cls.__bases__ == bases and cls.__qualname__ == cls.__name__
    assert members(cls) == declared
    for name in declared:
        member = getattr(cls, name)
        if callable(member) and not isinstance(vars(cls)[name], staticmethod):
            assert (member.__module__, member.__qualname__) == (module, f"{cls.__name__}.{name}")
    statics = [k for k, v in vars(cls).items() if isinstance(v, staticmethod)]
    expected_statics = ["_parse_result_id", "_process_runtime", "_process_datetime"] if module == YAML else []
    assert statics == expected_statics
    assert isinstance(vars(base_module.LogSection)["child_execute"], property)


def test_module_bindings():
    for name in ("re", "uuid", "pathlib", "functools", "collections"):
        assert isinstance(getattr(base_module, name), types.ModuleType) and getattr(base_module, name).__name__ == name
    assert yaml_module.yaml is pyyaml  # the library, not the reader module itself
    assert (yaml_module.os.__name__, yaml_module.re.__name__, yaml_module.uuid.__name__) == ("os", "re", "uuid")
    assert yaml_module.BaseResultsParser is base_module.BaseResultsParser
    public = {k for k in vars(yaml_module) if not k.startswith("__")}
    assert public == {"os", "re", "yaml", "uuid", "BaseResultsParser", "YamlResultParser"}


T0 = datetime.datetime(2026, 5, 12, 10, 0, 0)
NODE = {"type": "Section", "name": "n", "starttime": T0, "stoptime": T0, "runtime": 1, "logs": {"file": "L"}}


@pytest.mark.parametrize(
    "method, kwargs",
    [
        ("_parse_section", {"element": NODE}),
        ("_parse_section", {"element": NODE, "parent_dict": None, "plugin_sections": True}),
        ("_flat_sections", {"element": NODE}),
        ("_flat_plugin_sections", {"element": NODE, "parent_dict": None}),
        ("_parse_processor", {"element": None}),
        ("_parse_processor", {"element": [{"name": "p"}], "parent_dict": {}}),
        ("_parse_summary", {"element": {}}),
        ("_parse_script_info", {"script_element": {"id": 1, "name": "a", "testscript": "a.py"}}),
        ("_parse_plugins", {"element": {}}),
        ("_parse_result_id", {"str_": "job-1234567"}),
        ("_process_runtime", {"runtime": 3}),
        ("_process_datetime", {"dt": T0}),
    ],
)
def test_reader_methods_take_their_parameters_by_keyword(method, kwargs):
    reader = yaml_module.YamlResultParser.__new__(yaml_module.YamlResultParser)
    reader._sequence_number = reader._plugin_id = 0
    kwargs = {k: (dict(v) if isinstance(v, dict) else v) for k, v in kwargs.items()}
    getattr(reader, method)(**kwargs)


def test_base_and_section_keywords(archive, write):
    write("L", "0123456789")
    proxy = weakref.proxy(archive)
    section = base_module.LogSection(archive=proxy, section={"log_file": "L", "log_start": 2, "log_size": 5}, host="h")
    assert section.read_logs(offset=1, limit=2) == "34" and section.read_logs() == "23456"

    class Reader(base_module.BaseResultsParser):
        def __init__(self, archive):
            self.meta, self.plugins = {"exec_host": "h"}, {}
            self.scripts = [{"meta": {"task_id": "T"}, "sections": [{"id": "s", "log_file": "L", "log_start": 0,
                                                                     "log_size": -1}]}]
            super().__init__(archive=archive)

    reader = Reader(proxy)
    assert reader.get_section(section_uuid="s").data["id"] == "s"
