"""A section's log page written from the task log's UTF-8 bytes answers
byte for byte what the page read as text answers (a replaced read_logs, an
encoding that is not UTF-8), on a real archive through a real server."""
import json
import locale
import os
import pathlib
import random
import subprocess
import sys

import pytest

from ombix.log.commands.parser.base import _read_log_utf8 as read_log_utf8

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


def expected_answer(section, rid, offset, limit, data):
    links = {"previous": None, "next": None}
    if offset - limit >= 0:
        links["previous"] = url(rid, offset - limit, limit)
    if offset + limit < len(data):
        links["next"] = url(rid, offset + limit, limit)
    return json.dumps({**links, "file_content": section.read_logs(offset, limit)}).encode()


def test_pages_from_bytes_are_those_of_the_text_path(run, run_viewer, browse, page_section):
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


@pytest.mark.parametrize("data", [
    b"valid start \xff\xfe invalid bytes",
    b"a surrogate \xed\xa0\x80 in utf-8",
    b"overlong \xc0\xaf slash",
    b"x" * 40 + b"\x80" + b"y" * 40,
    # found after the answer has grown: nothing of the unfinished answer shows
    b"\x01" * 900 + b"\xff" + b"z" * 40,
    # a sequence cut short by the end of the window is kept for the next
    # page, but one cut short inside the text is no UTF-8
    b"w" * 63 + b"\xe6\x8e" + b"v" * 40,
])
def test_invalid_utf8_answers_as_the_text_path(run, run_viewer, browse, page_section, data):
    section, load = page_section
    rid = load(data)

    async def pages(get):
        first = await get(url(rid, 0, 1000))
        second = await get(url(rid, 0, 1000))
        assert isinstance(read_log_utf8(section, 0, 1000), bytes)
        with pytest.raises(UnicodeDecodeError):
            section.read_logs(0, 1000)
        interpreter_path(section)
        patched = await get(url(rid, 0, 1000))
        for answer in (first, second, patched):
            assert (answer.status, answer.json()) == (500, {"detail": "SECTION_LOG_READ_FAIL"})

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
        assert answer.body == expected_answer(section, rid, 0, 20, data)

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


def test_random_pages_are_those_of_the_text_path(run, run_viewer, browse, page_section):
    """Seeded mixes, read whole and in random windows: every answer is
    json.dumps of the text that read_logs reads, or the read failure when
    that text is no UTF-8.  An escape late in a page that has nearly filled
    its answer's room is what this finds that the table above does not."""
    section, load = page_section
    rng = random.Random(1234)

    async def pages(get):
        seen = {200: 0, 500: 0}
        for _ in range(500):
            data = random_log(rng)
            rid = load(data)
            await get(url(rid, 0, 10))  # the log is opened and kept
            windows = [(0, len(data) + 10)] + [(rng.randrange(len(data) + 5), rng.randrange(1, len(data) + 40))
                                               for _ in range(2)]
            for offset, limit in windows:
                answer = await get(url(rid, offset, limit))
                try:
                    expected = expected_answer(section, rid, offset, limit, data)
                except UnicodeDecodeError:
                    assert (answer.status, answer.json()) == (500, {"detail": "SECTION_LOG_READ_FAIL"}), data
                    seen[500] += 1
                    continue
                assert (answer.status, answer.body) == (200, expected), (data, offset, limit)
                seen[200] += 1
        assert seen[200] > 500 and seen[500] > 100, seen

    browse(run_viewer, pages)


def test_baseline_vectors_give_the_same_answers():
    """The random tables again in a child interpreter whose modules keep to
    the baseline vector code (a processor without 32-byte vectors)."""
    here = pathlib.Path(__file__)
    tests = [here.name + "::test_random_pages_are_those_of_the_text_path",
             "test_json_encoder.py::test_random_texts_are_written_as_json_dumps_writes_them"]
    done = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-n", "0", *tests],
                          cwd=here.parent, env=dict(os.environ, OMBIX_DISABLE_WIDE_VECTORS="1"),
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    assert "2 passed" in done.stdout, done.stdout[-2000:]
