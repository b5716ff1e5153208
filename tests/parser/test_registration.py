"""Section registration of the reader base and its lookups."""
import weakref

import pytest

from ombix.log.commands.parser.base import BaseResultsParser, LogSection


# The records the walk must reach, by section name (processors by name);
# the lower-case typed task node shares its name with its script record.
REGISTERED = [
    "bgp_check", "common_setup", "1 connect", "bgp_up", "check_cpu", "snapshot", "links", "gather",
    "lldp.py", "lldp.py", "neighbours", "reserve", "release_check", "unreserve",
]


def name_of(record):
    return record.get("section_name") or record.get("name")


def test_every_section_step_processor_and_plugin_section_is_registered(realistic):
    sections = realistic.sections_dict
    registered = [name_of(s.data) for s in sections.values()]
    assert sorted(registered) == sorted(REGISTERED)
    for uid, section in sections.items():
        assert isinstance(section, LogSection)
        assert section.data["id"] == uid and realistic.get_section(uid) is section
        assert section.host == "exec-host-1"
        assert section.archive.dir == realistic.archive.dir


def test_records_outside_the_walk_are_not_registered(realistic):
    task_plugin_section = realistic.scripts[0]["sections"][0]["plugins"]["pre"][0]["sections"][0]
    inner = task_plugin_section["processors"]["pre"][0]
    mailer_section = realistic.plugins["mail"][0]["sections"][0]
    for record in (inner, mailer_section):
        with pytest.raises(KeyError):
            realistic.get_section(record["id"])
    with pytest.raises(KeyError):
        realistic.get_section("no-such-section")


def test_section_is_a_view_of_the_tree_record(realistic):
    record = realistic.scripts[0]["sections"][1]
    section = realistic.get_section(record["id"])
    assert section.data is record
    section["seen"] = True
    assert record["seen"] is True and realistic.scripts[0]["sections"][1]["seen"] is True
    assert section.get("section_name") == "common_setup" and section.get("step_name") is None


class TreeReader(BaseResultsParser):
    """A reader whose tree is handed over ready-made, through the base constructor."""

    def __init__(self, archive, meta, scripts, plugins=None):
        self.meta, self.scripts, self.plugins = meta, scripts, plugins or {}
        super().__init__(archive)


def rec(uid, **extra):
    return dict(id=uid, log_file="log", log_start=0, log_size=-1, **extra)


@pytest.fixture
def proxy(archive):
    return weakref.proxy(archive)


def test_base_walks_steps_plugins_and_processors(proxy):
    section = rec("s", steps=[rec("st1"), rec("st2")],
                  plugins={"a": [{"sections": [rec("p1")]}, {"name": "no sections"}], "b": [{"sections": [rec("p2")]}]},
                  processors={"pre": [rec("pre1")], "post": [rec("post1")]})
    no_steps = rec("x", steps="")
    reader = TreeReader(proxy, {}, [{"meta": {"task_id": "T"}, "sections": [section, no_steps]}, {"meta": {"task_id": "U"}}],
                        plugins={"pre": [{"sections": [rec("jp")]}], "post": [], "other": [{"sections": [rec("jo")]}]})
    assert list(reader.sections_dict) == ["s", "st1", "st2", "p1", "p2", "pre1", "post1", "x", "jp"]
    assert all(s.host is None for s in reader.sections_dict.values())  # meta without exec_host
    assert reader.get_task_names() == [{"task_id": "T", "sequence_number": 0}, {"task_id": "U", "sequence_number": 1}]
    old = reader.sections_dict
    reader.prepare_sections()
    assert reader.sections_dict is not old and list(reader.sections_dict) == list(old)


@pytest.mark.parametrize(
    "bad, error",
    [
        ({"log_file": "log", "log_start": 0, "log_size": -1}, KeyError),  # no id
        ({"id": "a", "log_file": "log", "log_size": -1}, TypeError),  # no log_start
        ({"id": "a", "log_file": "log", "log_start": "x", "log_size": -1}, ValueError),
        ({"id": "a", "log_start": 0, "log_size": -1}, TypeError),  # no log_file
    ],
)
def test_record_that_cannot_be_registered_stops_the_walk(proxy, bad, error):
    with pytest.raises(error):
        TreeReader(proxy, {"exec_host": "h"}, [{"meta": {"task_id": "T"}, "sections": [bad, rec("later")]}])


def test_task_names_need_meta_and_task_id(proxy):
    reader = TreeReader(proxy, {}, [{"sections": []}])
    with pytest.raises(KeyError):
        reader.get_task_names()
    assert TreeReader(proxy, {}, []).get_task_names() == []


def assert_holds_the_archive_weakly(archive, reader_class):
    """A reader built on a second archive object, and its sections, let that
    object go: afterwards a section's read finds it gone."""
    other = type(archive)(archive.dir)
    reader = other.open_reader(reader_class)
    section = next(iter(reader.sections_dict.values()))
    gone = weakref.ref(other)
    del other
    assert gone() is None
    with pytest.raises(ReferenceError):
        section.read_logs()


def test_reader_and_sections_do_not_keep_the_archive_alive(realistic, archive):
    from ombix.log.commands.parser import YamlResultParser

    assert_holds_the_archive_weakly(archive, YamlResultParser)


def test_xml_reader_derives_from_the_base_and_holds_the_archive_weakly(archive, write, xml_document):
    from ombix.log.commands.parser import VOSKeXMLResultParser

    assert VOSKeXMLResultParser.__mro__[1] is BaseResultsParser
    write("ResultsDetails.xml", xml_document(
        "<testsuite><jobexecution><testscript><initinfo><logfile>TaskLog</logfile></initinfo>"
        "<summary><skip>0</skip></summary></testscript></jobexecution><summary><skip>0</skip></summary></testsuite>"))
    assert_holds_the_archive_weakly(archive, VOSKeXMLResultParser)


# Log files as records name them: the same file under several spellings,
# and files outside the archive directory.
LOG_FILES = ["TaskLog.1", "TaskLog.1", "./TaskLog.1", "logs//../TaskLog.1", "", "../outside.log", "/etc/hostname"]


def records_naming(log_files):
    return [dict(rec("r%d" % i), log_file=name) for i, name in enumerate(log_files)]


def test_sections_sharing_a_log_file_join_it_as_each_section_would(archive, write, tmp_path):
    write("TaskLog.1", "a task log\n")
    (tmp_path / "logs").mkdir()
    (tmp_path.parent / "outside.log").write_text("secret\n")
    reader = TreeReader(weakref.proxy(archive), {}, [{"meta": {"task_id": "T"}, "sections": records_naming(LOG_FILES)}])
    sections = [reader.get_section("r%d" % i) for i in range(len(LOG_FILES))]
    for section, name in zip(sections, LOG_FILES):
        assert section.logfile == str(archive.dir / name) == LogSection(archive, section.data, None).logfile
    for section in sections[:4]:
        assert section.read_logs() == "a task log\n"
    for section in sections[4:]:  # the directory itself and files outside it stay refused
        with pytest.raises(FileNotFoundError):
            section.read_logs()


def test_two_archives_do_not_share_their_log_paths(archive, tmp_path):
    archives = []
    for place in ("one", "two"):
        (tmp_path / place).mkdir()
        (tmp_path / place / "TaskLog.1").write_text("log of %s\n" % place)
        archives.append(type(archive)(tmp_path / place))
    tree = [{"meta": {"task_id": "T"}, "sections": records_naming(["TaskLog.1", "TaskLog.1"])}]
    readers = [TreeReader(weakref.proxy(a), {}, tree) for a in archives]
    for place, reader in zip(("one", "two"), readers):
        for section in reader.sections_dict.values():
            assert section.logfile == str(tmp_path / place / "TaskLog.1")
            assert section.read_logs() == "log of %s\n" % place


def test_a_replaced_section_class_or_directory_path_is_used_for_every_record(archive, monkeypatch):
    """Registration joins each section's path as LogSection would, also
    when the section class, the records or the directory's path class are
    someone else's: those are asked for every record."""
    import collections
    import pathlib

    import ombix.log.commands.parser.base as base

    made, joins = [], []

    class CountingSection(LogSection):
        def __init__(self, archive, section, host):
            made.append(section["id"])
            super().__init__(archive, section, host)

    class CountingPath(type(pathlib.Path())):
        def __truediv__(self, other):
            joins.append(other)
            return super().__truediv__(other)

    class Record(collections.UserDict):
        pass

    tree = [{"meta": {"task_id": "T"}, "sections": records_naming(["TaskLog.1", "TaskLog.1"]) + [Record(rec("u"))]}]
    monkeypatch.setattr(base, "LogSection", CountingSection)
    reader = TreeReader(weakref.proxy(archive), {}, tree)
    assert made == ["r0", "r1", "u"] and all(type(s) is CountingSection for s in reader.sections_dict.values())
    monkeypatch.undo()
    archive.dir = CountingPath(archive.dir)
    reader = TreeReader(weakref.proxy(archive), {}, tree)
    assert joins == ["TaskLog.1", "TaskLog.1", "log"]
    assert [s.logfile for s in reader.sections_dict.values()] == [str(archive.dir / "TaskLog.1")] * 2 + [
        str(archive.dir / "log")]
