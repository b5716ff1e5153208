"""The XML reader's results tree: job meta, script entries, the order and
numbering of records, and what the reader base registers from it.  Every
test runs on the reader as built and on a reader that goes through its own
methods (the `xml_reader_class` fixture), so both roads give the same tree."""
import uuid
import xml.etree.ElementTree as ET

import pytest

JOB = """
<testsuite>
  <initinfo>
    <name>nightly-regression</name><jobid>xyz13060256-1-831131-patch_job-ssr</jobid>
    <submitter>jdoe</submitter><testbed>tb-north</testbed><host>lab-exec-07</host>
    <zub><path>/opt/ombix/releases/24.3</path></zub>
  </initinfo>
  <runtime>1:02:03</runtime><starttime>2026-03-09T07:30:00</starttime><stoptime>2026-03-09T08:32:03</stoptime>
  <jobexecution>
    <testscript>
      <initinfo>
        <taskid>Task-1</taskid><script><name>bgp_sanity.py</name><path>/ws/tests/bgp</path></script>
        <logfile>TaskLog.bgp</logfile><description>BGP — nightly</description>
      </initinfo>
      <starttime>07:30:01</starttime><stoptime>07:40:00</stoptime><runtime>0:09:59</runtime>
      <commonCleanup>
        <name>cleanup</name><id name="common_cleanup"/><result>passed</result>
        <logfile begin="900" size="100">TaskLog.bgp</logfile><xref><file>/ws/tests/bgp/bgp_sanity.py</file><line>90</line></xref>
      </commonCleanup>
      <commonSetup>
        <result>passed</result><runtime>0:00:01.5</runtime>
        <logfile begin="0" size="120">TaskLog.bgp</logfile><xref><file>/ws/tests/bgp/bgp_sanity.py</file><line>10</line></xref>
        <step><id>1</id><name>connect</name><result>passed</result>
          <logfile begin="0" size="60">TaskLog.bgp</logfile><xref><file>s.py</file><line>11</line></xref>
          <step><id>1.1</id><name>login</name><result>passed</result>
            <logfile begin="0" size="30">TaskLog.bgp</logfile><xref><file>s.py</file><line>12</line></xref></step>
        </step>
        <subSection><name>configure</name><id name="sub-1"/><result>passed</result>
          <logfile begin="60" size="60">TaskLog.bgp</logfile><xref><file>s.py</file><line>20</line></xref>
          <subSection><name>nested</name><result>passed</result></subSection>
        </subSection>
      </commonSetup>
      <commonSetup><name>second setup</name><result>passed</result>
        <logfile>TaskLog.bgp</logfile><xref/></commonSetup>
      <testcase>
        <result>failed</result><starttime>07:31:00</starttime><stoptime>07:35:00</stoptime><runtime>0:04:00</runtime>
        <initinfo><name>neighbours_up</name><id name="tc-1"/><description>peers establish</description>
          <logfile begin="120" size="500">TaskLog.bgp</logfile><xref><file>s.py</file><line>30</line></xref>
          <step><id>2</id><name>check</name><logfile begin="120" size="50">TaskLog.bgp</logfile><xref/></step>
        </initinfo>
        <testsection><name>own section</name><result>failed</result>
          <logfile begin="500" size="120">TaskLog.bgp</logfile><xref><file>s.py</file><line>50</line></xref>
          <verify><result>passed</result></verify>
        </testsection>
        <subtest><result>passed</result>
          <initinfo><name>ipv4</name><logfile begin="130" size="300">TaskLog.bgp</logfile><xref/></initinfo>
          <check><result>passed</result><name>ipv4 check</name>
            <logfile begin="140" size="10">TaskLog.bgp</logfile><xref/></check>
          <subtest><result>passed</result><initinfo><name>inner</name></initinfo></subtest>
        </subtest>
        <starttime>ignored second time</starttime>
      </testcase>
      <summary><pass>3</pass><fail>1</fail><skip>0</skip><total>4</total><success_rate>75.0</success_rate></summary>
    </testscript>
  </jobexecution>
  <jobexecution>
    <testscript>
      <initinfo><script><name>ospf.py</name></script><logfile>TaskLog.ospf</logfile></initinfo>
      <testcase><result>skipped</result>
        <initinfo><name>area0</name><logfile>TaskLog.ospf</logfile><xref/></initinfo></testcase>
      <summary><skip>1</skip></summary>
    </testscript>
  </jobexecution>
  <summary><pass>1</pass><fail>1</fail><skip>0</skip><total>2</total><success_rate>50.0</success_rate></summary>
</testsuite>
"""

META_KEYS = ["suite_name", "request_id", "result_id", "result_format", "submitter", "testbed", "run_time",
             "start_time", "stop_time", "zub_tree", "exec_host", "archive_location"]
SECTION_KEYS = ["parent_id", "result", "start_time", "stop_time", "run_time", "parents", "id", "sequence_number",
                "section_name", "section_id", "section_type", "description", "log_file", "log_start", "log_size",
                "source_file", "source_line", "steps"]
SCRIPT_KEYS = ["start_time", "stop_time", "run_time", "section_name", "section_id", "section_type", "log_file",
               "log_start", "log_size", "result", "description", "parent_id", "parents", "source_file",
               "source_line", "sequence_number", "steps", "id"]
STEP_KEYS = ["step_id", "step_name", "start_time", "stop_time", "run_time", "result", "log_file", "log_start",
             "log_size", "source_file", "source_line", "id"]


@pytest.fixture
def job(read_xml):
    return read_xml(JOB)


def test_job_meta(job, archive):
    assert list(job.meta) == META_KEYS
    assert job.meta == {
        "suite_name": "nightly-regression", "request_id": "xyz13060256-1-831131-patch_job-ssr",
        "result_id": "13060256", "result_format": "voske", "submitter": "jdoe", "testbed": "tb-north",
        "run_time": 3723.0, "start_time": "2026-03-09T07:30:00", "stop_time": "2026-03-09T08:32:03",
        "zub_tree": "/opt/ombix/releases/24.3", "exec_host": "lab-exec-07",
        "archive_location": str(archive.file)}
    assert job.results == {"meta": job.meta, "scripts": job.scripts, "summary": job.summary}
    assert job.results["meta"] is job.meta and job.results["scripts"] is job.scripts
    assert job.results["summary"] is job.summary
    assert job.plugins == {} and "plugins" not in job.results
    assert job.archive.file == archive.file   # the proxy the archive handed over


def test_records_in_traversal_order_with_their_lineage(job):
    records = job.scripts[0]["sections"]
    names = [(r["section_type"], r["section_name"], r["sequence_number"], r["parents"]) for r in records]
    # Setup before the test cases, cleanup last, whatever the document order;
    # the second setup, a subsection's subsection and a subtest's subtest are
    # not read; the testcase's own testsection follows its subtest's.
    assert names == [
        ("testscript", "bgp_sanity.py", 1, []),
        ("commonSetup", "commonSetup", 2, [1]),
        ("subsection", "configure", 3, [1, 2]),
        ("testcase", "neighbours_up", 4, [1]),
        ("subtest", "ipv4", 5, [1, 4]),
        ("testsection", "ipv4 check", 6, [1, 4, 5]),
        ("testsection", "own section", 7, [1, 4]),
        ("commonCleanup", "cleanup", 8, [1]),
    ]
    ids = [r["id"] for r in records]
    assert [r["parent_id"] for r in records] == ["suite", ids[0], ids[1], ids[0], ids[3], ids[4], ids[3], ids[0]]
    assert all(uuid.UUID(i).version == 4 and str(uuid.UUID(i)) == i for i in ids)
    # The second script continues the job-wide numbering.
    second = job.scripts[1]["sections"]
    assert [(r["section_name"], r["sequence_number"]) for r in second] == [("ospf.py", 9), ("area0", 10)]
    assert job._sequence_number == 10


def test_script_record_and_entry(job):
    entry = job.scripts[0]
    assert list(entry) == ["meta", "sections", "summary"]
    assert entry["meta"] == {"task_id": "Task-1", "name": "bgp_sanity.py", "path": "/ws/tests/bgp"}
    script = entry["sections"][0]
    assert list(script) == SCRIPT_KEYS
    assert {k: v for k, v in script.items() if k != "id"} == {
        "start_time": "07:30:01", "stop_time": "07:40:00", "run_time": 599.0, "section_name": "bgp_sanity.py",
        "section_id": "Task-1", "section_type": "testscript", "log_file": "TaskLog.bgp", "log_start": 0,
        "log_size": -1, "result": "", "description": "BGP — nightly", "parent_id": "suite", "parents": [],
        "source_file": "/ws/tests/bgp/bgp_sanity.py", "source_line": 0, "sequence_number": 1, "steps": ""}
    assert entry["summary"] == {"pass": 3, "fail": 1, "skip": 0, "success_rate": 75.0, "total_tasks": 4,
                                "applicable_tasks": 4}
    # No task id: the script's name stands for it; no path: the name alone.
    other = job.scripts[1]
    assert other["meta"] == {"task_id": "", "name": "ospf.py", "path": ""}
    assert (other["sections"][0]["section_id"], other["sections"][0]["source_file"]) == ("ospf.py", "ospf.py")


def test_section_records(job):
    setup, sub, testcase, subtest, subtest_section, own_section, cleanup = job.scripts[0]["sections"][1:]
    for record in (setup, sub, testcase, subtest, subtest_section, own_section, cleanup):
        assert list(record) == SECTION_KEYS
    # A common section without name or id gets its type for both.
    assert (setup["section_name"], setup["section_id"], setup["run_time"]) == ("commonSetup", "commonSetup", 1.5)
    assert (setup["log_start"], setup["log_size"], setup["source_line"]) == ("0", "120", "10")
    assert [s["step_name"] for s in setup["steps"]] == ["1 connect", "1.1 login"]
    assert (sub["section_id"], sub["section_type"]) == ("sub-1", "subsection")
    # A testcase's result and times come from the element, the rest from its initinfo.
    assert {k: testcase[k] for k in ("result", "start_time", "run_time", "section_id", "description",
                                     "log_start", "source_file")} == {
        "result": "failed", "start_time": "07:31:00", "run_time": 240.0, "section_id": "tc-1",
        "description": "peers establish", "log_start": "120", "source_file": "s.py"}
    assert [s["step_id"] for s in testcase["steps"]] == ["2"]
    assert own_section["steps"] == "" and own_section["section_type"] == "testsection"
    assert (cleanup["section_id"], cleanup["log_start"], cleanup["source_line"]) == ("common_cleanup", "900", "90")
    # An xref without line gives line 0; one without file an empty file.
    assert (subtest["source_file"], subtest["source_line"]) == ("", 0)


def test_job_summary_from_the_first_testsuite(read_xml):
    reader = read_xml(JOB + "<testsuite><initinfo><submitter>other</submitter></initinfo>"
                            "<summary><skip>9</skip></summary></testsuite>")
    assert reader.summary == {"pass": 1, "fail": 1, "skip": 0, "success_rate": 50.0, "total_tasks": 2,
                              "applicable_tasks": 2}
    assert reader.meta["submitter"] == "jdoe"


def test_first_match_of_a_meta_field_wins_even_without_text(read_xml):
    reader = read_xml("""
        <testsuite><initinfo><name></name><jobid>  </jobid></initinfo><summary><skip>0</skip></summary></testsuite>
        <testsuite><initinfo><name>later</name><testbed>from the second</testbed></initinfo>
          <jobexecution><testscript><initinfo><script><name>b.py</name></script></initinfo>
            <summary><skip>0</skip></summary></testscript></jobexecution></testsuite>""")
    assert reader.meta["suite_name"] == ""          # the first match has no text
    assert reader.meta["request_id"] == "  "        # white space only is text
    assert reader.meta["result_id"] == "  "
    assert reader.meta["testbed"] == "from the second"
    assert [s["meta"]["name"] for s in reader.scripts] == ["b.py"]


@pytest.mark.parametrize("declare", [
    {"prefix": "v"},          # the results namespace under any prefix reads the same
    {},                       # as the default namespace
])
def test_namespace_prefix_does_not_matter(read_xml, declare):
    body = JOB if not declare else JOB.replace("<", "<v:").replace("<v:/", "</v:")
    reader = read_xml(body, **declare)
    assert reader.meta["suite_name"] == "nightly-regression"
    assert len(reader.sections_dict) == 13


@pytest.mark.parametrize("document", [
    lambda make: make(JOB, ns="urn:somebody:else"),                    # another namespace
    lambda make: '<?xml version="1.0"?><results>%s</results>' % JOB,    # no namespace
])
def test_elements_outside_the_results_namespace_are_never_found(read_xml, xml_document, document):
    # Nothing is found, so there is no testsuite for the job summary.
    with pytest.raises(IndexError, match="no testsuite"):
        read_xml(document(xml_document))


def test_document_without_testsuite(bare_xml_reader):
    reader, root = bare_xml_reader("<other/>")
    tree = ET.ElementTree(root)
    reader._parse_job_info(tree)
    reader._parse_job(tree)
    assert list(reader.results["meta"]) == META_KEYS
    assert all(v == "" for k, v in reader.results["meta"].items() if k not in ("result_format", "archive_location"))
    assert reader.results["scripts"] == []
    with pytest.raises(IndexError):
        reader._parse_job_summary(tree)


def test_registration_covers_scripts_sections_and_steps(job):
    expected = []
    for entry in job.scripts:
        for record in entry["sections"]:
            expected.append(record)
            expected.extend(record["steps"] or [])
    assert len(expected) == 13
    assert sorted(job.sections_dict) == sorted(r["id"] for r in expected)
    for record in expected:
        section = job.get_section(record["id"])
        assert section.data is record
        assert section.host == "lab-exec-07"
    assert job.get_task_names() == [{"task_id": "Task-1", "sequence_number": 0},
                                    {"task_id": "", "sequence_number": 1}]


def test_reading_twice_gives_new_ids_and_the_same_numbers(read_xml):
    first, second = read_xml(JOB), read_xml(JOB)

    def shape(reader):
        return [[(r["sequence_number"], r["section_name"]) for r in e["sections"]] for e in reader.scripts]

    assert shape(first) == shape(second)
    assert not set(first.sections_dict) & set(second.sections_dict)


def test_both_roads_give_the_same_tree(archive, write, xml_document):
    """The constructor's direct walk against the reader's methods, on the
    same document: equal trees but for the fresh ids."""
    from ombix.log.commands.parser import VOSKeXMLResultParser

    class ThroughMethods(VOSKeXMLResultParser):
        def _remove_ns(self, text):
            return super()._remove_ns(text)

    write("ResultsDetails.xml", xml_document(JOB))

    def without_ids(value):
        if isinstance(value, dict):
            return {k: without_ids(v) for k, v in value.items() if k not in ("id", "parent_id")}
        if isinstance(value, list):
            return [without_ids(v) for v in value]
        return value

    def keys(value):
        if isinstance(value, dict):
            return [(k, keys(v)) for k, v in value.items()]
        if isinstance(value, list):
            return [keys(v) for v in value]
        return type(value).__name__

    direct = archive.open_reader(VOSKeXMLResultParser)
    methods = archive.open_reader(ThroughMethods)
    assert without_ids(direct.results) == without_ids(methods.results)
    assert keys(direct.results) == keys(methods.results)
    assert direct._sequence_number == methods._sequence_number == 10


def test_a_replaced_method_is_honoured(archive, write, xml_document):
    from ombix.log.commands.parser import VOSKeXMLResultParser

    class Shouting(VOSKeXMLResultParser):
        def _parse_section(self, element, with_initinfo=False, parent="suite", section_type="testsection",
                           parents=None):
            record = super()._parse_section(element, with_initinfo=with_initinfo, parent=parent,
                                            section_type=section_type, parents=parents)
            record["section_name"] = record["section_name"].upper()
            return record

    write("ResultsDetails.xml", xml_document(JOB))
    reader = archive.open_reader(Shouting)
    assert [r["section_name"] for r in reader.scripts[0]["sections"]][:3] == ["bgp_sanity.py", "COMMONSETUP",
                                                                             "CONFIGURE"]


def test_replaced_uuid4_and_timedelta_are_honoured(read_xml, monkeypatch):
    import datetime
    import itertools
    import types

    import ombix.log.commands.parser.xml as module

    counter = itertools.count(1)
    monkeypatch.setattr(module, "uuid", types.SimpleNamespace(uuid4=lambda: uuid.UUID(int=next(counter))))

    class Doubled(datetime.timedelta):
        def total_seconds(self):
            return 2 * super().total_seconds()

    monkeypatch.setattr(module, "datetime", types.SimpleNamespace(timedelta=Doubled))
    reader = read_xml(JOB)
    ids = [r["id"] for e in reader.scripts for r in e["sections"]]
    assert ids[:2] == [str(uuid.UUID(int=1)), str(uuid.UUID(int=2))]
    assert reader.meta["run_time"] == 2 * 3723.0
