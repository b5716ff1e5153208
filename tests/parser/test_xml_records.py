"""The XML reader's conversions and record builders, called on elements."""
import datetime
import random

import pytest


@pytest.mark.parametrize("text, expected", [
    ("0:02:03", 123.0),
    ("0:00:00", 0.0),
    ("25:00:00", 90000.0),                 # hours above 23 count in full
    ("-1:30:00", -1800.0),                 # the sign belongs to the hours alone
    (" 1 : 2 : +3 ", 3723.0),              # int() rules: white space and signs
    ("99999999:00:00", 359999996400.0),
    ("1:02:03.5", 3723.5),                 # seconds with a decimal fraction
    ("0:00:01.5", 1.5),
    ("0:00:00.0000005", 0.0),              # as a time difference rounds it
    ("0:00:-0.25", -0.25),
    ("+1:-2:+3.5", 3483.5),                # every field signed
    ("0:00:0000000000000001.5", 1.5),      # more digits than the plain reading takes
    ("1:00:00.00000000000000000000000000000001", 3600.0),
    ("0:00:-0.0", 0.0),
    ("12:30", "12:30"),                    # not three fields: unchanged
    ("1:2:3:4", "1:2:3:4"),
    ("", ""),
    ("99.5", "99.5"),
    (42, 42),                              # not text: unchanged
    (None, None),
])
def test_process_runtime(bare_xml_reader, text, expected):
    reader, _ = bare_xml_reader()
    value = reader._process_runtime(text)
    assert value == expected and type(value) is type(expected)


@pytest.mark.parametrize("text", [
    "1:02:03e1", "0:00:1.5e3", "0:00:nan", "0:00:inf", "1::00", "a:00:00", "0:00:", "0:0.5:00", "0:00:.5",
    "0:00:5.", "0:00:1_0.5", "0:00:١.٥",
])
def test_process_runtime_refuses_other_texts(bare_xml_reader, text):
    reader, _ = bare_xml_reader()
    with pytest.raises(ValueError):
        reader._process_runtime(text)


def runtime_cases():
    """Run times with fractional seconds: microsecond ones as results files
    write them, ties half a microsecond apart (rounded to the even total),
    finer fractions, signs, and totals too large for the computed path."""
    rng = random.Random(5)
    cases = [(0, 0, "59.999999"), (3, 59, "0.1"), (-2, 10, "7.25"), (10**6, 0, "1"), (0, 10**9, "0"),
             (0, 0, "0.0000005"), (0, 0, "0.0000015"), (0, 0, "1.0000025"), (0, 1, "-0.0000005"),
             (7, 31, "43.248218"), (2**21, 0, "0.5"), (0, 2**27, "0.5"), (0, 0, "9999999999.5"),
             (-1, -1, "-1.5"), (0, 0, "00000000000000000000001.25")]
    for _ in range(3000):
        h, m = rng.choice([0, 1, 7, rng.randrange(-500, 10**5)]), rng.choice([0, 59, rng.randrange(-99, 99)])
        kind = rng.randrange(3)
        if kind == 0:
            s = "%d.%06d" % (rng.randrange(60), rng.randrange(10**6))
        elif kind == 1:  # exact binary fractions: many are ties at half a microsecond
            s = repr(rng.randrange(-10**7, 10**7) / 2 ** rng.randrange(1, 12))
        else:
            s = "%d.%d" % (rng.randrange(-60, 60), rng.randrange(10 ** rng.randrange(1, 15)))
        cases.append((h, m, s))
    return cases


def test_process_runtime_agrees_with_time_differences(bare_xml_reader):
    reader, _ = bare_xml_reader()
    for h, m, s in runtime_cases():
        expected = datetime.timedelta(hours=h, minutes=m, seconds=float(s) if "." in s else int(s)).total_seconds()
        assert reader._process_runtime("%s:%s:%s" % (h, m, s)) == expected, (h, m, s)
    with pytest.raises(OverflowError):   # beyond what a time difference holds
        reader._process_runtime("1000000000000:00:00")


@pytest.mark.parametrize("text, expected", [
    ("xyz13060256-1-831131-patch_job-ssr", "13060256"),
    ("job-12345-67890", "job-12345-67890"),   # no run of six digits
    ("", ""),
    ("a1234567b", "1234567"),
])
def test_parse_result_id(text, expected):
    from ombix.log.commands.parser import VOSKeXMLResultParser

    assert VOSKeXMLResultParser._parse_result_id(text) == expected
    assert VOSKeXMLResultParser._parse_result_id(str_=text) == expected


def test_get_text_and_remove_ns(bare_xml_reader):
    from ombix.log.commands.parser import VOSKeXMLResultParser

    reader, root = bare_xml_reader(
        "<a><name/><name>second</name><b>  </b><c>lead<d/>tail</c><e><f>deep</f></e><e><f>later</f></e></a>"
        "<other xmlns='urn:x'><name>n</name></other>")
    a = root[0]
    assert reader._get_text(a, "./x:name") == ""              # the first match has no text
    assert reader._get_text(a, "./x:name", default=None) is None
    assert reader._get_text(a, "./x:b") == "  "
    assert reader._get_text(a, "./x:c") == "lead"               # text before the first child
    assert reader._get_text(a, "./x:e/x:f") == "deep"
    assert reader._get_text(a, "./x:missing", 0) == 0
    assert reader._get_text(root, "./x:other/x:name") == ""
    uri = VOSKeXMLResultParser.NS["x"]
    assert list(VOSKeXMLResultParser.NS.items()) == [("x", uri)]
    assert reader._remove_ns(a.tag) == "a"
    assert reader._remove_ns(root[1].tag) == "{urn:x}other"
    assert reader._remove_ns("summary") == "summary"


def test_section_record_fields(bare_xml_reader):
    reader, root = bare_xml_reader("""
        <testcase><result>passed</result><runtime>0:00:02</runtime>
          <initinfo><name></name><id/><logfile>TaskLog.a</logfile><xref><file>f.py</file></xref>
            <step><id>3</id><name>Configure</name><logfile begin="120" size="4096">TaskLog.a</logfile><xref/>
              <step><id>3.1</id><logfile>TaskLog.a</logfile><xref/></step></step>
            <step><logfile>TaskLog.a</logfile><xref/></step>
          </initinfo>
          <step><id>outside</id></step>
        </testcase>
        <section><name>plain</name><id name=""/><logfile>L</logfile><xref/><result>x</result></section>""")
    parents = [1]
    record = reader._parse_section(root[0], with_initinfo=True, parent="p", section_type="testcase",
                                   parents=parents)
    assert record["parents"] is parents
    assert (record["section_name"], record["section_id"]) == ("initinfo", "initinfo")
    assert (record["log_start"], record["log_size"], record["source_file"], record["source_line"]) == (0, -1, "f.py", 0)
    steps = record["steps"]
    assert [s["step_name"] for s in steps] == ["3 Configure", "3.1 ", " "]
    assert (steps[0]["log_start"], steps[0]["log_size"]) == ("120", "4096")
    assert len({s["id"] for s in steps}) == 3
    plain = reader._parse_section(root[1])
    assert (plain["section_id"], plain["parent_id"], plain["section_type"], plain["parents"]) == ("", "suite",
                                                                                                 "testsection", None)
    assert plain["steps"] == ""
    assert (record["sequence_number"], plain["sequence_number"]) == (1, 2)


def test_step_order_is_pre_order(bare_xml_reader):
    reader, root = bare_xml_reader(
        "<step><id>A</id><step><id>B</id><step><id>C</id></step></step><other><step><id>X</id></step></other>"
        "<step><id>D</id></step></step>")
    assert [s.get("step_id") for s in reader._parse_step_info(root[0])] == ["A", "B", "C", "D"]


def test_a_step_that_cannot_be_read_keeps_its_place(bare_xml_reader):
    # A run time that is no time: the step's record stays empty (its fields
    # are all read before any is stored); its nested steps are still read.
    reader, root = bare_xml_reader(
        "<step><id>1</id><runtime>1:xx:00</runtime><logfile>L</logfile><xref/>"
        "<step><id>2</id><logfile>L</logfile><xref/></step></step>")
    steps = reader._parse_step_info(root[0])
    assert steps[0] == {} and steps[1]["step_id"] == "2"


@pytest.mark.parametrize("children, expected", [
    ("<pass>3</pass><fail>1</fail><skip>1</skip><total>5</total><success_rate>60.0</success_rate>",
     [("pass", 3), ("fail", 1), ("skip", 1), ("success_rate", 60.0), ("total_tasks", 5), ("applicable_tasks", 4)]),
    ("<pass>2</pass><skip>0</skip><total>99</total>", [("pass", 2), ("skip", 0), ("total_tasks", 2),
                                                       ("applicable_tasks", 2)]),
    ("<pass>1</pass><skip>0</skip><total/>", [("pass", 1), ("skip", 0), ("total_tasks", 1), ("applicable_tasks", 1)]),
    ("<skip>0</skip>", [("skip", 0), ("total_tasks", 0), ("applicable_tasks", 0)]),
    ("<pass> 7 </pass><skip>-1</skip>", [("pass", 7), ("skip", -1), ("total_tasks", 6), ("applicable_tasks", 7)]),
    ("<pass>1</pass><skip>2</skip><pass>4</pass>", [("pass", 4), ("skip", 2), ("total_tasks", 7),
                                                    ("applicable_tasks", 5)]),
    ("<total_tasks>5</total_tasks><skip>1</skip>", [("total_tasks", 6), ("skip", 1), ("applicable_tasks", 5)]),
    ("<skip>0</skip><o:error xmlns:o='urn:o'>2</o:error><block xmlns=''>1</block><success_rate>1e2</success_rate>",
     [("skip", 0), ("{urn:o}error", 2), ("block", 1), ("success_rate", 100.0), ("total_tasks", 3),
      ("applicable_tasks", 3)]),
])
def test_summary_records(bare_xml_reader, children, expected):
    reader, root = bare_xml_reader("<testscript><summary>%s</summary><summary><skip>9</skip></summary></testscript>"
                                   % children)
    assert list(reader._parse_summary(root[0]).items()) == expected


@pytest.mark.parametrize("body, error", [
    ("<testscript/>", IndexError),                                               # no summary
    ("<testscript><summary><pass/><skip>0</skip></summary></testscript>", TypeError),
    ("<testscript><summary><success_rate/><skip>0</skip></summary></testscript>", TypeError),
    ("<testscript><summary><pass>2.0</pass><skip>0</skip></summary></testscript>", ValueError),
    ("<testscript><summary><success_rate>high</success_rate><skip>0</skip></summary></testscript>", ValueError),
    ("<testscript><summary></summary></testscript>", KeyError),
])
def test_summary_failures(bare_xml_reader, body, error):
    reader, root = bare_xml_reader(body)
    with pytest.raises(error):
        reader._parse_summary(root[0])


def test_script_source_file_forms(bare_xml_reader):
    reader, root = bare_xml_reader(
        "<testscript><initinfo><script><path>/ws</path></script></initinfo></testscript>"
        "<testscript/>"
        "<testscript><initinfo><taskid>T</taskid><script><name>a.py</name><path>/ws/</path></script></initinfo>"
        "</testscript>")
    records = [reader._parse_script(element)[0] for element in root]
    assert [(r["section_id"], r["source_file"]) for r in records] == [("", "/ws/"), ("", ""), ("T", "/ws/a.py")]
    assert reader._parse_script_info(root[1]) == {"task_id": "", "name": "", "path": ""}
