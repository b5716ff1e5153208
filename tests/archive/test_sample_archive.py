"""Generated results archives read through the real readers, page by page,
byte-exact against the generator's ground truth."""
import hashlib
import json
import os
import re
import shutil
import zipfile

import pytest


RECORD_LINE = re.compile(r"^\d+: [^:]+: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %[A-Z_]+-\d-[A-Z]+: %(\[[a-z]+=[^\]]*\])+: ")


def load_truth(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


RESULTS_FILE = {"yaml": "results.yaml", "xml": "ResultsDetails.xml"}
# The XML form has no processors and no plugins.
WINDOW_KINDS = {"yaml": {"script", "section", "step", "processor", "plugin_section"},
                "xml": {"script", "section", "step"}}


def truth_key(record):
    # Processor records carry no section_id (the generator names them
    # uniquely); an XML step record has its step_id instead.
    if "section_id" in record:
        return ("section_id", record["section_id"])
    if "step_id" in record:
        return ("section_id", record["step_id"])
    return ("name", record["name"])


def expected_bytes(window, root):
    path = os.path.join(root, window["file"])
    with open(path, "rb") as f:
        data = f.read()
    size = window["size"] if window["size"] > 0 else len(data)
    return data[window["start"]:window["start"] + size]


def registered_records(results):
    """Every record the reader registers, walked as the registration walks the tree."""
    entries = list(results.scripts) + list(results.plugins.get("pre", [])) + list(results.plugins.get("post", []))
    for entry in entries:
        for record in entry.get("sections") or []:
            yield record
            yield from record.get("steps") or []
            for group in (record.get("plugins") or {}).values():
                for plugin in group:
                    yield from plugin.get("sections") or []
            for processors in (record.get("processors") or {}).values():
                yield from processors


@pytest.mark.parametrize("which", ["shipped", "generated"])
def test_truth_matches_the_archive_files(sample, generated_small, results_kind, tmp_path, which):
    out, truth_path = sample if which == "shipped" else generated_small
    truth = load_truth(truth_path)
    with zipfile.ZipFile(out) as zf:
        zf.extractall(tmp_path)
        assert set(zf.namelist()) - {n for n in zf.namelist() if n.startswith("TaskLog.")} == {
            RESULTS_FILE[results_kind]}
    kinds = {w["kind"] for w in truth["windows"]}
    assert kinds == WINDOW_KINDS[results_kind]
    for window in truth["windows"]:
        data = expected_bytes(window, tmp_path)
        if "text" in window:
            assert data.decode("utf-8") == window["text"]
        else:
            assert hashlib.sha256(data).hexdigest() == window["sha256"]
    logs = [n for n in os.listdir(tmp_path) if n.startswith("TaskLog.")]
    text = "".join((tmp_path / n).read_text(encoding="utf-8") for n in logs)
    assert any(ord(c) > 127 for c in text)
    record_lines = [line for line in text.splitlines() if RECORD_LINE.match(line)]
    assert len(record_lines) > 100
    assert all(truth["host"] in line for line in record_lines)
    assert any("+++ " in line and "executing command" in line for line in record_lines)
    assert any("[part=" in line for line in record_lines)


def test_shipped_samples_have_the_generators_shape(generator, sample, results_kind, tmp_path):
    out = str(tmp_path / "sample-run.zip")
    generator.generate(out, "small", xml_out=str(tmp_path / "sample-run-xml.zip"))
    out = out if results_kind == "yaml" else str(tmp_path / "sample-run-xml.zip")
    truth = generator.truth_path_for(out)
    name = RESULTS_FILE[results_kind]
    with zipfile.ZipFile(out) as new, zipfile.ZipFile(sample[0]) as shipped:
        assert new.namelist() == shipped.namelist()
        assert new.read(name).count(b"\n") == shipped.read(name).count(b"\n")

    def shape(path):
        return [(w["kind"], w["file"], w.get("section_id"), w.get("name")) for w in load_truth(path)["windows"]]

    assert shape(truth) == shape(sample[1])
    assert os.path.getsize(sample[0]) < 300_000


def test_failed_generation_leaves_nothing_behind(generator, tmp_path, monkeypatch):
    def disk_full(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(generator.shutil, "copyfileobj", disk_full)
    with pytest.raises(OSError, match="No space left"):
        generator.generate(str(tmp_path / "run.zip"), "small", log_bytes=20_000)
    assert os.listdir(tmp_path) == []   # no archive, no partial archive, no work directory


@pytest.mark.parametrize("which", ["shipped", "generated"])
def test_every_section_reads_page_by_page_byte_exact(am, sample, generated_small, which):
    path, truth_path = sample if which == "shipped" else generated_small
    truth = {("section_id", w["section_id"]) if "section_id" in w else ("name", w["name"]): w
             for w in load_truth(truth_path)["windows"]}
    with am.Archive(path) as archive:
        results = archive.results
        records = list(registered_records(results))
        assert sorted(map(truth_key, records), key=str) == sorted(truth, key=str)
        seen = set()
        for record in records:
            window = truth[truth_key(record)]
            section = results.get_section(record["id"])
            assert section.data is record
            # The XML reader keeps the window's numbers as the file's text.
            assert (record["log_file"], int(record["log_start"]), int(record["log_size"])) == (
                window["file"], window["start"], window["size"])
            expected = expected_bytes(window, archive.dir)
            for limit in (20480, 997):
                pages, offset = [], 0
                while (page := section.read_logs(offset, limit)) is not None:
                    pages.append(page)
                    offset += limit
                assert "".join(pages).encode("utf-8") == expected, (record["id"], limit)
            assert section.read_logs(0, 0).encode("utf-8") == expected
            seen.add(record["id"])
        assert len(seen) == len(truth)


def test_log_location_outside_the_archive_is_a_missing_file(am, sample, results_kind, tmp_path):
    work = tmp_path / "work"
    with zipfile.ZipFile(sample[0]) as zf:
        zf.extractall(work)
    (tmp_path / "outside.log").write_text("secret\n")
    results = work / RESULTS_FILE[results_kind]
    text = results.read_text(encoding="utf-8")
    if results_kind == "yaml":
        changed = text.replace("logfile: TaskLog.bgp_sanity", "logfile: ../../outside.log", 1)
    else:
        changed = text.replace("<logfile>TaskLog.bgp_sanity</logfile>", "<logfile>../../outside.log</logfile>", 1)
    assert changed != text
    results.write_text(changed, encoding="utf-8")
    path = tmp_path / "patched.zip"
    with zipfile.ZipFile(path, "w") as zf:
        for name in os.listdir(work):
            zf.write(work / name, name)
    with am.Archive(path) as archive:
        script = archive.results.scripts[0]["sections"][0]
        section = archive.results.get_section(script["id"])
        with pytest.raises(FileNotFoundError):
            section.read_logs(0, 20480)
        with pytest.raises(FileNotFoundError):
            archive.read_bytes(section.logfile, 0, 10, offset=0, limit=5)


@pytest.mark.parametrize("members, error", [
    ({"TaskLog.main": "x\n"}, FileNotFoundError),  # no results file at all
    ({"ResultsDetails.xml": "<results/>"}, IndexError),  # no testsuite
    ({"ResultsDetails.xml": "<results><testsuite></results>"}, "xml"),
    ({"ResultsDetails.xml": '<!DOCTYPE r [<!ENTITY e SYSTEM "/etc/passwd">]><r>&e;</r>'}, ValueError),
    ({"results.yaml": "report: [unclosed\n"}, "yaml"),
    ({"results.yaml": "- just\n- a list\n"}, AttributeError),
])
def test_bad_results_files(am, make_zip, members, error):
    import xml.etree.ElementTree as ET

    import yaml

    archive = am.Archive(make_zip(members))
    with pytest.raises({"yaml": yaml.YAMLError, "xml": ET.ParseError}.get(error, error)):
        archive.__enter__()
    assert archive.results is None
    left = archive.dir
    del archive
    import gc

    gc.collect()
    assert not left.exists()
    shutil.rmtree(left, ignore_errors=True)
