"""Archive: extraction into a temporary directory, reader choice, leaving."""
import errno
import gc
import io
import os
import pathlib
import tempfile
import weakref
import zipfile

import pytest


def test_module_constants_and_bound_readers(am):
    assert am.TEMP_DIR_PREFIX == "ombix.logviewer."
    assert am.IGNORE_FILES == ["*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"]
    assert issubclass(am.Archive, am.FileHandler)


def test_readers_come_from_the_parser_package(am):
    parser = __import__("ombix.log.commands.parser", fromlist=["x"])
    assert am.YamlResultParser is parser.YamlResultParser
    assert am.VOSKeXMLResultParser is parser.VOSKeXMLResultParser


def test_construction_touches_nothing(am, tmp_path):
    path = tmp_path / "does-not-exist.zip"
    archive = am.Archive(path)
    assert archive.file is path
    assert (archive.dir, archive._tmpdir, archive.results, archive._result_parser) == (None, None, None, None)
    with pytest.raises(AttributeError):
        archive.__exit__(None, None, None)
    listing = archive.listdir()
    with pytest.raises(TypeError):
        next(listing)  # not the working directory's files
    with pytest.raises(TypeError):
        archive.read_file("results.yaml")
    with pytest.raises(FileNotFoundError):  # no root: no log lies inside it
        archive.read_bytes(__file__)


@pytest.mark.parametrize("members, chosen", [
    ({"results.yaml": "report: {}\n", "ResultsDetails.xml": "<x/>"}, "YamlStandIn"),
    ({"results.yaml/": ""}, "YamlStandIn"),  # a directory of that name counts
    ({"sub/results.yaml": "report: {}\n", "ResultsDetails.xml": "<x/>"}, "XmlStandIn"),
    ({"TaskLog.main": "x"}, "XmlStandIn"),
])
def test_reader_choice(am, stand_in_readers, make_zip, members, chosen):
    path = make_zip(members)
    archive = am.Archive(path)
    with archive as entered:
        assert entered is archive
        reader = archive.results
        assert type(reader).__name__ == chosen
        assert archive._result_parser is type(reader)
        assert reader.dir_seen == archive.dir
        assert isinstance(reader.archive, weakref.ProxyType)
        assert reader.archive.file == path
        assert archive.dir.name.startswith("ombix.logviewer.")
        assert pathlib.Path(archive.dir).parent == pathlib.Path(tempfile.gettempdir())
        extracted = archive.dir
        assert sorted(p.name for p in extracted.iterdir()) == sorted(m.split("/")[0] for m in members)
    assert not extracted.exists()
    assert archive.dir is None and archive.results is None
    assert archive.file == path and archive._result_parser.__name__ == chosen


def test_reenter_and_exception_inside_the_block(am, stand_in_readers, make_zip):
    archive = am.Archive(make_zip({"results.yaml": "report: {}\n"}))
    with archive:
        first = archive.dir
    with pytest.raises(KeyError):
        with archive:
            second = archive.dir
            assert second != first and second.exists()
            raise KeyError("inside")
    assert not second.exists() and archive.dir is None
    assert len(stand_in_readers[0].built) == 2


def test_proxy_dies_with_the_archive(am, stand_in_readers, make_zip):
    archive = am.Archive(make_zip({"results.yaml": "report: {}\n"}))
    archive.__enter__()
    reader = archive.results
    tmp = archive.dir
    del archive
    gc.collect()
    with pytest.raises(ReferenceError):
        reader.archive.dir
    assert not tmp.exists()  # the directory went with its owner


def test_zip_entries_never_leave_the_extraction_directory(am, stand_in_readers, make_zip, tmp_path):
    # Entries named with "..", an absolute name and a symbolic link entry.
    escape = tmp_path / "escaped.txt"
    target = tmp_path / "victim.txt"
    target.write_text("untouched")
    path = make_zip({"results.yaml": "report: {}\n", "../escaped.txt": "evil", "../../escaped.txt": "evil",
                     str(tmp_path / "abs.txt"): "evil", "a/../../escaped2.txt": "evil"},
                    symlinks={"link": str(target)})
    with am.Archive(path) as archive:
        root = archive.dir
        for dirpath, dirnames, filenames in os.walk(root):
            for name in dirnames + filenames:
                full = pathlib.Path(dirpath, name)
                assert not full.is_symlink()
                assert full.resolve().is_relative_to(root.resolve())
        assert (root / "link").read_text() == str(target)  # the link's text, as a plain file
        with pytest.raises(FileNotFoundError):
            archive.read_bytes(str(root / ".." / "victim.txt"))
    assert not escape.exists() and not (tmp_path / "escaped2.txt").exists()
    assert not (tmp_path / "abs.txt").exists() or (tmp_path / "abs.txt").read_text() != "evil"
    assert target.read_text() == "untouched"


def test_archive_larger_than_the_free_space_is_refused_before_writing(am, stand_in_readers, make_zip,
                                                                      monkeypatch):
    import shutil

    path = make_zip({"results.yaml": "report: {}\n", "TaskLog.big": "x" * 5000})
    usage = shutil.disk_usage(tempfile.gettempdir())
    monkeypatch.setattr(shutil, "disk_usage", lambda p: usage._replace(free=1000))
    archive = am.Archive(path)
    archive.before_removal = seen = HeldBack()
    with pytest.raises(OSError) as info:
        archive.__enter__()
    # The message names the archive and the temporary directory where space
    # is missing, not the extraction directory, which is gone once it is read.
    assert str(info.value) == ("[Errno %d] Not enough free space to extract %s: it unpacks to 5011 bytes, "
                               "1000 bytes are free in %s" % (errno.ENOSPC, path, archive.dir.parent))
    assert info.value.errno == errno.ENOSPC
    assert seen.listings == [[]]  # nothing was written
    assert not archive.dir.exists()
    assert archive.results is None and archive._result_parser is None


class HeldBack:
    """A `before_removal` that notes what the extraction directory holds
    just before a failed entering removes it."""

    def __init__(self):
        self.listings = []

    def __call__(self, directory):
        self.listings.append(sorted(os.listdir(directory)))


def fail_part_way(monkeypatch, failure):
    """Has extraction write the first member, then raise
    `failure(target directory)` as it opens the second one's file."""
    real_open = io.open
    written = []

    def open_then_fail(file, mode="r", *args, **kwargs):
        if "w" in mode:
            written.append(file)
            if len(written) > 1:
                raise failure(os.path.dirname(file))
        return real_open(file, mode, *args, **kwargs)

    monkeypatch.setattr(io, "open", open_then_fail)


@pytest.mark.parametrize("code, told", [(errno.EDQUOT, True), (errno.EIO, False)], ids=["EDQUOT", "EIO"])
def test_a_quota_that_runs_out_while_unpacking_names_the_archive(am, stand_in_readers, make_zip, monkeypatch,
                                                                 code, told):
    """A quota used up part way is told as a full disk is (a real one in
    the end-to-end tests), the system's failure kept as the cause; other
    failures of the file system are left as they are."""
    path = make_zip({"results.yaml": "report: {}\n", "TaskLog.big": "x" * 5000})
    fail_part_way(monkeypatch, lambda target: OSError(code, os.strerror(code), os.path.join(target, "TaskLog.big")))
    archive = am.Archive(path)
    archive.before_removal = seen = HeldBack()
    with pytest.raises(OSError) as info:
        archive.__enter__()
    failure = info.value.__cause__ if told else info.value
    assert (failure.errno, failure.filename) == (code, str(archive.dir / "TaskLog.big"))
    if told:
        assert str(info.value) == ("[Errno %d] Not enough free space to extract %s: the disk quota for %s ran out "
                                   "while it was unpacked" % (code, path, archive.dir.parent))
        assert type(info.value) is OSError and info.value.errno == code and info.value.filename is None
    assert seen.listings == [["results.yaml"]]  # removed at once
    assert not archive.dir.exists()


# case: (what entering meets, whether the hook is set, whether it fails)
INTERRUPTIONS = {
    "no hook": (KeyboardInterrupt(), False, False),
    "hook": (KeyboardInterrupt(), True, False),
    "hook on SystemExit": (SystemExit(143), True, False),
    "failing hook": (KeyboardInterrupt(), True, True),
    "ordinary failure": (PermissionError(errno.EACCES, "Permission denied"), True, False),
}


@pytest.mark.parametrize("case", INTERRUPTIONS)
def test_an_interrupted_entering_removes_at_once_after_before_removal(am, stand_in_readers, make_zip,
                                                                      monkeypatch, case):
    """An entering interrupted (Ctrl-C, or a signal made SystemExit) or
    failed in an ordinary way calls `before_removal` with what was
    extracted, then removes it; a failure of the hook is reported as
    unraisable and the removal goes on."""
    raised, set_hook, fails = INTERRUPTIONS[case]
    path = make_zip({"results.yaml": "report: {}\n", "TaskLog.main": "1: h: x\n"})
    fail_part_way(monkeypatch, lambda target: raised)
    archive = am.Archive(path)
    assert archive.before_removal is None
    seen = []
    unraisable = []
    monkeypatch.setattr("sys.unraisablehook", unraisable.append)

    def before_removal(directory):
        seen.append((directory, os.listdir(directory)))
        if fails:
            raise RuntimeError("cannot tell")

    if set_hook:
        archive.before_removal = before_removal
    with pytest.raises(type(raised)):
        archive.__enter__()
    assert not archive.dir.exists()
    assert seen == ([(archive.dir, ["results.yaml"])] if set_hook else [])
    assert [str(u.exc_value) for u in unraisable] == (["cannot tell"] if fails else [])


@pytest.mark.parametrize("kind", ["missing", "not_a_zip", "directory"])
def test_bad_archives_fail_clearly_and_leave_nothing(am, stand_in_readers, tmp_path, kind):
    path = tmp_path / "run.zip"
    if kind == "not_a_zip":
        path.write_text("plain text, not a zip")
    elif kind == "directory":
        path.mkdir()
    expected = {"missing": FileNotFoundError, "not_a_zip": zipfile.BadZipFile, "directory": OSError}[kind]
    archive = am.Archive(path)
    archive.before_removal = seen = HeldBack()
    with pytest.raises(expected) as info:
        archive.__enter__()
    if kind == "not_a_zip":  # the file named, and what it should have been
        assert str(info.value) == ("%s is not a zip archive (a run's results archive is a zip file holding "
                                   "results.yaml or ResultsDetails.xml)" % path)
    assert archive.dir.name.startswith("ombix.logviewer.") and seen.listings == [[]]
    assert archive.results is None and archive._result_parser is None
    assert not archive.dir.exists()  # removed at once


def test_damaged_member_names_the_archive(am, stand_in_readers, make_zip):
    path = make_zip({"results.yaml": "report: {}\n" * 50})
    data = bytearray(path.read_bytes())
    data[data.index(b"report")] ^= 0xFF  # the member's bytes no longer match its CRC
    path.write_bytes(bytes(data))
    archive = am.Archive(path)
    with pytest.raises(zipfile.BadZipFile) as info:
        archive.__enter__()
    assert str(info.value) == "%s is a damaged zip archive: Bad CRC-32 for file 'results.yaml'" % path


def test_reader_failure_removes_the_tree_at_once(am, stand_in_readers, make_zip, monkeypatch):
    class Failing:
        def __init__(self, archive):
            raise KeyError("name")

    monkeypatch.setattr(am, "YamlResultParser", Failing)
    archive = am.Archive(make_zip({"results.yaml": "report: {}\n"}))
    archive.before_removal = seen = HeldBack()
    with pytest.raises(KeyError):
        archive.__enter__()
    assert archive._result_parser is Failing and archive.results is None
    assert seen.listings == [["results.yaml"]]
    assert not archive.dir.exists()


def test_listing_and_files_of_an_entered_archive(am, stand_in_readers, make_zip):
    path = make_zip({"results.yaml": "report: {}\n", "logs/TaskLog.main": "1: h: x\n",
                     "logs/__pycache__/m.pyc": "", "env.json": "{}"})
    with am.Archive(path) as archive:
        assert [(e["item_path"], e["id"], e["parent_id"]) for e in archive.listdir()] == [
            ("env.json", "0-0", 0), ("logs", "0-1", 0), ("logs/TaskLog.main", "1-1", "0-1"),
            ("results.yaml", "0-2", 0)]
        assert archive.read_file("results.yaml")["file_content"] == "report: {}\n"
        assert archive.read_file("env.json") == {"filename": "env.json", "file_content": "Could not read file."}
        with pytest.raises(FileNotFoundError):
            archive.read_file("../" + path.name)


def test_results_that_contain_themselves_are_refused_on_entering(am, make_zip):
    results = ("report:\n  name: n\n  id: job-1234567\n  submitter: s\n  runtime: 1\n"
               "  starttime: 2026-05-12 10:00:00\n  stoptime: 2026-05-12 10:00:01\n  ombixpath: p\n"
               "  host: h\n  summary: {passed: 1}\n  extra: &x {testbed: t, again: [*x]}\n")
    archive = am.Archive(make_zip({"results.yaml": results}))
    with pytest.raises(ValueError, match="contains itself"):
        archive.__enter__()
    assert archive.results is None
