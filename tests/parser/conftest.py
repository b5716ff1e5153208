"""Fixtures of the results-model and YAML-reader tests.

`ExtractedArchive` is the archive's real `FileHandler` over a plain temporary
directory, with the archive object's `file` and `results`, handed out as a
weak proxy as the archive does.  It notes the page reads asked of it, so a
test can tell that a refused read never reached the file.
"""
import pathlib
import textwrap
import weakref

import pytest

from ombix.log.commands.archive import FileHandler


class ExtractedArchive(FileHandler):
    def __init__(self, root, file="/archives/nightly.zip"):
        super().__init__(root)
        self.file = pathlib.Path(file)
        self.results = None
        self.byte_reads = []

    def read_bytes(self, logfile, log_start=0, log_size=-1, offset=0, limit=0):
        self.byte_reads.append((logfile, log_start, log_size, offset, limit))
        return super().read_bytes(logfile, log_start, log_size, offset=offset, limit=limit)

    def open_reader(self, reader_class):
        self.results = reader_class(weakref.proxy(self))
        return self.results


@pytest.fixture
def archive(tmp_path):
    return ExtractedArchive(tmp_path)


@pytest.fixture
def write(tmp_path):
    """write(name, text_or_bytes): a file of the extracted archive."""

    def _write(name, content):
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, str):
            path.write_bytes(textwrap.dedent(content).encode("utf-8"))
        else:
            path.write_bytes(content)
        return path

    return _write


@pytest.fixture
def read_yaml(archive, write):
    """read_yaml(text): the YAML reader built over an archive whose
    results.yaml is `text`."""
    from ombix.log.commands.parser import YamlResultParser

    def _read(text):
        write("results.yaml", text)
        return archive.open_reader(YamlResultParser)

    return _read


# A small but complete job: two tasks (one "Task"-typed with processors,
# task-level plugins in two groups, a section tree with a step; one whose
# root node is typed in lower case), job-level pre, post and other plugins.
REALISTIC_RESULTS = """\
version: 3
report:
  name: nightly-sanity
  id: ombix.job.r2d2-20260512-0042
  submitter: alice
  extra:
    testbed: lab-tb3
    trigger: cron
  runtime: 125.5
  starttime: 2026-05-12 10:00:00.250000
  stoptime: 2026-05-12 10:02:05
  ombixpath: /opt/ombix/tree
  host: exec-host-1
  summary: {passed: 3, failed: 1, skipped: 1, success_rate: 60.0}
  tasks:
    - id: Task-1
      name: bgp_check
      type: Task
      testscript: /scripts/routing/bgp_check.py
      logfile: TaskLog.Task-1
      starttime: 2026-05-12 10:00:01
      stoptime: 2026-05-12 10:01:00
      runtime: 59.0
      description: BGP neighbours come up
      params: {uut: r1}
      summary: {passed: 2, failed: 1}
      processors:
        pre:
          - type: PreProcessor
            name: check_cpu
            starttime: 2026-05-12 10:00:01
            stoptime: 2026-05-12 10:00:02
            runtime: 1.0
            logs: {file: TaskLog.Task-1, begin: 0, size: 40}
            result: {value: passed, reason: cpu ok}
            returned: null
      plugins:
        pre:
          - type: PrePlugin
            name: TopologyCheck
            starttime: 2026-05-12 10:00:01
            stoptime: 2026-05-12 10:00:02
            runtime: 0.5
            summary: {passed: 1}
            sections:
              - type: Section
                name: links
                starttime: 2026-05-12 10:00:01
                stoptime: 2026-05-12 10:00:02
                runtime: 0.5
                logs: {file: TaskLog.Task-1, begin: 40, size: 20}
                processors:
                  pre:
                    - name: inner
                      logs: {file: TaskLog.Task-1, begin: 40, size: 5}
        post:
          - type: PostPlugin
            name: Collect
            starttime: 2026-05-12 10:00:59
            stoptime: 2026-05-12 10:01:00
            runtime: 1
            extra: {bundle: collect.tgz}
            sections:
              - type: Section
                name: gather
                starttime: 2026-05-12 10:00:59
                stoptime: 2026-05-12 10:01:00
                runtime: 1
                logs: {file: TaskLog.Task-1, begin: 300}
      sections:
        - type: CommonSetup
          id: common_setup
          name: common_setup
          starttime: 2026-05-12 10:00:02
          stoptime: 2026-05-12 10:00:10
          runtime: 8.0
          result: {value: passed}
          logs: {file: TaskLog.Task-1, begin: 60, size: 100}
          xref: {file: /scripts/routing/bgp_check.py, line: 20}
          sections:
            - type: Step
              id: 1
              name: connect
              starttime: 2026-05-12 10:00:02
              stoptime: 2026-05-12 10:00:05
              runtime: 3.0
              result: {value: passed}
              logs: {file: TaskLog.Task-1, begin: 60, size: 50}
          processors:
            post:
              - type: PostProcessor
                name: snapshot
                starttime: 2026-05-12 10:00:09
                stoptime: 2026-05-12 10:00:10
                runtime: 1.0
                logs: {file: TaskLog.Task-1, begin: 150, size: 10}
                result: {value: passed}
        - type: Testcase
          id: bgp_up
          name: bgp_up
          starttime: 2026-05-12 10:00:10
          stoptime: 2026-05-12 10:01:00
          runtime: 50.0
          result: {value: failed, reason: neighbour down, data: {peer: 10.0.0.2}}
          logs: {file: TaskLog.Task-1, begin: 160, size: 140}
    - id: Task-2
      name: lldp.py
      type: task
      testscript: lldp.py
      logfile: TaskLog.Task-2
      starttime: 2026-05-12 10:01:00
      stoptime: 2026-05-12 10:02:00
      runtime: 60
      summary: {passed: 1, skipped: 1}
      logs: {file: TaskLog.Task-2, begin: 0, size: -1}
      sections:
        - type: Testcase
          name: neighbours
          starttime: 2026-05-12 10:01:00
          stoptime: 2026-05-12 10:02:00
          runtime: 60
          logs: {file: TaskLog.Task-2}
  plugins:
    pre:
      - type: PrePlugin
        name: JobSetup
        starttime: 2026-05-12 10:00:00
        stoptime: 2026-05-12 10:00:01
        runtime: 1
        sections:
          - type: Section
            name: reserve
            starttime: 2026-05-12 10:00:00
            stoptime: 2026-05-12 10:00:01
            runtime: 1
            logs: {file: JobLog, begin: 0, size: 10}
            processors:
              post:
                - name: release_check
                  logs: {file: JobLog, begin: 5, size: 5}
    post:
      - type: PostPlugin
        name: JobTeardown
        starttime: 2026-05-12 10:02:00
        stoptime: 2026-05-12 10:02:05
        runtime: 5
        sections:
          - type: Section
            name: unreserve
            starttime: 2026-05-12 10:02:00
            stoptime: 2026-05-12 10:02:05
            runtime: 5
            logs: {file: JobLog, begin: 10}
    mail:
      - type: Plugin
        name: Mailer
        starttime: 2026-05-12 10:02:05
        stoptime: 2026-05-12 10:02:05
        runtime: 0
        sections:
          - type: Section
            name: send
            starttime: 2026-05-12 10:02:05
            stoptime: 2026-05-12 10:02:05
            runtime: 0
            logs: {file: JobLog, begin: 20}
    notes: not a list
"""


@pytest.fixture
def realistic(read_yaml):
    return read_yaml(REALISTIC_RESULTS)


# -- XML results files -------------------------------------------------------

class _ThroughMethods:
    """Mixed into the XML reader: a replaced `_get_text` (that still does the
    same) makes the reader walk the document through its own methods."""

    def _get_text(self, element, path, default=""):
        return super()._get_text(element, path, default)


@pytest.fixture(params=["direct", "through_methods"])
def xml_reader_class(request):
    """The XML reader as built (its constructor walks the elements directly)
    and a subclass whose constructor goes through the reader's methods: every
    test of the results tree runs on both."""
    from ombix.log.commands.parser import VOSKeXMLResultParser

    if request.param == "direct":
        return VOSKeXMLResultParser
    return type("ThroughMethods", (_ThroughMethods, VOSKeXMLResultParser), {})


def make_xml_document(body, ns=None, root="results", prefix=""):
    """A results document: `body` inside a document element that declares the
    results namespace (as the default namespace, or under `prefix`)."""
    from ombix.log.commands.parser import VOSKeXMLResultParser

    uri = VOSKeXMLResultParser.NS["x"] if ns is None else ns
    declaration = 'xmlns%s="%s"' % (":" + prefix if prefix else "", uri)
    return '<?xml version="1.0" encoding="UTF-8"?>\n<%s %s>%s</%s>\n' % (root, declaration, body, root)


@pytest.fixture
def xml_document():
    return make_xml_document


@pytest.fixture
def read_xml(archive, write, xml_reader_class):
    """read_xml(body or whole document): the XML reader built over an archive
    whose ResultsDetails.xml holds it."""

    def _read(text, **document):
        write("ResultsDetails.xml", text if text.lstrip().startswith("<?xml") else make_xml_document(text, **document))
        return archive.open_reader(xml_reader_class)

    return _read


@pytest.fixture
def bare_xml_reader(archive):
    """A reader whose constructor has not run, for calling its methods on
    elements: bare_xml_reader(body) -> (reader, root element)."""
    import xml.etree.ElementTree as ET

    from ombix.log.commands.parser import VOSKeXMLResultParser

    def _make(body=None):
        reader = VOSKeXMLResultParser.__new__(VOSKeXMLResultParser)
        reader.archive = archive
        reader.results = {}
        reader._sequence_number = 0
        return reader, (ET.fromstring(make_xml_document(body).split("\n", 1)[1]) if body is not None else None)

    return _make
