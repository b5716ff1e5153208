"""Archives whose results cannot be read, entered as the viewer enters them
and opened through the command line: each failure keeps its kind and names
the archive or the results file, never the temporary extraction directory."""
import os
import subprocess
import sys
import zipfile

import pytest
import xml.etree.ElementTree as ET
import yaml

from ombix.log.commands import archive as am

XML = """<?xml version='1.0'?>
<results xmlns="urn:ombix:vetrix:results:voske:1.0">
<testsuite><initinfo><host>h</host></initinfo>
  <summary><skip>0</skip><fail>many</fail></summary>
</testsuite></results>
"""

# name, members of the zip, kind, what the message says
CASES = [
    ("no-results-file", {"TaskLog.a": "log"}, FileNotFoundError,
     "No results file in the archive: it holds neither results.yaml nor ResultsDetails.xml"),
    ("results-in-a-folder", {"run/results.yaml": "report: {}\n", "run/ResultsDetails.xml": XML}, FileNotFoundError,
     "No results file in the archive: it holds neither results.yaml nor ResultsDetails.xml"),
    ("empty-yaml", {"results.yaml": ""}, AttributeError,
     "results.yaml: the document is empty, where a mapping with the key 'report' is expected"),
    ("yaml-list", {"results.yaml": "- a\n"}, AttributeError,
     "results.yaml: the document is a list, where a mapping with the key 'report' is expected"),
    ("yaml-key", {"results.yaml": "report: {id: x}\n"}, KeyError,
     "results.yaml, line 1: report: missing key 'name'"),
    ("yaml-syntax", {"results.yaml": "report:\n  name: [a\n"}, yaml.parser.ParserError,
     'did not find expected \',\' or \']\'\n  in "results.yaml", line 3, column 1'),
    ("xml-syntax", {"ResultsDetails.xml": "<?xml version='1.0'?>\n<results><a></results>"}, ET.ParseError,
     "ResultsDetails.xml: mismatched tag: line 2, column 14"),
    ("xml-count", {"ResultsDetails.xml": XML}, ValueError,
     "ResultsDetails.xml, line 4: element fail of summary: invalid literal for int() with base 10: 'many'"),
]


def make_zip(path, members):
    with zipfile.ZipFile(path, "w") as zf:
        for name, text in members.items():
            zf.writestr(name, text)
    return path


@pytest.mark.parametrize("name, members, kind, message", CASES, ids=[c[0] for c in CASES])
def test_entering_fails_with_the_kind_and_a_message_naming_the_thing(tmp_path, monkeypatch, name, members, kind,
                                                                     message):
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)
    path = make_zip(tmp_path / "run.zip", members)
    archive = am.Archive(str(path))
    with pytest.raises(kind) as caught:
        archive.__enter__()
    told = caught.value.args[0] if kind is KeyError else str(caught.value)
    assert message in told
    assert str(tmp_path / "tmp") not in told and str(archive.dir) not in told
    assert archive.results is None
    if kind is FileNotFoundError:
        assert caught.value.filename == str(path)


@pytest.mark.parametrize("name, members, kind, message", CASES, ids=[c[0] for c in CASES])
def test_logs_view_tells_the_failure_after_showing_the_address(tmp_path, name, members, kind, message):
    (tmp_path / "tmp").mkdir()
    path = make_zip(tmp_path / "run.zip", members)
    env = dict(os.environ, TMPDIR=str(tmp_path / "tmp"), PYTHONUNBUFFERED="1")
    env.pop("DISPLAY", None)
    run = subprocess.run([sys.executable, "-m", "ombix", "logs", "view", str(path), "--no-browser", "--port", "0"],
                         capture_output=True, text=True, env=env, timeout=120, cwd=str(tmp_path))
    assert run.returncode != 0
    assert "View at" in run.stdout and "http://" in run.stdout  # shown before the archive is entered
    assert "Traceback" not in run.stderr and "Traceback" not in run.stdout
    assert str(tmp_path / "tmp") not in run.stderr + run.stdout
    told = run.stderr.split("ombix: error: %s: " % kind.__name__, 1)[1]
    assert message in told
    if kind is FileNotFoundError:
        assert str(path) in told
