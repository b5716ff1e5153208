import importlib.util
import os
import sys
import zipfile

import pytest

from ombix.log.commands import archive as archive_module

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SAMPLES = {
    # results file kind: (archive, ground truth)
    "yaml": (os.path.join(ROOT, "samples", "sample-run.zip"), os.path.join(ROOT, "samples", "sample-run.truth.json")),
    "xml": (os.path.join(ROOT, "samples", "sample-run-xml.zip"),
            os.path.join(ROOT, "samples", "sample-run-xml.truth.json")),
}


@pytest.fixture(scope="session", params=sorted(SAMPLES))
def results_kind(request):
    """Each kind of results file: "xml" (ResultsDetails.xml) and "yaml"."""
    return request.param


@pytest.fixture(scope="session")
def sample(results_kind):
    """The shipped sample archive of that kind and its ground truth."""
    return SAMPLES[results_kind]


@pytest.fixture
def am():
    return archive_module


class RecordingReader:
    """Stand-in results reader: keeps what the archive hands it."""

    built = []

    def __init__(self, archive):
        self.archive = archive
        self.dir_seen = archive.dir
        self.kind = type(self).__name__
        RecordingReader.built.append(self)


class YamlStandIn(RecordingReader):
    pass


class XmlStandIn(RecordingReader):
    pass


@pytest.fixture
def stand_in_readers(monkeypatch):
    """Replace the module's two reader classes by recording stand-ins."""
    monkeypatch.setattr(archive_module, "YamlResultParser", YamlStandIn)
    monkeypatch.setattr(archive_module, "VOSKeXMLResultParser", XmlStandIn)
    RecordingReader.built = []
    return YamlStandIn, XmlStandIn


@pytest.fixture
def make_zip(tmp_path):
    """make_zip({name: bytes or text}, symlinks={name: target}) -> path of a new zip."""
    counter = [0]

    def make(members, symlinks=None):
        counter[0] += 1
        path = tmp_path / ("archive-%d.zip" % counter[0])
        with zipfile.ZipFile(path, "w") as zf:
            for name, data in members.items():
                zf.writestr(name, data)
            for name, target in (symlinks or {}).items():
                info = zipfile.ZipInfo(name)
                info.external_attr = (0o120777 << 16)
                zf.writestr(info, target)
        return path

    return make


def load_generator():
    """The sample-archive generator of tools/, imported as a module."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import make_sample_archive
    return make_sample_archive


@pytest.fixture(scope="session")
def generator():
    return load_generator()


@pytest.fixture(scope="session")
def generated_pair(tmp_path_factory, generator):
    """A freshly generated small run in both forms: {kind: (archive, truth)}."""
    out = str(tmp_path_factory.mktemp("generated") / "run.zip")
    xml_out = out[:-4] + "-xml.zip"
    truth = generator.generate(out, "small", seed=11, xml_out=xml_out)
    return {"yaml": (out, truth), "xml": (xml_out, generator.truth_path_for(xml_out))}


@pytest.fixture(scope="session")
def generated_small(generated_pair, results_kind):
    """The freshly generated small archive of that kind and its ground-truth path."""
    return generated_pair[results_kind]
