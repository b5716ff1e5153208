"""Log sections: their record view and their log windows, read in byte pages."""
import os
import weakref

import pytest

from ombix.log.commands import archive as archive_module
from ombix.log.commands.parser.base import LogSection

# Lines mixing one- to four-byte UTF-8 characters.
MIXED = "".join(
    f"{i:03d}: exec-host-1: ligne élevée € {'𝄞' * (i % 3)} 日本語テキスト {'ß' * (i % 5)}\n" for i in range(40)
)


def section_over(archive, write, content, log_start=0, log_size=-1, name="TaskLog.1"):
    write(name, content)
    record = {"id": "s", "log_file": name, "log_start": log_start, "log_size": log_size}
    return LogSection(weakref.proxy(archive), record, "exec-host-1")


def read_all_pages(section, limit):
    pages, offset = [], 0
    while (page := section.read_logs(offset, limit)) is not None:
        pages.append((offset, page))
        offset += limit
    return pages


@pytest.mark.parametrize("limit", [1, 2, 3, 5, 7, 64, 1000, 20480])
def test_pages_tile_a_non_ascii_window_exactly(archive, write, limit):
    data = MIXED.encode()
    # A window that starts and ends on character boundaries, away from the file's ends.
    start = len(MIXED[:100].encode())
    size = len(MIXED[100:2000].encode())
    section = section_over(archive, write, data, start, size)
    pages = read_all_pages(section, limit)

    assert "".join(p for _, p in pages) == MIXED[100:2000]
    taken = 0
    for offset, page in pages:
        # Each page begins at the first character that starts at or after its offset.
        assert 0 <= taken - offset < 4
        taken += len(page.encode())
    assert len(pages) == -(-size // limit)
    # Every page is asked of the archive as the window plus the page within it.
    assert archive.byte_reads == [(section.logfile, start, size, o, limit) for o, _ in pages]


@pytest.mark.parametrize(
    "limit, pages",
    [
        (2, ["aé", "€", "", "𝄞", "", "b"]),
        (3, ["aé", "€", "𝄞", "b"]),
        (5, ["aé€", "𝄞", "b"]),
    ],
)
def test_a_character_cut_by_a_page_end_is_shown_on_the_page_where_it_starts(archive, write, limit, pages):
    # Bytes: a | é é | € € € | 𝄞 𝄞 𝄞 𝄞 | b
    section = section_over(archive, write, "aé€𝄞b".encode(), 0, -1)
    assert [p for _, p in read_all_pages(section, limit)] == pages


def test_whole_window_and_window_to_the_end(archive, write):
    data = MIXED.encode()
    start = len(MIXED[:50].encode())
    section = section_over(archive, write, data, start, -1)
    assert section.read_logs() == MIXED[50:]
    # A missing size means the rest of the file after log_start.
    assert section.log_size == len(data) - start
    assert read_all_pages(section, 333)[-1][0] < section.log_size


TEXT = "".join(chr(ord("a") + i % 26) for i in range(5000))


@pytest.mark.parametrize(
    "log_start, log_size, offset, limit, expected, size_after",
    [
        (1200, -1, 0, 0, TEXT[1200:], 3800),
        (1200, 0, 0, 100, TEXT[1200:1300], 3800),
        (1200, -1, 3700, 1000, TEXT[4900:], 3800),
        (1200, -1, 3799, 1000, TEXT[4999:], 3800),
        (1200, -1, 3800, 1000, None, 3800),
        (1200, -1, 200, 0, "", 3800),
        (10, 100, 0, 0, TEXT[10:110], 100),
        (10, 100, 50, 100, TEXT[60:110], 100),
        (10, 100, 100, 1, None, 100),
        (4900, 1000, 200, 100, "", 1000),  # a page past the end of the file
        (6000, -1, 0, 0, None, 0),  # a start beyond the file leaves nothing
    ],
)
def test_window_arithmetic(archive, write, log_start, log_size, offset, limit, expected, size_after):
    section = section_over(archive, write, TEXT, log_start, log_size)
    assert section.read_logs(offset, limit) == expected
    assert section.log_size == size_after


def test_empty_file_has_no_page(archive, write):
    section = section_over(archive, write, b"", 0, -1)
    assert section.read_logs() is None and section.log_size == 0


def test_construction_converts_bounds_and_joins_the_path(archive):
    record = {"log_file": "logs/TaskLog.1", "log_start": "120", "log_size": "-1"}
    section = LogSection(archive=weakref.proxy(archive), section=record, host=None)
    assert (section.log_start, section.log_size) == (120, -1)
    assert section.logfile == str(archive.dir / "logs/TaskLog.1") and isinstance(section.logfile, str)
    assert section.data is record and section.host is None
    twin = LogSection(archive, dict(record), None)
    assert twin == section and hash(twin) != hash(section) and hash(section) == id(section)


@pytest.mark.parametrize(
    "log_file",
    [
        "../outside.log",  # climbs out
        "/etc/hostname",  # absolute, elsewhere
        "link.log",  # a link inside that leads outside
        "missing.log",
        "",  # the directory itself is not inside itself
        ".",
        "sub/..",
        "../{root}-twin/TaskLog.1",  # a sibling whose name starts like the directory's
    ],
)
def test_reads_outside_the_archive_or_of_missing_files_fail(archive, write, tmp_path, log_file):
    outside = tmp_path.parent / "outside.log"
    outside.write_text("secret\n")
    os.symlink(outside, tmp_path / "link.log")
    (tmp_path / "sub").mkdir()
    twin = tmp_path.parent / (tmp_path.name + "-twin")
    twin.mkdir()
    (twin / "TaskLog.1").write_text("secret\n")
    log_file = log_file.format(root=tmp_path.name)
    section = LogSection(weakref.proxy(archive), {"log_file": log_file, "log_start": 0, "log_size": -1}, "h")
    for offset, limit in [(0, 0), (5, 0), (0, 100)]:
        with pytest.raises(FileNotFoundError) as info:
            section.read_logs(offset, limit)
        assert info.value.filename == section.logfile
    assert section.log_size == -1 and archive.byte_reads == []


@pytest.mark.parametrize(
    "log_file, make",
    [
        ("TaskLog.1", None),
        ("logs/../TaskLog.1", "logs"),
        ("./logs/./../TaskLog.1", "logs"),
        ("alias.log", "alias"),  # a link that stays inside
    ],
)
def test_reads_inside_the_archive_go_ahead(archive, write, tmp_path, log_file, make):
    write("TaskLog.1", TEXT[:300])
    if make == "logs":
        (tmp_path / "logs").mkdir()
    elif make == "alias":
        os.symlink(tmp_path / "TaskLog.1", tmp_path / "alias.log")
    section = LogSection(weakref.proxy(archive), {"log_file": log_file, "log_start": 10, "log_size": 20}, "h")
    assert section.read_logs() == TEXT[10:30]


def test_archive_directory_reached_through_a_link(archive, tmp_path, write):
    write("TaskLog.1", TEXT[:100])
    os.symlink(tmp_path, tmp_path.parent / (tmp_path.name + "-link"))
    archive = type(archive)(tmp_path.parent / (tmp_path.name + "-link"))
    section = LogSection(weakref.proxy(archive), {"log_file": "TaskLog.1", "log_start": 0, "log_size": -1}, "h")
    assert section.read_logs(0, 10) == TEXT[:10] and section.log_size == 100


def test_archive_that_was_left_refuses_reads(archive, write):
    section = section_over(archive, write, TEXT)
    archive.dir = None  # leaving the archive clears its directory
    with pytest.raises(FileNotFoundError):
        section.read_logs()
    assert section.log_size == -1 and archive.byte_reads == []


@pytest.mark.parametrize("offset, limit", [(-1, 10), (0, -5)])
def test_negative_offset_or_limit_is_refused(archive, write, offset, limit):
    section = section_over(archive, write, TEXT, 0, 100)
    with pytest.raises(ValueError):
        section.read_logs(offset, limit)


def test_a_log_without_device_commands_has_no_executions(archive, write):
    section = section_over(archive, write, TEXT)
    assert section.all_executions() == [] and section.get_execution("x") is None and section.child_execute == {}


@pytest.mark.parametrize(
    "log_start, log_size, offset, limit",
    [(0, -1, 0, 0), (100, -1, 0, 0), (100, 400, 0, 0), (100, 400, 37, 64), (100, 400, 390, 64), (100, 400, 400, 64),
     (100, -1, 5, 0)],
)
def test_pages_through_the_real_archive_handler(tmp_path, write, log_start, log_size, offset, limit):
    data = MIXED.encode()
    write("logs/TaskLog.1", data)
    handler = archive_module.FileHandler(tmp_path)
    section = LogSection(weakref.proxy(handler),
                         {"log_file": "logs/TaskLog.1", "log_start": log_start, "log_size": log_size}, "exec-host-1")
    page = section.read_logs(offset, limit)
    size = log_size if log_size > 0 else len(data) - log_start
    assert section.log_size == size
    if offset >= size:
        assert page is None
        return
    end = log_start + (size if offset == limit == 0 else offset + min(limit, size - offset))
    # Whole characters: the page holds those that start inside its bytes.
    first = log_start + offset
    while data[first] & 0xC0 == 0x80:
        first += 1
    while end < len(data) and data[end] & 0xC0 == 0x80:
        end += 1
    assert page == data[first:end].decode()


def test_relative_archive_directory_follows_the_working_directory(archive, tmp_path, monkeypatch):
    for place, text in (("one", "first file"), ("two", "second file")):
        (tmp_path / place / "arch").mkdir(parents=True)
        (tmp_path / place / "arch" / "L").write_text(text)
    (tmp_path / "two" / "L").write_text("beside the directory")
    relative = type(archive)("arch")
    monkeypatch.chdir(tmp_path / "one")
    section = LogSection(weakref.proxy(relative), {"log_file": "L", "log_start": 0, "log_size": 0}, "h")
    escaping = LogSection(weakref.proxy(relative), {"log_file": "../L", "log_start": 0, "log_size": 0}, "h")
    assert section.read_logs() == "first file"
    monkeypatch.chdir(tmp_path / "two")
    section.log_size = 0
    assert section.read_logs() == "second file"
    with pytest.raises(FileNotFoundError):
        escaping.read_logs()
