"""The viewer over real results archives: a small hand-written one and the sample."""
import logging
import pathlib
import zipfile

import pytest

from ombix.log.commands import archive as archive_module
from ombix.log.commands.parser import VOSKeXMLResultParser

P = "/private/v1/standalone"

RESULTS = """\
version: 3
report:
  name: nightly
  id: ombix.job.box-20260512-0042
  submitter: alice
  extra: {testbed: lab, when: 2026-05-12}
  runtime: 10
  starttime: 2026-05-12 10:00:00
  stoptime: 2026-05-12 10:00:10
  ombixpath: /opt/ombix
  host: exec-host-1
  summary: {passed: 1}
  tasks:
    - id: Task-1
      name: check
      type: Task
      testscript: /scripts/check.py
      logfile: TaskLog.Task-1
      starttime: 2026-05-12 10:00:01
      stoptime: 2026-05-12 10:00:09
      runtime: 8
      summary: {passed: 1}
      sections:
        - type: Testcase
          id: tc
          name: tc
          starttime: 2026-05-12 10:00:01
          stoptime: 2026-05-12 10:00:09
          runtime: 8
          result: {value: passed}
          logs: {file: TaskLog.Task-1, begin: 100, size: 5000}
"""


# The same job as the older XML results file; the second test case has
# neither source nor log location.
RESULTS_XML = """\
<?xml version="1.0" encoding="UTF-8"?>
<results xmlns="{ns}">
  <testsuite>
    <initinfo><name>nightly</name><jobid>ombix.job.box-20260512-0042</jobid><submitter>alice</submitter>
      <testbed>lab</testbed><host>exec-host-1</host><zub><path>/opt/ombix</path></zub></initinfo>
    <runtime>0:00:10</runtime><starttime>2026-05-12T10:00:00</starttime><stoptime>2026-05-12T10:00:10</stoptime>
    <jobexecution>
      <testscript>
        <initinfo><taskid>Task-1</taskid><script><name>check.py</name><path>/scripts</path></script>
          <logfile>TaskLog.Task-1</logfile></initinfo>
        <runtime>0:00:08</runtime>
        <testcase><result>passed</result><runtime>0:00:07.5</runtime>
          <initinfo><name>tc</name><id name="tc"/><logfile begin="100" size="5000">TaskLog.Task-1</logfile>
            <xref><file>/scripts/check.py</file><line>12</line></xref></initinfo>
        </testcase>
        <testcase><result>blocked</result><initinfo><name>incomplete</name></initinfo></testcase>
        <summary><pass>1</pass><block>1</block><skip>0</skip><total>2</total><success_rate>50.0</success_rate></summary>
      </testscript>
    </jobexecution>
    <summary><pass>1</pass><block>1</block><skip>0</skip><total>2</total><success_rate>50.0</success_rate></summary>
  </testsuite>
</results>
"""


def open_archive(tmp_path, results, log, kind="yaml"):
    path = tmp_path / "run.zip"
    with zipfile.ZipFile(path, "w") as z:
        if kind == "yaml":
            z.writestr("results.yaml", results)
        else:
            z.writestr("ResultsDetails.xml", results.format(ns=VOSKeXMLResultParser.NS["x"]))
        z.writestr("TaskLog.Task-1", log)
    return archive_module.Archive(path)


@pytest.fixture(params=["yaml", "xml"])
def real_archive(tmp_path, request):
    (tmp_path / "secret.txt").write_text("top secret")
    log = b"".join(b"line %05d of the task log\n" % i for i in range(400))
    results = RESULTS if request.param == "yaml" else RESULTS_XML
    with open_archive(tmp_path, results, log, request.param) as archive:
        yield archive, log


def test_viewer_over_a_real_archive(server_module, real_archive, browse):
    archive, log = real_archive
    viewer = server_module.LogViewerServer(archive)

    async def body(get):
        meta = (await get(P + "/metadata")).json()
        scripts = (await get(P + "/results")).json()
        section = scripts[0]["sections"][1]
        pages, url = [], "%s/sections/%s/log?offset=0&limit=2048" % (P, section["id"])
        while url:
            page = (await get(url)).json()
            pages.append(page["file_content"])
            url = page["next"]
        climb = await get(P + "/filelines/..%2Fsecret.txt")
        return meta, section, pages, climb

    meta, section, pages, climb = browse(viewer, body)
    assert "2026-05-12" in str(meta)
    assert int(section["log_size"]) == 5000
    assert "".join(pages) == log[100:5100].decode()
    assert len(pages) == 3
    assert (climb.status, climb.json()) == (500, {"detail": "FILE_READ_FAILED"})


def test_pages_of_multibyte_text_are_byte_windows(server_module, tmp_path, browse):
    line = "ligne %05d \u00e9l\u00e8ve \u00fcn\u00efc\u00f6d\u00e9 \u2713\n"
    log = "".join(line % i for i in range(300)).encode()
    size = len(log) - 7 * len((line % 0).encode())
    results = RESULTS.replace("begin: 100, size: 5000", "begin: 0, size: %d" % size)
    with open_archive(tmp_path, results, log) as archive:
        viewer = server_module.LogViewerServer(archive)
        rid = archive.results.scripts[0]["sections"][1]["id"]

        async def body(get):
            pages, url = [], "%s/sections/%s/log?offset=0&limit=1000" % (P, rid)
            while url:
                answer = await get(url)
                assert answer.status == 200, answer.json()
                page = answer.json()
                pages.append(page["file_content"])
                url = page["next"]
            return pages

        pages = browse(viewer, body)
    # Page limits fall inside characters; the pages still join to the
    # section's text, each character once.
    assert "".join(pages) == log[:size].decode()
    assert len(pages) == -(-size // 1000)


def test_executions_of_a_section_without_device_commands(server_module, real_archive, fetch):
    archive, _ = real_archive
    viewer = server_module.LogViewerServer(archive)
    rid = archive.results.scripts[0]["sections"][1]["id"]
    listed, again = fetch(viewer, P + "/sections/%s/executions" % rid, P + "/sections/%s/executions" % rid)
    assert (listed.status, listed.json()) == (200, [])
    assert (again.status, again.json()) == (200, [])


@pytest.mark.parametrize("route, detail, record", [
    ("/sections/nope/executions", "EXECUTION_RETRIEVE_FAILED",
     "Exception encountered when retrieving executions of section: "),
    ("/sections/nope/exe-1/log", "EXECUTION_LOG_READ_FAIL",
     "Exception encountered when get log content of the execution:"),
    ("/sections/{}/exe-1/log", "EXECUTION_LOG_READ_FAIL",
     "Exception encountered when get log content of the execution:"),
])
def test_unknown_ids_on_the_execution_routes(server_module, real_archive, fetch, caplog, route, detail, record):
    archive, _ = real_archive
    viewer = server_module.LogViewerServer(archive)
    rid = archive.results.scripts[0]["sections"][1]["id"]
    caplog.set_level(logging.DEBUG, logger="ombix.log.commands.server")
    answer, after = fetch(viewer, P + route.format(rid), P + "/sections/" + rid)
    texts = [r.getMessage() for r in caplog.records if r.name == "ombix.log.commands.server"]
    assert (answer.status, answer.json()) == (500, {"detail": detail})
    assert texts[0] == record
    assert texts[1].rstrip().splitlines()[-1].split(":")[0].endswith("Error")  # the failure's text
    assert after.status == 200


SAMPLES = pathlib.Path(__file__).resolve().parents[2] / "samples"


def window_lines(path, start, size):
    """The lines of a log window cut from the file's bytes: from byte
    `start` (a character it starts inside is left to the line before), each
    with its line feed, until their byte total passes `size` (all with a
    size of 0 or less)."""
    data = path.read_bytes()[start:]
    skip = 0
    while skip < min(3, len(data)) and data[skip] & 0xC0 == 0x80:
        skip += 1
    parts = data[skip:].split(b"\n")
    lines = [p + b"\n" for p in parts[:-1]] + ([parts[-1]] if parts[-1] else [])
    if size <= 0:
        return lines
    kept, total = [], 0
    for line in lines:
        kept.append(line)
        total += len(line)
        if total > size:
            break
    return kept


@pytest.mark.parametrize("sample", ["sample-run.zip", "sample-run-xml.zip"])
def test_executions_of_the_sample_archive(server_module, tmp_path, browse, sample):
    with archive_module.Archive(SAMPLES / sample) as archive:
        viewer = server_module.LogViewerServer(archive)
        sections = archive.results.sections_dict

        async def body(get):
            answers = {}
            for rid in sections:
                listed = await get("%s/sections/%s/executions" % (P, rid))
                assert listed.status == 200, listed.json()
                logs = []
                for record in listed.json():
                    answer = await get("%s/sections/%s/%s/log" % (P, rid, record["execute_id"]))
                    assert answer.status == 200, answer.json()
                    logs.append(answer.json())
                answers[rid] = (listed.json(), logs)
            return answers

        answers = browse(viewer, body)
        total = 0
        seen_types = set()
        for rid, (records, logs) in answers.items():
            section = sections[rid]
            assert records == section.all_executions()
            lines = window_lines(pathlib.Path(section.logfile), section.log_start, section.log_size)
            for record, log in zip(records, logs):
                execution = section.get_execution(record["execute_id"])
                expected = lines[execution.start_line:execution.end_line]
                # Byte-exact against the task log, as a list of lines.
                assert [line.encode() for line in log["file_content"]] == expected
                assert log["section_name"] == section.get("section_name", section.get("step_name"))
                header = expected[0].decode()
                assert archive.results.meta["exec_host"] in header
                assert "]: +++ %s: " % record["device"] in header
                closing = lines[execution.end_line].decode()
                assert archive.results.meta["exec_host"] in closing and closing.count(": ") >= 4
                if "title" in record:
                    assert "logs" not in record
                else:
                    assert record["logs"].startswith(header.rstrip())
                seen_types.add(record["execute_type"])
                total += 1
        assert total > 50 and seen_types == {"execute", "config", "ping"}


def test_xml_records_without_log_or_source(server_module, tmp_path, fetch):
    """A section the results file gives no log and no source location: the
    archive opens, the section is answered with the empty defaults, and its
    log and executions get the viewer's retrieve-failure answers."""
    log = b"".join(b"line %05d of the task log\n" % i for i in range(400))
    with open_archive(tmp_path, RESULTS_XML, log, "xml") as archive:
        viewer = server_module.LogViewerServer(archive)
        record = archive.results.scripts[0]["sections"][2]
        rid = record["id"]
        answers = fetch(viewer, P + "/sections/" + rid, P + "/sections/%s/log?offset=0&limit=2048" % rid,
                        P + "/sections/%s/executions" % rid, P + "/summary")
    section, page, executions, summary = answers
    assert section.status == 200
    assert {k: section.json()[k] for k in ("section_name", "result", "log_file", "log_start", "log_size",
                                           "source_file", "source_line")} == {
        "section_name": "incomplete", "result": "blocked", "log_file": "", "log_start": 0, "log_size": -1,
        "source_file": "", "source_line": 0}
    assert (page.status, page.json()) == (500, {"detail": "SECTION_LOG_READ_FAIL"})
    assert (executions.status, executions.json()) == (500, {"detail": "EXECUTION_RETRIEVE_FAILED"})
    assert summary.json() == {"pass": 1, "block": 1, "skip": 0, "success_rate": 50.0, "total_tasks": 2,
                              "applicable_tasks": 2}
