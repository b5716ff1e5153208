"""The byte-window rule of a section's log, run through both of its readers:
the archive's `read_bytes` and the results model's `LogSection.read_logs`
(which reads through a real archive handler)."""
import weakref

import pytest

from ombix.log.commands.archive import FileHandler
from ombix.log.commands.parser.base import LogSection

TEXT = "".join(chr(ord("a") + i % 26) for i in range(1000)).encode()
END = len(TEXT)


# (log_start, log_size, offset, limit, page as a byte slice / None / "", window size the section keeps)
CASES = [
    # a window of a given size
    (100, 50, 0, 0, (100, 150), 50),
    (100, 50, 0, 20, (100, 120), 50),
    (100, 50, 40, 20, (140, 150), 50),  # a page is cut at the window's end
    (100, 50, 49, 20, (149, 150), 50),
    (100, 50, 50, 20, None, 50),  # beyond the window
    (100, 50, 10, 0, "", 50),  # a limit of 0 away from the start reads nothing
    (900, 200, 150, 20, "", 200),  # inside the window, past the end of the file
    (0, 5000, 0, 0, (0, END), 5000),
    # a size of zero or less: from log_start to the end of the file
    (900, -1, 0, 0, (900, END), 100),
    (900, 0, 0, 10, (900, 910), 100),
    (900, -1, 99, 20, (999, END), 100),
    (900, -1, 100, 20, None, 100),
    (900, -1, 200, 20, None, 100),
    (900, -1, 1000, 0, None, 100),
    (0, -1, 0, 0, (0, END), END),
    (0, -7, 500, 600, (500, END), END),
    (END, -1, 0, 0, None, 0),  # a start at the end leaves an empty window
    (1200, -1, 0, 0, None, 0),  # and so does a start beyond it
    (1200, 10, 0, 0, "", 10),
    # positions beyond 64 bits follow the same rule
    (900, -1, 2**64, 20, None, 100),
    (900, -2**70, 0, 2**80, (900, END), 100),
    (100, 50, 2**100, 0, None, 50),
    (100, 2**70, 0, 20, (100, 120), 2**70),
    (100, 2**70, 2**65, 20, None, 2**70),  # past 2^63 nothing lies in any file
    (100, 2**70, 10, 2**70, (110, END), 2**70),
    (2**64, -1, 0, 0, None, 0),
    (2**64, 10, 0, 0, "", 10),
]


def expected_page(expected):
    return TEXT[expected[0]:expected[1]].decode() if isinstance(expected, tuple) else expected


@pytest.fixture
def log(tmp_path):
    path = tmp_path / "logs" / "TaskLog.1"
    path.parent.mkdir()
    path.write_bytes(TEXT)
    return path


@pytest.mark.parametrize("log_start, log_size, offset, limit, expected, size_after", CASES)
def test_archive_page(tmp_path, log, log_start, log_size, offset, limit, expected, size_after):
    handler = FileHandler(tmp_path)
    assert handler.read_bytes(str(log), log_start, log_size, offset=offset, limit=limit) == expected_page(expected)


@pytest.mark.parametrize("log_start, log_size, offset, limit, expected, size_after", CASES)
def test_section_page(tmp_path, log, log_start, log_size, offset, limit, expected, size_after):
    handler = FileHandler(tmp_path)
    record = {"log_file": "logs/TaskLog.1", "log_start": log_start, "log_size": log_size}
    section = LogSection(weakref.proxy(handler), record, "exec-host-1")
    assert section.read_logs(offset, limit) == expected_page(expected)
    assert section.log_size == size_after
    # The section keeps the size it found, and the same page reads the same.
    assert section.read_logs(offset, limit) == expected_page(expected)


@pytest.mark.parametrize("name, value, error", [
    ("offset", -1, ValueError), ("offset", -2**70, ValueError), ("limit", -2**64, ValueError),
    ("log_start", -2**64, ValueError), ("offset", 1.5, TypeError), ("limit", "10", TypeError),
    ("log_start", None, TypeError),
])
def test_bad_positions_fail_clearly_in_both_readers(tmp_path, log, name, value, error):
    handler = FileHandler(tmp_path)
    args = {"log_start": 0, "log_size": -1, "offset": 0, "limit": 10, name: value}
    with pytest.raises(error, match=name):
        handler.read_bytes(str(log), args["log_start"], args["log_size"], offset=args["offset"], limit=args["limit"])
    section = LogSection(weakref.proxy(handler), {"log_file": "logs/TaskLog.1", "log_start": 0, "log_size": -1}, "h")
    if name == "log_start":
        section.log_start = value
    with pytest.raises(error, match=name):
        section.read_logs(args["offset"], args["limit"])


def test_line_windows_beyond_64_bits(tmp_path, log):
    handler = FileHandler(tmp_path)
    text = TEXT.decode()
    assert handler.read_lines(str(log), log_start=2**64, log_size=10) == []
    assert handler.read_lines(str(log), log_start=10, log_size=2**70) == [text[10:]]
    assert handler.read_lines(str(log), log_start=10, log_size=-2**70) == [text[10:]]
    record = {"log_file": "logs/TaskLog.1", "log_start": 2**64, "log_size": 2**70}
    assert LogSection(weakref.proxy(handler), record, "h").all_executions() == []
