"""A log file is checked to lie inside the archive directory; a link swapped
in after that check must not lead the read that follows out of the directory.

The swap is made at the one moment between the check and the read that a
test can reach: the check resolves a path that does not exist yet through
`os.path.realpath`, and that call swaps the link before it answers.
"""
import os
import weakref

import pytest

from ombix.log.commands.archive import FileHandler
from ombix.log.commands.parser.base import LogSection

SECRET = "1: lab-exec-07: 2026-03-09T07:30:01: %D: %[pid=1]: +++ R1: config +++\nsecret\n" \
         "2: lab-exec-07: 2026-03-09T07:30:02: %D: %[pid=1]: done\n"


@pytest.fixture
def swapping_link(tmp_path, monkeypatch):
    """root/TaskLog.1, a link to a file not there yet; resolving it swaps it
    to a file outside the root and answers the place inside it pointed to."""
    root = tmp_path / "root"
    root.mkdir()
    outside = tmp_path / "outside.log"
    outside.write_text(SECRET)
    link = root / "TaskLog.1"
    pending = root / "pending.log"
    os.symlink(pending, link)
    real = os.path.realpath
    swaps = []

    def realpath(path, *args, **kwargs):
        if os.fspath(path) == str(link) and not swaps:
            swaps.append(path)
            os.remove(link)
            os.symlink(outside, link)
            return str(pending)
        return real(path, *args, **kwargs)

    monkeypatch.setattr(os.path, "realpath", realpath)
    return root, link, swaps


@pytest.mark.parametrize("read", [
    lambda fh, log: fh.read_bytes(log),
    lambda fh, log: fh.read_bytes(log, 0, 100, offset=0, limit=50),
    lambda fh, log: fh.read_lines(log),
    lambda fh, log: fh.read_lines(log, 0, None, log_start=0, log_size=10),
    lambda fh, log: fh.read_file("TaskLog.1"),
], ids=["bytes-to-end", "bytes-page", "lines", "lines-window", "file"])
def test_archive_reads(swapping_link, read):
    root, link, swaps = swapping_link
    with pytest.raises(FileNotFoundError):
        read(FileHandler(root), str(link))
    assert swaps  # the check did run, and the link was swapped after it


@pytest.mark.parametrize("use", ["page", "executions"])
def test_section_reads(swapping_link, use):
    root, link, swaps = swapping_link
    handler = FileHandler(root)
    section = LogSection(weakref.proxy(handler), {"log_file": "TaskLog.1", "log_start": 0, "log_size": -1},
                         "lab-exec-07")
    with pytest.raises(FileNotFoundError) as info:
        section.read_logs() if use == "page" else section.all_executions()
    assert info.value.filename == section.logfile
    assert swaps and section.log_size == -1  # not even the outside file's size was taken
