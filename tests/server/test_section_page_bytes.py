"""A section's log page written from the task log's UTF-8 bytes answers
byte for byte what the page read as text answers (a replaced read_logs, an
encoding that is not UTF-8), on a real archive through a real server; bytes
that are no UTF-8 show as U+FFFD exactly as the interpreter's decoder
replaces them, while the Python API still raises its decoding error."""
import json
import locale
import os
import pathlib
import random
import subprocess
import sys

import pytest

from ombix.log.commands.parser.base import _read_log_utf8 as read_log_utf8

from .conftest import replaced_page

P = "/private/v1/standalone"

# name: (task log bytes, offset, limit)
PAGES = {
    "ascii": (b"plain device output line\n" * 40, 100, 300),
    "non-ascii": ("caf\u00e9 \u2713 \u63a5\u53e3 \U0001f680 rocket \U0010ffff end \u00ff\n".encode() * 30, 0, 500),
    "controls": (b'nul \x00 bell \x07 esc \x1b tab \t ff \x0c bs \x08 del \x7f unit \x1f' * 20, 10, 600),
    "quotes": (b'say "hi" \\ back\\slash \\"both\\" / slash ' * 20, 0, 400),
    "separators": ("line\u2028para\u2029nbsp\u00a0bom\ufeff".encode() * 30, 7, 333),
    "crlf": (b"router# show version\r\nVersion 1.0\r\n\r\n" * 30, 5, 200),
    # 'a' then two-byte characters: the page edge falls inside one, which
    # belongs to the page it starts on
    "cut by the edge": (("a" + "\u00e9" * 200).encode(), 0, 100),
    "cut at the start": (("a" + "\u00e9" * 200).encode(), 100, 50),
    "cut astral": (("ab" + "\U0001f680" * 100).encode(), 3, 41),
    # a page inside one character: empty text
    "empty": ("\U0001f680".encode() * 4, 1, 2),
    "beyond the end": (b"short log\n", 50, 100),
    "long run": (b"x" * 70000 + "\u00e9".encode() + b'"' * 5000, 60000, 20480),
    # every byte escaped (most as six bytes): the answer outgrows the room
    # first made for it several times
    "all escaped": (bytes(range(1, 32)) * 1000, 3, 20480),
    # an escape at each place of the wide and the narrow steps, and in the
    # last bytes, which are taken one at a time
    "escape at every place": (b"".join(b"a" * k + b"\n" + b"b" * (40 - k) for k in range(41)) * 3, 0, 1700),
    "astral in every place": ("".join("a" * k + "\U0001f680" for k in range(40)).encode() * 2, 0, 3000),
}


@pytest.fixture
def page_section(run):
    """A section of the real archive whose window is a task log written by
    the test: `load(data)` writes it and answers the section's id."""
    rid = run.plain
    section = run.section(rid)
    path = run.dir / "PageBytes.log"

    def load(data):
        path.write_bytes(data)
        section.logfile = str(path)
        section.log_start, section.log_size = 0, len(data)
        return rid

    return section, load


def interpreter_path(section):
    """Make `section` answer its pages through a read_logs of its own (the
    stock one underneath): the page then goes through the text path."""
    stock = type(section).read_logs
    section.read_logs = lambda offset=0, limit=0: stock(section, offset, limit)


def url(rid, offset, limit):
    return "%s/sections/%s/log?offset=%d&limit=%d" % (P, rid, offset, limit)


def expected_answer(section, rid, offset, limit, data, text=None):
    """The answer for the page of `data` (the whole window) at `offset`:
    its text as read_logs reads it (`text`), or else as the interpreter's
    decoder gives it, each ill-formed sequence one U+FFFD."""
    links = {"previous": None, "next": None}
    if offset - limit >= 0:
        links["previous"] = url(rid, offset - limit, limit)
    if offset + limit < len(data):
        links["next"] = url(rid, offset + limit, limit)
    if text is None and offset < len(data):
        text = replaced_page(data, offset, min(offset + limit, len(data)))
    return json.dumps({**links, "file_content": text}).encode()


def test_pages_from_bytes_are_those_of_the_text_path(run, run_viewer, browse, page_section, replacing):
    section, load = page_section

    async def pages(get):
        for name, (data, offset, limit) in PAGES.items():
            rid = load(data)
            # The first read opens and keeps the log; the second is then
            # read as bytes (checked here, so the table does test that path).
            first = await get(url(rid, offset, limit))
            second = await get(url(rid, offset, limit))
            assert isinstance(read_log_utf8(section, offset, limit), (bytes, type(None))), name
            assert first.status == second.status == 200, name
            assert first.body == second.body, name
            assert second.body == expected_answer(section, rid, offset, limit, data), name
            with replacing():
                text = section.read_logs(offset, limit)
            assert second.body == expected_answer(section, rid, offset, limit, data, text), name
            assert second.headers["Content-Type"] == "application/json; charset=utf-8"

            interpreter_path(section)
            try:
                patched = await get(url(rid, offset, limit))
            finally:
                del section.read_logs
            assert patched.body == second.body, name

    browse(run_viewer, pages)


def test_beyond_the_end_is_null(run, run_viewer, browse, page_section):
    section, load = page_section
    rid = load(b"short log\n")

    async def pages(get):
        await get(url(rid, 0, 5))
        assert read_log_utf8(section, 150, 100) is None
        answer = await get(url(rid, 150, 100))
        assert answer.json() == {"previous": url(rid, 50, 100), "next": None, "file_content": None}

    browse(run_viewer, pages)


# name: (task log bytes, offset, limit); the whole log is the window
NOT_UTF8_PAGES = {
    "latin-1 byte": (b"Router banner: Caf\xe9 Ltd\n" * 3, 0, 1000),
    "bytes never in utf-8": (b"valid start \xff\xfe invalid bytes", 0, 1000),
    "surrogate": (b"a surrogate \xed\xa0\x80 in utf-8", 0, 1000),
    "overlong": (b"overlong \xc0\xaf slash \xe0\x80\x80 \xf0\x80\x80\x80", 0, 1000),
    "past U+10FFFF": (b"big \xf4\x90\x80\x80 \xf5\x80 end", 0, 1000),
    "stray continuation": (b"x" * 40 + b"\x80" + b"y" * 40, 0, 1000),
    # found after the answer has grown: nothing of the unfinished answer shows
    "after many escapes": (b"\x01" * 900 + b"\xff" + b"z" * 40, 0, 2000),
    # cut short inside the text: one U+FFFD for the two bytes
    "cut short": (b"w" * 63 + b"\xe6\x8e" + b"v" * 40, 0, 1000),
    "cut short by the end of the log": (b"tail \xf0\x9f\x9a", 0, 1000),
    # the page edge inside a sequence that is no UTF-8, or just after one
    "edge after a stray byte": (b"a\x80\x80b" * 10, 2, 2),
    "edge inside a cut sequence": (b"ab\xe6\x8ecd" * 10, 3, 6),
    "edge inside a cut 4-byte sequence": (b"a\xf0\x9f\x9ab" * 10, 2, 5),
    "edge before a stray after a character": ("\u00e9".encode() + b"\x80z" * 10, 2, 3),
    "edge inside a character after invalid bytes": (b"\xff" + "\u63a5".encode() * 9, 2, 4),
}


@pytest.mark.parametrize("name", NOT_UTF8_PAGES)
def test_bytes_that_are_no_utf8_show_as_replacement(run, run_viewer, browse, page_section, replacing, name):
    section, load = page_section
    data, offset, limit = NOT_UTF8_PAGES[name]
    rid = load(data)

    async def pages(get):
        first = await get(url(rid, offset, limit))
        second = await get(url(rid, offset, limit))  # the log kept open: read as bytes
        assert isinstance(read_log_utf8(section, offset, limit), bytes)
        expected = expected_answer(section, rid, offset, limit, data)
        assert "\ufffd" in json.loads(expected)["file_content"] or offset, name
        with replacing():
            text = section.read_logs(offset, limit)
        interpreter_path(section)
        try:
            patched = await get(url(rid, offset, limit))
        finally:
            del section.read_logs
        for answer in (first, second, patched):
            assert (answer.status, answer.body) == (200, expected), name
        assert expected == expected_answer(section, rid, offset, limit, data, text)

    browse(run_viewer, pages)
    # The Python API keeps its decoding error where the text does not decode.
    page = replaced_page(data, offset, offset + limit)
    if "\ufffd" in page:
        with pytest.raises(UnicodeDecodeError):
            section.read_logs(offset, limit)


def test_pages_of_a_log_that_is_no_utf8_tile_its_text(run, run_viewer, browse, page_section):
    """Every page size over logs mixing characters and ill-formed sequences:
    the pages put together are the whole log as the interpreter's decoder
    replaces it, and each page's size and links still count bytes."""
    section, load = page_section
    data = b"".join([b"ab", "\u00e9".encode(), b"\x80", "\u63a5".encode(), b"\xe6\x8e", b"c",
                     "\U0001f680".encode(), b"\xf0\x9f\x9a", b"\xff", b"\xed\xa0\x80", b"d\n"]) * 3
    rid = load(data)

    async def pages(get):
        for limit in range(1, 12):
            texts, offset = [], 0
            while True:
                answer = (await get(url(rid, offset, limit))).json()
                if answer["file_content"] is None:
                    break
                texts.append(answer["file_content"])
                assert answer["next"] == (url(rid, offset + limit, limit) if offset + limit < len(data) else None)
                offset += limit
            assert offset == len(data) + limit - 1 - (len(data) - 1) % limit
            assert "".join(texts) == data.decode("utf-8", "replace"), limit

    browse(run_viewer, pages)


def test_other_text_encoding_takes_the_text_path(run, run_viewer, browse, page_section, monkeypatch):
    section, load = page_section
    data = "caf\u00e9 \U0001f680\n".encode() * 10
    rid = load(data)

    async def pages(get):
        await get(url(rid, 0, 20))
        monkeypatch.setattr(locale, "getpreferredencoding", lambda do_setlocale=True: "latin-1")
        assert read_log_utf8(section, 0, 20) is NotImplemented
        answer = await get(url(rid, 0, 20))
        assert answer.json()["file_content"] == data[:20].decode("latin-1")
        assert answer.body == expected_answer(section, rid, 0, 20, data, section.read_logs(0, 20))

    browse(run_viewer, pages)


def test_replaced_readers_are_asked(run, run_viewer, browse, page_section, monkeypatch, server_module):
    section, load = page_section
    rid = load(b"the log's own text\n" * 10)

    async def pages(get):
        await get(url(rid, 0, 20))
        # A replaced read_bytes of the archive: the section's bytes are not its.
        monkeypatch.setattr(type(run.archive), "read_bytes", lambda self, *a, **k: "from the replaced reader")
        assert read_log_utf8(section, 0, 20) is NotImplemented
        assert (await get(url(rid, 0, 20))).json()["file_content"] == "from the replaced reader"
        monkeypatch.undo()
        # A replaced read_logs of the class.
        monkeypatch.setattr(type(section), "read_logs", lambda self, offset=0, limit=0: "replaced \u2713")
        assert read_log_utf8(section, 0, 20) is NotImplemented
        assert (await get(url(rid, 0, 20))).json()["file_content"] == "replaced \u2713"
        monkeypatch.undo()
        # A replaced _json_dumps writes every answer.
        monkeypatch.setattr(server_module, "_json_dumps", lambda obj: json.dumps(obj, ensure_ascii=False))
        answer = await get(url(rid, 0, 20))
        expected = {"previous": None, "next": url(rid, 20, 20), "file_content": section.read_logs(0, 20)}
        assert answer.body == json.dumps(expected, ensure_ascii=False).encode()

    browse(run_viewer, pages)


# The random table: plain runs around the vector widths, every kind of
# escape, characters of each UTF-8 length, and sequences the strict decoder
# refuses.
PIECES = [b"a", b"bc", b"plain text ", b"x" * 31, b"y" * 33, b"\n", b"\t", b"\x00", b"\x1f", b"\x7f",
          b'"', b"\\", "\u00e9".encode(), "\u2028".encode(), "\u63a5".encode(), "\U0001f680".encode(),
          "\U0010ffff".encode(), "\ufeff".encode(), "\u0080".encode(), "\u07ff".encode(), "\uffff".encode()]
NOT_UTF8 = [b"\xff", b"\x80", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe6\x8e", b"\xc2",
            b"\xf0\x9f\x9a", b"\xf5\x80\x80\x80", b"\xe0\x80\x80", b"\xf0\x80\x80\x80"]


def random_log(rng):
    parts = [rng.choice(PIECES) * rng.choice([1, 1, 1, 2, 5, 40]) for _ in range(rng.randrange(300))]
    if rng.random() < 0.25:
        parts.insert(rng.randrange(len(parts) + 1), rng.choice(NOT_UTF8))
    if rng.random() < 0.2:
        parts.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 200))))
    return b"".join(parts) + b"END"


def test_random_pages_are_those_of_the_text_path(run, run_viewer, browse, page_section, replacing):
    """Seeded mixes, read whole and in random windows: every answer is
    json.dumps of the text that read_logs reads while it replaces what does
    not decode, and of the interpreter's own replacement.  An escape late in a page that has nearly filled
    its answer's room is what this finds that the table above does not."""
    section, load = page_section
    rng = random.Random(1234)

    async def pages(get):
        seen = {"valid": 0, "replaced": 0}
        for _ in range(500):
            data = random_log(rng)
            rid = load(data)
            await get(url(rid, 0, 10))  # the log is opened and kept
            windows = [(0, len(data) + 10)] + [(rng.randrange(len(data) + 5), rng.randrange(1, len(data) + 40))
                                               for _ in range(2)]
            for offset, limit in windows:
                answer = await get(url(rid, offset, limit))
                expected = expected_answer(section, rid, offset, limit, data)
                with replacing():
                    text = section.read_logs(offset, limit)
                assert expected == expected_answer(section, rid, offset, limit, data, text), (data, offset, limit)
                assert (answer.status, answer.body) == (200, expected), (data, offset, limit)
                seen["replaced" if "\\ufffd" in answer.text else "valid"] += 1
        assert seen["valid"] > 500 and seen["replaced"] > 100, seen

    browse(run_viewer, pages)


def test_baseline_vectors_give_the_same_answers(tmp_path):
    """The random tables again in a child interpreter whose modules keep to
    the baseline vector code (a processor without 32-byte vectors)."""
    here = pathlib.Path(__file__)
    tests = [here.name + "::test_random_pages_are_those_of_the_text_path",
             "test_json_encoder.py::test_random_texts_are_written_as_json_dumps_writes_them"]
    # The child's temporary directories are kept within this test's own.
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "0",
                           "--basetemp", str(tmp_path / "basetemp"), *tests],
                          cwd=here.parent, env=dict(os.environ, OMBIX_DISABLE_WIDE_VECTORS="1"),
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "2 passed" in done.stdout, done.stdout[-2000:]
