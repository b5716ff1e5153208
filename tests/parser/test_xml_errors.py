"""Results files the XML reader refuses, and incomplete ones it still reads."""
import os
import xml.etree.ElementTree as ET

import pytest

SCRIPT = """
<testsuite><initinfo><host>h</host></initinfo>
  <jobexecution><testscript>
    <initinfo><taskid>T</taskid><script><name>a.py</name></script><logfile>TaskLog.a</logfile></initinfo>
    %s
    <summary><skip>0</skip></summary>
  </testscript></jobexecution>
  <summary><skip>0</skip></summary>
</testsuite>"""


def test_missing_results_file(archive, xml_reader_class):
    with pytest.raises(FileNotFoundError) as caught:
        archive.open_reader(xml_reader_class)
    assert caught.value.filename == str(archive.dir / "ResultsDetails.xml")


@pytest.mark.parametrize("text", [
    "<results><unclosed></results>",
    "",
    "<?xml version='1.0'?><results xmlns='urn:a'>&undefined;</results>",
    "not xml at all",
])
def test_malformed_document(read_xml, text):
    with pytest.raises(ET.ParseError):
        read_xml("<?xml version='1.0'?>" + text if not text.startswith("<?xml") else text)


@pytest.mark.parametrize("doctype, reference", [
    # Entities that expand each other: a few hundred bytes standing for gigabytes.
    ('<!DOCTYPE results [<!ENTITY a "aaaaaaaaaa">' +
     "".join('<!ENTITY %s "%s">' % (chr(98 + i), ("&%s;" % chr(97 + i)) * 10) for i in range(9)) + "]>", "&j;"),
    # External entities naming a local file and a remote one, a parameter
    # entity, an unparsed entity.
    ('<!DOCTYPE results [<!ENTITY secret SYSTEM "file://SECRET">]>', "&secret;"),
    ('<!DOCTYPE results [<!ENTITY remote SYSTEM "http://127.0.0.1:9/x.xml">]>', "&remote;"),
    ('<!DOCTYPE results [<!ENTITY % param SYSTEM "file://SECRET"> %param;]>', ""),
    ('<!DOCTYPE results [<!ENTITY logo SYSTEM "logo.gif" NDATA gif><!NOTATION gif SYSTEM "viewer">]>', ""),
])
def test_documents_that_declare_entities_are_refused(read_xml, tmp_path, xml_document, doctype, reference):
    secret = tmp_path / "secret.txt"
    secret.write_text("top secret")
    body = SCRIPT % ("<commonSetup><name>%s</name><logfile>L</logfile><xref/><result/></commonSetup>" % reference)
    document = xml_document(body).replace("\n", "\n" + doctype.replace("SECRET", str(secret)) + "\n", 1)
    with pytest.raises(ValueError, match="declares the entity"):
        read_xml(document)


def test_a_doctype_without_entities_is_read(read_xml, xml_document):
    document = xml_document(SCRIPT % "").replace("\n", '\n<!DOCTYPE results SYSTEM "results.dtd">\n', 1)
    assert read_xml(document).meta["exec_host"] == "h"


def test_deeply_nested_steps_are_refused_without_crashing(read_xml, xml_document):
    depth = 20000
    steps = "<step><logfile>L</logfile><xref/>" * depth + "</step>" * depth
    with pytest.raises(RecursionError):
        read_xml(SCRIPT % ("<commonSetup><logfile>L</logfile><xref/><result/>%s</commonSetup>" % steps))


def test_deep_documents_elsewhere_are_read(read_xml):
    depth = 50000
    nested = "<deep>" * depth + "</deep>" * depth
    reader = read_xml(SCRIPT % ("<commonSetup><logfile>L</logfile><xref/><result/>%s</commonSetup>" % nested))
    assert reader.scripts[0]["sections"][1]["section_type"] == "commonSetup"


def test_steps_nested_a_realistic_depth_are_read(read_xml):
    depth = 40
    steps = "<step><id>s</id><logfile>L</logfile><xref/>" * depth + "</step>" * depth
    reader = read_xml(SCRIPT % ("<commonSetup><logfile>L</logfile><xref/><result/>%s</commonSetup>" % steps))
    assert len(reader.scripts[0]["sections"][1]["steps"]) == depth


@pytest.mark.parametrize("section", [
    "<testcase><result>passed</result></testcase>",                              # no initinfo
    "<testcase><result/><initinfo/></testcase><subtest/>"
    "<testcase><result/><initinfo/><subtest><result/></subtest></testcase>",      # a subtest without initinfo
])
def test_testcase_or_subtest_without_initinfo(read_xml, section):
    with pytest.raises(IndexError, match="no initinfo child"):
        read_xml(SCRIPT % section)


@pytest.mark.parametrize("where", ["job", "script", "section"])
def test_run_time_that_is_no_time(read_xml, where):
    bad = "<runtime>1:xx:00</runtime>"
    body = SCRIPT % ("<commonSetup><logfile>L</logfile><xref/><result/>%s</commonSetup>" % (
        bad if where == "section" else ""))
    if where == "job":
        body = body.replace("<testsuite>", "<testsuite>" + bad, 1)
    elif where == "script":
        body = body.replace("<testscript>", "<testscript>" + bad, 1)
    with pytest.raises(ValueError, match="invalid literal"):
        read_xml(body)


def test_fractional_run_times_open_the_archive(read_xml):
    body = SCRIPT % ("<commonSetup><runtime>0:00:01.5</runtime><logfile>L</logfile><xref/><result/>"
                     "<step><runtime>0:00:00.25</runtime><logfile>L</logfile><xref/></step></commonSetup>")
    body = body.replace("<testsuite>", "<testsuite><runtime>1:02:03.5</runtime>", 1)
    reader = read_xml(body)
    setup = reader.scripts[0]["sections"][1]
    assert (reader.meta["run_time"], setup["run_time"], setup["steps"][0]["run_time"]) == (3723.5, 1.5, 0.25)
    assert setup["steps"][0]["id"] in reader.sections_dict


def test_a_step_that_cannot_be_read_stops_the_registration(read_xml):
    body = SCRIPT % ("<commonSetup><logfile>L</logfile><xref/><result/>"
                     "<step><runtime>bad:run:time</runtime><logfile>L</logfile><xref/></step></commonSetup>")
    with pytest.raises(TypeError):
        read_xml(body)


def test_incomplete_sections_and_steps_still_open(read_xml, write):
    """Sections and steps without source or log location: the source keys
    take the empty defaults, a missing log leaves a record with no log; the
    other records stay as they are."""
    write("TaskLog.a", "0123456789" * 10)
    reader = read_xml(SCRIPT % """
        <commonSetup><result>passed</result><logfile begin="10" size="20">TaskLog.a</logfile>
          <step><id>1</id><name>no xref</name><logfile begin="10" size="5">TaskLog.a</logfile></step>
          <step><id>2</id><name>no log</name><xref><file>a.py</file><line>7</line></xref></step>
          <subSection><name>no log, no xref</name><result>passed</result></subSection>
        </commonSetup>
        <testcase><result>failed</result><initinfo><name>tc</name></initinfo>
          <testsection><name>whole</name><result>passed</result>
            <logfile begin="0" size="30">TaskLog.a</logfile><xref><file>a.py</file><line>9</line></xref>
          </testsection>
        </testcase>""")
    script, setup, sub, testcase, whole = reader.scripts[0]["sections"]
    no_xref, no_log = setup["steps"]
    assert (setup["source_file"], setup["source_line"], setup["log_start"], setup["log_size"]) == ("", 0, "10", "20")
    assert (no_xref["source_file"], no_xref["source_line"], no_xref["log_start"]) == ("", 0, "10")
    assert (no_log["log_file"], no_log["log_start"], no_log["log_size"], no_log["source_line"]) == ("", 0, -1, "7")
    for record in (sub, testcase):
        assert (record["log_file"], record["log_start"], record["log_size"]) == ("", 0, -1)
        assert (record["source_file"], record["source_line"]) == ("", 0)
    assert list(no_log)[-1] == "id" and len(no_log) == 12
    assert (whole["log_start"], whole["source_line"]) == ("0", "9")
    assert len(reader.sections_dict) == 7
    assert reader.get_section(setup["id"]).read_logs() == ("0123456789" * 3)[:20]
    assert reader.get_section(no_xref["id"]).read_logs() == "01234"
    # A record without log: reading it fails as a missing file, never elsewhere.
    for record in (no_log, sub, testcase):
        section = reader.get_section(record["id"])
        with pytest.raises(FileNotFoundError):
            section.read_logs(0, 20480)
        with pytest.raises(FileNotFoundError):
            section.all_executions()
    assert os.path.isdir(reader.get_section(sub["id"]).logfile)


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_is_kept(read_xml, enabled):
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        read_xml(SCRIPT % "")
        assert gc.isenabled() is enabled
        with pytest.raises(ET.ParseError):
            read_xml("<?xml version='1.0'?><results>")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


# A whole results file, so that each fault has a known line:
#  3 testsuite (job run time)  6 commonSetup (run time, log window)
#  7 step  8 a test case after the setup  9 script summary  11 job summary
LINED = """<?xml version='1.0'?>
<results xmlns="urn:ombix:vetrix:results:voske:1.0">
<testsuite><runtime>{job_runtime}</runtime><initinfo><host>h</host></initinfo>
  <jobexecution><testscript>
    <initinfo><taskid>T</taskid><script><name>a.py</name></script><logfile>TaskLog.a</logfile></initinfo>
    <commonSetup><runtime>{runtime}</runtime><logfile begin="{begin}" size="{size}">L</logfile><xref/><result/>
      <step><id>1</id><runtime>{step_runtime}</runtime><logfile>L</logfile><xref/></step>
    </commonSetup>{testcase}
    <summary><skip>0</skip>{counts}</summary>
  </testscript></jobexecution>
  <summary>{job_summary}</summary>
</testsuite></results>
"""
FINE = dict(job_runtime="0:00:01", runtime="0:00:02", begin="0", size="5", step_runtime="0:00:03", testcase="",
            counts="", job_summary="<skip>0</skip>")


def test_a_lined_file_without_faults_is_read(read_xml):
    reader = read_xml(LINED.format(**FINE))
    assert reader.scripts[0]["sections"][1]["steps"][0]["run_time"] == 3.0


@pytest.mark.parametrize("fault, kind, message", [
    (dict(job_runtime="1:xx:00"), ValueError,
     "ResultsDetails.xml, line 3: element runtime of testsuite: invalid literal for int() with base 10: 'xx'"),
    (dict(runtime="1:xx:00"), ValueError,
     "ResultsDetails.xml, line 6: element runtime of commonSetup: invalid literal for int() with base 10: 'xx'"),
    (dict(runtime="99999999999999999999:00:00"), OverflowError,
     "ResultsDetails.xml, line 6: element runtime of commonSetup: Python int too large to convert to C int"),
    (dict(runtime="24000000000:00:00"), OverflowError,
     "ResultsDetails.xml, line 6: element runtime of commonSetup: days=1000000000; must have magnitude"),
    (dict(begin="x"), ValueError,
     "ResultsDetails.xml, line 6: attribute begin of element logfile: invalid literal for int() with base 10: 'x'"),
    (dict(size="1e3"), ValueError,
     "ResultsDetails.xml, line 6: attribute size of element logfile: invalid literal for int() with base 10: '1e3'"),
    (dict(step_runtime="1:b:3"), TypeError,
     "ResultsDetails.xml, line 7: element step could not be read (element runtime of step: invalid literal for "
     "int() with base 10: 'b'), so its record cannot be registered: "),
    (dict(testcase="\n<testcase><result>passed</result></testcase>"), IndexError,
     "ResultsDetails.xml, line 9: list index out of range: the testcase element has no initinfo child"),
    (dict(counts="<fail>x</fail>"), ValueError,
     "ResultsDetails.xml, line 9: element fail of summary: invalid literal for int() with base 10: 'x'"),
    (dict(counts="<fail/>"), TypeError,
     "ResultsDetails.xml, line 9: element fail of summary: int() argument must be"),
    (dict(counts="<success_rate>high</success_rate>"), ValueError,
     "ResultsDetails.xml, line 9: element success_rate of summary: could not convert string to float: 'high'"),
    (dict(job_summary="<pass>3</pass>"), KeyError,
     "ResultsDetails.xml, line 11: element summary of testsuite has no skip child"),
    (dict(counts="<fail>1</fail><fail>2<fail>"), ET.ParseError,
     "ResultsDetails.xml: mismatched tag: line 9, column 56"),
    (dict(runtime="0:00:<2"), ET.ParseError,
     "ResultsDetails.xml: not well-formed (invalid token): line 6, column 32"),
])
def test_a_fault_names_the_file_the_element_and_its_line(read_xml, archive, fault, kind, message):
    """Each failure keeps its kind; its message names the results file, the
    element or attribute at fault and its line, never the temporary path."""
    with pytest.raises(kind) as caught:
        read_xml(LINED.format(**dict(FINE, **fault)))
    told = caught.value.args[0] if kind is KeyError else str(caught.value)
    assert type(caught.value) is kind and told.startswith(message)
    assert str(archive.dir) not in told
    if kind is ET.ParseError:
        assert caught.value.position == tuple(int(n) for n in message.rsplit("line ", 1)[1].split(", column "))


@pytest.mark.parametrize("text, kind, message", [
    ("<?xml version='1.0'?><results xmlns='urn:other'><testsuite/></results>", IndexError,
     "ResultsDetails.xml: list index out of range: the results document has no testsuite element"),
    ("<?xml version='1.0'?><!DOCTYPE r [<!ENTITY e 'x'>]><results/>", ValueError,
     "ResultsDetails.xml: the document declares the entity 'e'"),
    ("", ET.ParseError, "ResultsDetails.xml: no element found: line 1, column 21"),
])
def test_a_fault_of_the_whole_document_names_the_file(read_xml, archive, text, kind, message):
    archive_dir = str(archive.dir)
    with pytest.raises(kind) as caught:
        read_xml(text if text else "<?xml version='1.0'?>")
    assert str(caught.value).startswith(message) and archive_dir not in str(caught.value)
