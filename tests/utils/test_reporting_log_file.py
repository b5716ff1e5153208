"""ReportingLogFile snapshots, regions and summaries."""
import collections
import itertools
import logging
import os

import pytest

_names = itertools.count()


@pytest.fixture
def task_log(zarvo, tmp_path):
    """A logger writing through a real TaskLogHandler into tmp_path/task.log."""
    handler = zarvo.TaskLogHandler(str(tmp_path / "task.log"))
    log = logging.getLogger(f"ombix.reporting{next(_names)}")
    log.propagate = False
    log.setLevel(logging.INFO)
    log.addHandler(handler)
    yield log, handler
    log.removeHandler(handler)
    handler.close()


def test_region_of_a_task_log_holds_exactly_the_records_written_between_snapshots(utils, task_log, records):
    log, handler = task_log
    log.info("written before the region")
    log.warning("also before\nover two lines")
    before = utils.ReportingLogFile(handler)
    log.info("first of the region")
    log.error("second of the region\nwith a second line")
    log.info("last of the region: é漢😀")
    after = utils.ReportingLogFile(handler)
    log.info("written after the region")
    handler.flush()

    assert before.name == after.name == handler.logfile
    assert (before.dirname, before.basename) == os.path.split(handler.logfile)
    region = after - before
    assert type(region) is utils.FileRegion

    with open(handler.logfile, "rb") as f:
        data = f.read()
    lines = data.splitlines(keepends=True)
    assert before.file_length == (len(b"".join(lines[:3])), 3)
    chunk = data[region.begin_bytes:region.begin_bytes + region.size_bytes]
    assert chunk == b"".join(lines[region.begin_lines:region.begin_lines + region.size_lines])
    text = chunk.decode()
    assert text.count("\n") == region.size_lines == 4 and text.endswith("\n")
    for message in ("first of the region", "second of the region", "with a second line", "last of the region: é漢😀"):
        assert message in text
    assert "before" not in text and "after" not in text

    assert after.get_summary(region) == before.get_summary(region) == collections.OrderedDict(
        [("name", "task.log"), ("begin", region.begin_bytes), ("size", region.size_bytes),
         ("begin_lines", 3), ("size_lines", 4)])
    assert list(after.get_summary(region)) == ["name", "begin", "size", "begin_lines", "size_lines"]
    assert type(after.get_summary(region)) is collections.OrderedDict
    assert records() == []

    # The older minus the newer: negative sizes, as computed.
    assert before - after == (after.file_length.bytes, -region.size_bytes, 7, -4)


def test_snapshot_flushes_the_writer_first(utils, tmp_path, records):
    path = tmp_path / "out.log"
    with open(path, "w") as f:
        f.write("buffered line\n")
        assert os.path.getsize(path) == 0
        snap = utils.ReportingLogFile(f)
        assert snap.file_ is f and snap.name == str(path)
        assert snap.file_length == (14, 1)
        # A given name wins over the writer's; the writer is flushed all the same.
        f.write("two\n")
        other = utils.ReportingLogFile(f, str(tmp_path / "other.log"))
        assert (other.name, other.basename, other.file_length) == (str(tmp_path / "other.log"), "other.log", (0, 0))
        assert os.path.getsize(path) == 18
        assert not f.closed
    assert records() == []


def test_null_device_handler(utils, zarvo):
    handler = zarvo.TaskLogHandler(None)
    try:
        snap = utils.ReportingLogFile(handler)
        assert (snap.name, snap.dirname, snap.basename, snap.file_length) == ("", "", "", (0, 0))
        assert snap.file_length == utils.FileLengths(0, 0)
    finally:
        handler.close()


def test_name_from_logfile_wins_over_name_and_an_empty_filename_is_a_name(utils, tmp_path):
    class Writer:
        logfile = str(tmp_path / "from-logfile.log")
        name = str(tmp_path / "from-name.log")
        flushed = 0

        def flush(self):
            self.flushed += 1

    writer = Writer()
    assert utils.ReportingLogFile(writer).name == writer.logfile
    assert utils.ReportingLogFile(writer, "").name == ""
    assert writer.flushed == 2


def test_closed_writer_is_logged_and_the_snapshot_goes_on(utils, tmp_path, records):
    path = tmp_path / "closed.log"
    f = open(path, "w")
    f.write("a\nb\n")
    f.close()
    snap = utils.ReportingLogFile(f)
    assert snap.file_length == (4, 2)
    assert records() == [("WARNING", f"Could not flush file {path}.")]
    snap.flush()
    assert records()[-1] == ("WARNING", f"Could not flush file {path}.")


class NoName:
    def flush(self):
        pass


class BrokenFlush:
    name = "broken.log"

    def flush(self):
        raise OSError("disk on fire")


@pytest.mark.parametrize("args, kind, message", [
    ((None,), TypeError, "An open file was not provided as input."),
    ((None, "given.log"), TypeError, "An open file was not provided as input."),
    ((NoName(),), ValueError, "Could not derive file name."),
    ((object(),), ValueError, "Could not derive file name."),
    # A handler that was never named: the name is None, which the
    # regular-file test cannot take.
    ((logging.Handler(),), TypeError, None),
    # Only a closed stream's ValueError is forgiven.
    ((BrokenFlush(),), OSError, "disk on fire"),
    ((object(), "given.log"), AttributeError, None),
])
def test_construction_errors(utils, args, kind, message):
    with pytest.raises(kind) as caught:
        utils.ReportingLogFile(*args)
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message


def test_subtraction_and_summary_errors(utils, tmp_path, monkeypatch):
    path = tmp_path / "task.log"
    path.write_bytes(b"x\n")
    monkeypatch.chdir(tmp_path)
    with open(path) as f:
        absolute = utils.ReportingLogFile(f, str(path))
        relative = utils.ReportingLogFile(f, "task.log")
    assert absolute.file_length == relative.file_length == (2, 1)

    with pytest.raises(ValueError) as caught:
        absolute - relative
    assert str(caught.value) == "Comparisons only supported on the same file."
    for other, shown in [(5, "<class 'int'>"), (None, "<class 'NoneType'>"), ((2, 1), "<class 'tuple'>")]:
        with pytest.raises(TypeError) as caught:
            absolute - other
        assert str(caught.value) == f"Cannot subtract a log file with type {shown}"
    with pytest.raises(TypeError):
        5 - absolute

    class Later(utils.ReportingLogFile):
        pass

    with open(path) as f:
        later = Later(f, str(path))
    assert later - absolute == absolute - later == (2, 0, 1, 0)

    region = absolute - absolute
    assert region == utils.FileRegion(begin_bytes=2, size_bytes=0, begin_lines=1, size_lines=0)
    for value in [tuple(region), None, {"begin_bytes": 2}]:
        with pytest.raises(TypeError) as caught:
            absolute.get_summary(value)
        assert str(caught.value) == f"Expected a file region of type FileRegion, got {type(value)}."
    # The name is the snapshot's own, whatever file the region came from.
    assert relative.get_summary(utils.FileRegion(1, 2, 3, 4)) == collections.OrderedDict(
        [("name", "task.log"), ("begin", 1), ("size", 2), ("begin_lines", 3), ("size_lines", 4)])


def test_snapshot_uses_the_module_functions_at_call_time(utils, tmp_path, monkeypatch):
    seen = []
    monkeypatch.setattr(utils, "get_file_length", lambda name: seen.append(name) or utils.FileLengths(7, 1))
    with open(tmp_path / "a.log", "w") as f:
        assert utils.ReportingLogFile(f).file_length == (7, 1)
    assert seen == [str(tmp_path / "a.log")]
