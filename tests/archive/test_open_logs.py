"""Task logs kept open between pages: each page still reads the file that was
checked inside the root, sees the file as it is now, and every descriptor is
let go with the archive, the handler or the oldest use."""
import fcntl
import gc
import os
import threading
import weakref
import zipfile

import pytest

from ombix.log.commands.parser.base import LogSection


def open_files(*dirs):
    """How many descriptors of this process are open on files below `dirs`
    (removed files included): only what the test itself made is counted,
    whatever other tests of the same worker left open."""
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink("/proc/self/fd/" + fd)
        except OSError:
            continue
        if target.endswith(" (deleted)"):
            target = target[:-len(" (deleted)")]
        count += any(target.startswith(str(d) + os.sep) for d in dirs)
    return count


def make_root(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    (root / "TaskLog.1").write_bytes(b"checked line one\nchecked line two\n")
    (tmp_path / "outside.log").write_bytes(b"SECRET outside the root\n")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "TaskLog.1").write_bytes(b"SECRET in another directory\n")
    return root


def swap_in_outside_link(tmp_path, root):
    os.rename(root / "TaskLog.1", tmp_path / "moved-away.log")
    os.symlink(tmp_path / "outside.log", root / "TaskLog.1")


def swap_in_link_over_file(tmp_path, root):
    # The link is made beside and renamed over the file in one step.
    os.symlink(tmp_path / "outside.log", root / "new-link")
    os.rename(root / "new-link", root / "TaskLog.1")


def swap_the_directory(tmp_path, root):
    os.rename(root, tmp_path / "old-root")
    os.symlink(tmp_path / "elsewhere", root)


@pytest.mark.parametrize("swap", [swap_in_outside_link, swap_in_link_over_file, swap_the_directory])
def test_a_name_swapped_after_the_first_page_never_reads_outside(am, tmp_path, swap):
    root = make_root(tmp_path)
    log = str(root / "TaskLog.1")
    fh = am.FileHandler(root)
    section = LogSection(fh, {"log_file": "TaskLog.1", "log_start": 0, "log_size": 34}, "host")
    assert fh.read_bytes(log, 0, 34, offset=0, limit=17) == "checked line one\n"
    assert section.read_logs(17, 17) == "checked line two\n"
    swap(tmp_path, root)
    for read in (lambda: fh.read_bytes(log, 0, 34, offset=0, limit=17), lambda: fh.read_bytes(log),
                 lambda: fh.read_lines(log), lambda: section.read_logs(0, 17)):
        try:
            text = read()
        except FileNotFoundError:
            continue
        assert "SECRET" not in "".join(text or "")
    with pytest.raises(FileNotFoundError):
        fh.read_bytes(log)


def test_each_page_sees_the_file_its_name_leads_to_now(am, tmp_path):
    root = make_root(tmp_path)
    log = root / "TaskLog.1"
    fh = am.FileHandler(root)
    assert fh.read_bytes(str(log)) == "checked line one\nchecked line two\n"
    # replaced by another file inside (a new inode under the same name)
    (root / "next").write_bytes(b"rotated\n")
    os.rename(root / "next", log)
    assert fh.read_bytes(str(log)) == "rotated\n"
    assert fh.read_lines(str(log)) == ["rotated\n"]
    # removed: missing, as it was before files were kept open
    log.unlink()
    with pytest.raises(FileNotFoundError):
        fh.read_bytes(str(log))
    with pytest.raises(FileNotFoundError):
        fh.read_lines(str(log))
    # a relative name read from another working directory is another file
    for name in ("a", "b"):
        (root / name).mkdir()
        (root / name / "rel.log").write_bytes(name.encode() + b"\n")
    cwd = os.getcwd()
    try:
        for name in ("a", "b", "a"):
            os.chdir(root / name)
            assert fh.read_bytes("rel.log") == name + "\n"
    finally:
        os.chdir(cwd)


def test_growing_and_truncated_files_are_read_as_they_stand(am, tmp_path):
    root = tmp_path
    log = root / "live.log"
    log.write_bytes("début\n".encode())
    fh = am.FileHandler(root)
    section = LogSection(fh, {"log_file": "live.log", "log_start": 0, "log_size": -1}, "host")
    assert fh.read_bytes(str(log)) == "début\n"
    assert fh.read_bytes(str(log), 0, -1, offset=7, limit=100) is None  # past the end, for now
    with open(log, "ab") as f:
        f.write("suite €\n".encode())
    # the same file (same descriptor) grown: the new bytes are there
    assert fh.read_bytes(str(log)) == "début\nsuite €\n"
    assert fh.read_bytes(str(log), 0, -1, offset=7, limit=100) == "suite €\n"
    assert fh.read_lines(str(log)) == ["début\n", "suite €\n"]
    # a section reading to the end of the file learns its size at its first read
    assert section.read_logs(0, 7) == "début\n"
    assert section.log_size == 17
    with open(log, "ab") as f:
        f.write(b"more\n")
    assert fh.read_bytes(str(log), 7) == "suite €\nmore\n"
    with open(log, "r+b") as f:
        f.truncate(3)
    assert fh.read_bytes(str(log)) == "dé"
    assert fh.read_bytes(str(log), 0, 100, offset=0, limit=100) == "dé"
    assert fh.read_lines(str(log)) == ["dé"]


def test_leaving_the_archive_or_the_root_or_the_handler_closes_the_files(am, tmp_path, stand_in_readers):
    files = {"results.yaml": "{}\n", **{"TaskLog.%d" % i: "log %d\n" % i for i in range(5)}}
    zip_path = tmp_path / "run.zip"
    with zipfile.ZipFile(zip_path, "w") as z:
        for name, text in files.items():
            z.writestr(name, text)
    archive = am.Archive(str(zip_path))
    with archive:
        left = archive.dir
        assert open_files(left) == 0
        for i in range(5):
            assert archive.read_bytes(str(archive.dir / ("TaskLog.%d" % i))) == "log %d\n" % i
        assert open_files(left) == 5
    assert open_files(left) == 0
    with pytest.raises(FileNotFoundError):
        archive.read_bytes(str(left / "TaskLog.0"))

    # a handler sent elsewhere, or to no directory, lets its files go at its next read
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "log").write_bytes(name.encode())
    fh = am.FileHandler(tmp_path / "a")
    assert fh.read_bytes(str(tmp_path / "a" / "log")) == "a"
    assert open_files(tmp_path) == 1
    fh.dir = tmp_path / "b"
    with pytest.raises(FileNotFoundError):
        fh.read_bytes(str(tmp_path / "a" / "log"))
    assert open_files(tmp_path) == 0
    assert fh.read_bytes(str(tmp_path / "b" / "log")) == "b"
    fh.dir = None
    with pytest.raises(FileNotFoundError):
        fh.read_lines(str(tmp_path / "b" / "log"))
    assert open_files(tmp_path) == 0

    # a handler that is gone closes what it kept
    fh = am.FileHandler(tmp_path / "a")
    fh.read_bytes(str(tmp_path / "a" / "log"))
    assert open_files(tmp_path) == 1
    gone = weakref.ref(fh)
    del fh
    gc.collect()
    assert gone() is None
    assert open_files(tmp_path) == 0


def test_kept_files_are_bounded_and_only_regular_files_are_kept(am, tmp_path):
    for i in range(100):
        (tmp_path / ("%03d.log" % i)).write_bytes(b"%d\n" % i)
    os.mkfifo(tmp_path / "fifo")
    assert open_files(tmp_path) == 0
    fh = am.FileHandler(tmp_path)
    for _ in range(2):
        for i in range(100):
            assert fh.read_bytes(str(tmp_path / ("%03d.log" % i))) == "%d\n" % i
    kept = open_files(tmp_path)
    assert 0 < kept <= 64
    # the most recently read are the ones kept: reading them again opens nothing
    for i in range(100 - kept, 100):
        assert fh.read_lines(str(tmp_path / ("%03d.log" % i))) == ["%d\n" % i]
    assert open_files(tmp_path) == kept
    # a FIFO opens without waiting for a writer, and is not kept open
    for _ in range(2):
        assert fh.read_bytes(str(tmp_path / "fifo")) is None
    assert open_files(tmp_path) == kept
    # and what is kept is not handed to child processes
    ours = [int(fd) for fd in os.listdir("/proc/self/fd")
            if os.path.realpath("/proc/self/fd/" + fd).startswith(str(tmp_path) + os.sep)]
    assert len(ours) == kept
    assert all(fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC for fd in ours)


def test_threads_reading_while_files_are_dropped_get_their_pages(am, tmp_path):
    names = ["%02d.log" % i for i in range(80)]  # more than are kept
    for i, name in enumerate(names):
        (tmp_path / name).write_bytes(("é%02d\n" % i).encode() * 500)
    fh = am.FileHandler(tmp_path)
    failures = []

    def reader(k):
        try:
            for j in range(300):
                i = (k * 37 + j * 11) % len(names)
                page = fh.read_bytes(str(tmp_path / names[i]), 0, -1, offset=5 * (j % 400), limit=10)
                if page != "é%02d\né%02d\n" % (i, i):
                    failures.append((i, page))
        except Exception as e:  # noqa: BLE001 -- reported below
            failures.append(e)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert failures == []


# Pages are decoded by the module itself; each must be the very string (same
# characters, same storage width) the interpreter's decoder makes, and every
# byte sequence it refuses must still fail as it fails there.
VALID = [
    b"plain ascii line\n" * 40, "café au lait\n".encode(), "ÿ" .encode() * 3,
    "Ā wide\n".encode(), "日本語テキスト € ".encode() * 30, ("x" * 17 + "𝄞" + "y" * 17).encode(),
    "\U0010ffff\U00010000\uffff\ue000\ud7ff\x80\x7f\x00".encode(),
    ("a" * 9 + "é" + "b" * 7 + "€" + "c" * 15 + "🙀\r\n").encode() * 50,
]
INVALID = [
    b"ok \x80 stray continuation", b"overlong \xc0\x80", b"overlong \xc1\xbf", b"overlong \xe0\x80\x80",
    b"overlong \xe0\x9f\xbf", b"surrogate \xed\xa0\x80", b"surrogate \xed\xbf\xbf",
    b"overlong \xf0\x8f\xbf\xbf", b"past the last \xf4\x90\x80\x80", b"no lead \xf5\x80\x80\x80",
    b"\xff", b"cut \xe2\x82 short", b"cut \xf0\x9f\x99 x", b"bad second \xc3\x28",
    b"a" * 20 + b"\xe2\x28\xa1" + b"b" * 20,
]


@pytest.mark.parametrize("data", VALID + INVALID)
def test_pages_decode_as_the_interpreter_decodes(am, tmp_path, data):
    import sys

    log = tmp_path / "log"
    log.write_bytes(data)
    fh = am.FileHandler(tmp_path)
    try:
        expected = data.decode("utf-8")
    except UnicodeDecodeError as e:
        with pytest.raises(UnicodeDecodeError) as info:
            fh.read_bytes(str(log), 0, len(data), offset=0, limit=len(data))
        assert (info.value.start, info.value.end, info.value.reason) == (e.start, e.end, e.reason)
        return
    got = fh.read_bytes(str(log), 0, -1, offset=0, limit=len(data))
    assert got == expected
    assert sys.getsizeof(got) == sys.getsizeof(expected)  # the same storage width
