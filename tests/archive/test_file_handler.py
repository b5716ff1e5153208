"""FileHandler: listing, whole files, byte windows and line slices below a root."""
import json
import os

import pytest


def tree(root, files):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if rel.endswith("/"):
            path.mkdir(exist_ok=True)
        elif isinstance(data, bytes):
            path.write_bytes(data)
        else:
            path.write_text(data, encoding="utf-8", newline="")


def ids(entries):
    return [(e["item_path"], e["id"], e["parent_id"]) for e in entries]


# -- listing -----------------------------------------------------------------


def test_listing_order_ids_and_left_out_entries(am, tmp_path):
    tree(tmp_path, {"b.log": "b", "A.txt": "A", "a.log": "a", "w.pyc": "", "X.PYC": "",
                    "__pycache__/m.pyc": "", "logs/run1/TaskLog.main": "t",
                    "logs/taskresults/r": "", "z/cleanresults/": None, ".hidden": "h"})
    entries = list(am.FileHandler(tmp_path).listdir())
    assert ids(entries) == [
        (".hidden", "0-0", 0),
        ("a.log", "0-2", 0),  # __pycache__ keeps its index 0-1
        ("A.txt", "0-3", 0),
        ("b.log", "0-4", 0),
        ("logs", "0-5", 0),
        ("logs/run1", "1-0", "0-5"),
        ("logs/run1/TaskLog.main", "2-0", "1-0"),
        # w.pyc (0-6) is left out; the match is case-sensitive
        ("X.PYC", "0-7", 0),
        # logs/taskresults and z/cleanresults are neither listed nor walked
        ("z", "0-8", 0),
    ]
    first = entries[1]
    assert list(first) == ["file_name", "file_size", "is_dir", "id", "parent_id", "item_path"]
    assert first["file_name"] == "a.log" and first["file_size"] == 1 and first["is_dir"] is False
    assert entries[4]["is_dir"] is True
    assert json.dumps(first["parent_id"]) == "0"


def test_listing_repeated_ids_folder_and_laziness(am, tmp_path):
    tree(tmp_path, {"a/one": "1", "b/two": "2"})
    fh = am.FileHandler(str(tmp_path))
    assert ids(fh.listdir()) == [("a", "0-0", 0), ("a/one", "1-0", "0-0"),
                                 ("b", "0-1", 0), ("b/two", "1-0", "0-1")]
    assert ids(fh.listdir("b")) == [("b/two", "0-0", 0)]
    assert ids(fh.listdir("")) == ids(fh.listdir())
    missing = am.FileHandler(tmp_path / "missing").listdir()  # nothing touched yet
    with pytest.raises(FileNotFoundError):
        next(missing)
    (tmp_path / "empty").mkdir()
    assert list(am.FileHandler(tmp_path / "empty").listdir()) == []


def test_listing_does_not_loop_through_a_link_to_an_ancestor(am, tmp_path):
    tree(tmp_path, {"logs/f": "x"})
    os.symlink(tmp_path / "logs", tmp_path / "logs" / "again")
    assert ids(am.FileHandler(tmp_path).listdir()) == [
        ("logs", "0-0", 0), ("logs/again", "1-0", "0-0"), ("logs/f", "1-1", "0-0")]


def test_listing_leaves_out_entries_that_are_gone_and_links_to_nothing(am, tmp_path):
    tree(tmp_path, {"a.log": "a", "b.log": "bb", "c/inner.log": "i", "d.log": "dddd", "e/f/g.log": "g"})
    os.symlink(tmp_path / "no-such-target", tmp_path / "dangling.log")
    os.symlink(tmp_path / "a.log" / "under-a-file", tmp_path / "through-a-file.log")
    os.symlink("loop.log", tmp_path / "loop.log")
    listing = am.FileHandler(tmp_path).listdir()
    first = next(listing)  # the directory has been read
    assert first["item_path"] == "a.log"
    # removed after the directory was read: a file, a directory before it is
    # descended into, and one after its entry has been listed
    (tmp_path / "b.log").unlink()
    (tmp_path / "c/inner.log").unlink()
    (tmp_path / "c").rmdir()
    entries = [first, next(listing)]
    assert entries[1]["item_path"] == "d.log"
    (tmp_path / "e/f/g.log").unlink()
    (tmp_path / "e/f").rmdir()
    entries += list(listing)
    # the index still counts every name read: b.log 0-1, c 0-2, dangling.log 0-4
    assert ids(entries) == [("a.log", "0-0", 0), ("d.log", "0-3", 0), ("e", "0-5", 0)]
    assert [e["file_size"] for e in entries[:2]] == [1, 4]
    # the same tree listed whole, the links still pointing at nothing
    assert ids(am.FileHandler(tmp_path).listdir()) == [("a.log", "0-0", 0), ("d.log", "0-1", 0), ("e", "0-3", 0)]
    # a directory asked for by name that is missing still fails
    with pytest.raises(FileNotFoundError):
        list(am.FileHandler(tmp_path).listdir("c"))


# -- whole files ---------------------------------------------------------------


@pytest.mark.parametrize("name, shape, content_type", [
    ("notes", "text", "text/plain"),
    ("page.html", "text", "text/html"),
    ("pic.svg", "text", "image/svg+xml"),
    ("data.json", "refused", None),
    ("bundle.zip", "refused", None),
    ("pic.png", "refused", None),
])
def test_read_file_shapes(am, tmp_path, name, shape, content_type):
    tree(tmp_path, {name: "line one\r\nline two ✓\n"})
    record = am.FileHandler(tmp_path).read_file(name)
    if shape == "text":
        assert record == {"file_name": name, "file_content": "line one\r\nline two ✓\n",
                          "content_type": content_type}
        assert list(record) == ["file_name", "file_content", "content_type"]
    else:
        assert record == {"filename": name, "file_content": "Could not read file."}


def test_read_file_missing_and_outside(am, tmp_path):
    root = tmp_path / "root"
    tree(tmp_path, {"secret.txt": "secret", "root/in.txt": "in", "root/sub/": None})
    os.symlink(tmp_path / "secret.txt", root / "link.txt")
    fh = am.FileHandler(root)
    assert fh.read_file("gone.png") == {"filename": "gone.png", "file_content": "Could not read file."}
    with pytest.raises(FileNotFoundError):
        fh.read_file("gone.txt")
    for name in ["../secret.txt", "../secret.png", "sub/../../secret.txt", "link.txt", str(tmp_path / "secret.txt")]:
        with pytest.raises(FileNotFoundError) as info:
            fh.read_file(name)
        assert info.value.filename == name
    assert fh.read_file("./sub/../in.txt")["file_content"] == "in"


# -- byte windows ----------------------------------------------------------------

def test_read_bytes_empty_missing_and_bad_values(am, tmp_path):
    fh = am.FileHandler(tmp_path)
    (tmp_path / "empty").write_bytes(b"")
    assert fh.read_bytes(str(tmp_path / "empty"), 0, 0) is None
    missing = str(tmp_path / "missing")
    assert fh.read_bytes(missing, 0, 10, offset=10, limit=5) is None
    for size in (10, -1):
        with pytest.raises(FileNotFoundError):
            fh.read_bytes(missing, 0, size, offset=0, limit=5)
    (tmp_path / "log").write_bytes(b"abc")
    for kwargs in ({"offset": -1}, {"limit": -1}, {"log_start": -5}):
        with pytest.raises(ValueError):
            fh.read_bytes(str(tmp_path / "log"), **dict({"log_size": 3}, **kwargs))
    with pytest.raises(IsADirectoryError):
        fh.read_bytes(str(tmp_path), 0, 10)


TWO_BYTE = "é" * 20  # 40 bytes


@pytest.mark.parametrize("offset, limit, expected", [
    (0, 10, "é" * 5),    # bytes 0..9
    (10, 10, "é" * 5),   # bytes 10..19
    (5, 10, "é" * 5),    # starts inside a character: it belongs to the page before
    (0, 9, "é" * 5),     # ends inside a character: it is finished here
    (9, 2, "é"),         # bytes 9..10: the character at 10 only
    (1, 1, ""),          # a continuation byte alone
    (0, 0, TWO_BYTE),
    (38, 10, "é"),
])
def test_read_bytes_counts_bytes_and_keeps_characters_whole(am, tmp_path, offset, limit, expected):
    log = tmp_path / "log"
    log.write_text(TWO_BYTE, encoding="utf-8")
    assert am.FileHandler(tmp_path).read_bytes(str(log), 0, 40, offset=offset, limit=limit) == expected


MIXED = ("Zürich — Genève ✓ 接口状态正常 🚀🚀 ±0.5 %\n" * 9 + "ascii tail\n")


@pytest.mark.parametrize("limit", [1, 2, 3, 5, 7, 64, 1000])
@pytest.mark.parametrize("start", [0, 3, 17])
def test_paging_a_window_gives_its_text_exactly_once(am, tmp_path, limit, start):
    data = MIXED.encode("utf-8")
    log = tmp_path / "log"
    log.write_bytes(data)
    size = len(data) - start - 5
    fh = am.FileHandler(tmp_path)
    pages, offset = [], 0
    while True:
        page = fh.read_bytes(str(log), start, size, offset=offset, limit=limit)
        if page is None:
            break
        pages.append(page)
        offset += limit
    # the window moved to whole characters at both of its ends
    begin, end = start, start + size
    while data[begin] & 0xC0 == 0x80:
        begin += 1
    while end < len(data) and data[end] & 0xC0 == 0x80:
        end += 1
    assert "".join(pages) == data[begin:end].decode("utf-8")


def test_undecodable_bytes_still_fail(am, tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"ok \xff\xfe bad\n")
    with pytest.raises(UnicodeDecodeError):
        am.FileHandler(tmp_path).read_bytes(str(log), 0, -1)


# -- line slices ---------------------------------------------------------------------


@pytest.mark.parametrize("start, size, first, last, expected", [
    (0, 1, None, None, ["a\n"]),
    (0, 4, None, None, ["a\n", "bb\n"]),
    (0, 5, None, None, ["a\n", "bb\n", "ccc\n"]),  # a total equal to the size reads on
    (0, 0, None, None, ["a\n", "bb\n", "ccc\n", "dddd"]),
    (0, -1, None, None, ["a\n", "bb\n", "ccc\n", "dddd"]),
    (2, 3, None, None, ["bb\n", "ccc\n"]),
    (2, 3, 1, None, ["ccc\n"]),
    (0, -1, 1, 2, ["bb\n"]),
    (0, -1, -2, None, ["ccc\n", "dddd"]),
    (0, -1, 9, None, []),
    (100, -1, None, None, []),
    (0, -1, 0, 0, []),
    (0, -1, 0, 9, ["a\n", "bb\n", "ccc\n", "dddd"]),
    (0, -1, 1, -1, ["bb\n", "ccc\n"]),
    (0, -1, None, -3, ["a\n"]),
    (0, -1, -3, 2, ["bb\n"]),
    (0, -1, 3, 1, []),
    (0, 4, 0, 3, ["a\n", "bb\n"]),  # the size ends the list before the slice does
])
def test_read_lines(am, tmp_path, start, size, first, last, expected):
    log = tmp_path / "log"
    log.write_bytes(b"a\nbb\nccc\ndddd")
    assert am.FileHandler(tmp_path).read_lines(str(log), first, last, log_start=start, log_size=size) == expected


def test_read_lines_counts_bytes_and_keeps_carriage_returns(am, tmp_path):
    log = tmp_path / "log"
    log.write_bytes("éé\r\nb\rb\nc\n".encode())
    fh = am.FileHandler(tmp_path)
    assert fh.read_lines(str(log), log_size=5) == ["éé\r\n"]  # 6 bytes > 5
    assert fh.read_lines(str(log), log_size=6) == ["éé\r\n", "b\rb\n"]
    assert fh.read_lines(str(log), log_start=1) == ["é\r\n", "b\rb\n", "c\n"]  # starts inside "é"


# -- containment -------------------------------------------------------------------


@pytest.mark.parametrize("where", ["dotdot", "absolute", "symlink", "symlinked_dir", "prefix_sibling"])
def test_reads_outside_the_root_are_missing_files(am, tmp_path, where):
    root = tmp_path / "root"
    sibling = tmp_path / "root-sibling"
    tree(tmp_path, {"outside.log": "secret\n", "root/in.log": "in\n", "root/sub/": None,
                    "root-sibling/s.log": "s\n"})
    os.symlink(tmp_path / "outside.log", root / "link.log")
    os.symlink(tmp_path, root / "up")
    path = {
        "dotdot": str(root / ".." / "outside.log"),
        "absolute": str(tmp_path / "outside.log"),
        "symlink": str(root / "link.log"),
        "symlinked_dir": str(root / "up" / "outside.log"),
        "prefix_sibling": str(sibling / "s.log"),  # shares the root's text as a prefix
    }[where]
    fh = am.FileHandler(root)
    for call in (lambda: fh.read_bytes(path), lambda: fh.read_bytes(path, 0, 5, offset=0, limit=2),
                 lambda: fh.read_lines(path), lambda: fh.read_lines(path, 0, 1, log_start=0, log_size=3)):
        with pytest.raises(FileNotFoundError) as info:
            call()
        assert info.value.filename == path
    assert fh.read_bytes(str(root / "sub" / ".." / "in.log")) == "in\n"


def test_huge_windows_read_only_what_the_file_holds(am, tmp_path):
    log = tmp_path / "log"
    log.write_bytes(b"0123456789")
    fh = am.FileHandler(tmp_path)
    assert fh.read_bytes(str(log), 2, 2**62) == "23456789"
    assert fh.read_bytes(str(log), 2, 2**62, offset=3, limit=2**63 - 1) == "56789"
    assert fh.read_bytes(str(log), 2**62, 5, offset=1, limit=2) == ""


def test_other_default_encodings_are_decoded_as_they_stand(am, tmp_path, monkeypatch):
    import locale

    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "latin-1")
    log = tmp_path / "log"
    log.write_bytes("é\nab\n".encode("utf-8"))  # read as Latin-1: four characters, then two
    fh = am.FileHandler(tmp_path)
    assert fh.read_bytes(str(log), 0, -1, offset=1, limit=2) == "©\n"
    assert fh.read_lines(str(log), log_size=2) == ["Ã©\n"]


# -- reads across the first chunk, and what is remembered between reads -------------


@pytest.mark.parametrize("sizes, limit", [
    ([3, 9000, 4], 10),  # a long line crosses the end of the first, window-sized read
    ([4100, 4100, 4100], 4096),  # the limit falls inside the second line
    ([10] * 900, 4096),  # many short lines: reading stops at the limit
    ([5000, 1, 1], 5000),  # a total equal to the limit reads on
])
def test_read_lines_of_long_lines_past_the_first_read(am, tmp_path, sizes, limit):
    lines = [("%d" % i * n)[:n - 1] + "\n" for i, n in enumerate(sizes)]
    log = tmp_path / "log"
    log.write_text("".join(lines), encoding="utf-8")
    expected, total = [], 0
    for line in lines:
        expected.append(line)
        total += len(line)
        if total > limit:
            break
    assert am.FileHandler(tmp_path).read_lines(str(log), log_size=limit) == expected


def test_each_read_follows_the_current_encoding_and_root(am, tmp_path, monkeypatch):
    import locale

    for name in ("a", "b"):
        tree(tmp_path, {name + "/log": name + "é\n"})
    fh = am.FileHandler(tmp_path / "a")
    encodings = iter(["utf-8", "latin-1", "UTF8", "utf-8"])
    monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: next(encodings))
    assert [fh.read_bytes(str(tmp_path / "a" / "log")) for _ in range(4)] == ["aé\n", "aÃ©\n", "aé\n", "aé\n"]
    monkeypatch.undo()
    fh.dir = tmp_path / "b"  # a new root: the old one's files are outside it
    with pytest.raises(FileNotFoundError):
        fh.read_bytes(str(tmp_path / "a" / "log"))
    assert fh.read_lines(str(tmp_path / "b" / "log")) == ["bé\n"]
    # a relative root resolves against the working directory of each read
    fh.dir = type(fh.dir)("sub")
    for name in ("a", "b"):
        tree(tmp_path, {name + "/sub/log": name + "\n"})
        monkeypatch.chdir(tmp_path / name)
        assert fh.read_bytes("sub/log") == name + "\n"
        with pytest.raises(FileNotFoundError):
            fh.read_bytes("log")
    # a root that does not exist yet is not remembered as unresolvable
    fh.dir = tmp_path / "later"
    with pytest.raises(FileNotFoundError):
        fh.read_bytes(str(tmp_path / "later" / "log"))
    tree(tmp_path, {"later/log": "now\n"})
    assert fh.read_bytes(str(tmp_path / "later" / "log")) == "now\n"
