"""Section log pages: byte windows with previous/next links."""
import json
import logging
import urllib.parse

import pytest

P = "/private/v1/standalone"
LOGGER = "ombix.log.commands.server"
BIG, EXACT, LOG_SIZE = 50000, 20480, 70000
BAD = "offset must be greater or equal to 0, limit must be greater than 0"


def link(rid, offset, limit):
    return "%s/sections/%s/log?offset=%d&limit=%d" % (P, rid, offset, limit)


def text_of(archive, start, size):
    return (archive.dir / "logs" / "task1.log").read_bytes()[start:start + size].decode()


@pytest.mark.parametrize("rid, query, previous, next_, window", [
    # first page with the defaults
    ("big", "", None, (20480, 20480), (0, 20480)),
    ("big", "?offset=20480&limit=20480", (0, 20480), (40960, 20480), (20480, 20480)),
    # the last page of the section has no next link and stops at its end
    ("big", "?offset=40960&limit=20480", (20480, 20480), None, (40960, 9040)),
    # a previous link only when a whole page fits before the offset
    ("big", "?offset=100&limit=20480", None, (20580, 20480), (100, 20480)),
    # past the end: no text, no next, previous a page back
    ("big", "?offset=60000&limit=20480", (60000 - 20480, 20480), None, None),
    ("big", "?offset=50000&limit=1000", (49000, 1000), None, None),
    # a section of exactly one page has no next (the comparison is strict)
    ("exact", "?offset=0&limit=20480", None, None, (100, 20480)),
    # a section that runs to the end of its file learns the file's size
    ("script-1", "?offset=60000&limit=5000", (55000, 5000), (65000, 5000), (60000, 5000)),
    ("script-1", "?offset=65000&limit=5000", (60000, 5000), None, (65000, 5000)),
    # surrounding blanks and a sign are part of an integer text
    ("big", "?offset=%20%2B10%20&limit=5", (5, 5), (15, 5), (10, 5)),
])
def test_page_and_links(viewer, archive, fetch, rid, query, previous, next_, window):
    (a,) = fetch(viewer, "%s/sections/%s/log%s" % (P, rid, query))
    assert a.status == 200
    page = a.json()
    assert list(page) == ["previous", "next", "file_content"]
    assert page["previous"] == (link(rid, *previous) if previous else None)
    assert page["next"] == (link(rid, *next_) if next_ else None)
    assert page["file_content"] == (text_of(archive, *window) if window else None)
    assert "Access-Control-Allow-Origin" not in a.headers


@pytest.mark.parametrize("rid, size", [("big", BIG), ("script-1", LOG_SIZE), ("exact", EXACT)])
def test_walking_the_links_covers_the_section_once(viewer, archive, browse, rid, size):
    start = archive.results.get_section(rid).log_start
    limit = 7000

    async def walk(get):
        forward, pages = [], link(rid, 0, limit)
        while pages:
            page = (await get(pages)).json()
            forward.append(page["file_content"])
            last, pages = pages, page["next"]
        backward, pages = 0, last
        while pages:
            backward += 1
            pages = (await get(pages)).json()["previous"]
        return forward, backward

    forward, backward = browse(viewer, walk)
    assert "".join(forward) == text_of(archive, start, size)
    assert len(forward) == -(-size // limit)
    assert backward == len(forward)


def test_server_page_length(server_module, archive, fetch):
    viewer = server_module.LogViewerServer(archive, 4096)
    (a,) = fetch(viewer, P + "/sections/big/log")
    assert a.json()["next"] == link("big", 4096, 4096)
    assert len(a.json()["file_content"]) == 4096
    assert archive.results.get_section("big").reads == [(0, 4096)]


@pytest.mark.parametrize("query", [
    "?offset=-1", "?limit=0", "?limit=-5", "?offset=abc", "?limit=", "?offset=1e3", "?offset=0x10",
    "?offset=99999999999999999999999", "?limit=%00",
])
def test_bad_page_values(viewer, archive, fetch, caplog, query):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (a,) = fetch(viewer, P + "/sections/big/log" + query)
    assert (a.status, a.json()) == (500, {"detail": BAD})
    assert archive.results.get_section("big").reads == []
    assert caplog.records == []


@pytest.mark.parametrize("rid", ["nope", "has%20blank"])
def test_unknown_section_is_reported_before_bad_values(viewer, fetch, caplog, rid):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (a,) = fetch(viewer, P + "/sections/%s/log?offset=-1" % rid)
    assert (a.status, a.json()) == (500, {"detail": "Section_%s_RETRIEVE_FAIL" % urllib.parse.unquote(rid)})
    assert caplog.records == []


def test_missing_log_file(viewer, fetch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    failed, beyond = fetch(viewer, P + "/sections/missing/log", P + "/sections/missing/log?offset=100&limit=10")
    assert (failed.status, failed.json()) == (500, {"detail": "SECTION_LOG_READ_FAIL"})
    texts = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert texts[0] == "Exception encountered when get log content of the section:"
    assert "FileNotFoundError" in texts[1]
    # A page at or past a recorded size never looks at the file.
    assert beyond.status == 200
    assert beyond.json() == {"previous": link("missing", 90, 10), "next": None, "file_content": None}


# The page is written without the generic encoder; its bytes must still be
# exactly what json.dumps writes, for every character class it escapes.
@pytest.mark.parametrize("content", [
    "plain ascii text\n" * 50,
    'quote " backslash \\ slash / tab \t cr \r ff \f bs \b nul \x00 unit \x1f del \x7f tilde ~',
    "latin \u00e9\u00e8 \u00ff and the first non-ascii \x80",
    "bmp \u2713 \u63a5\u53e3 \uffff",
    "astral \U0001f680\U0001f680 \U00010000 \U0010ffff",
    "lone surrogate \ud800 end",
    "".join(map(chr, range(0, 300))) * 3,
    "",
    None,
])
def test_page_bytes_are_those_of_json_dumps(viewer, archive, fetch, content):
    section = archive.results.get_section("big")
    section.read_logs = lambda offset, limit: content
    (a,) = fetch(viewer, P + "/sections/big/log?offset=20480&limit=20480")
    assert a.status == 200
    assert a.headers["Content-Type"] == "application/json; charset=utf-8"
    expected = {"previous": link("big", 0, 20480), "next": link("big", 40960, 20480), "file_content": content}
    assert a.body == json.dumps(expected).encode()


def test_page_of_a_section_that_answers_other_values(viewer, archive, fetch):
    # A section whose read gives something other than text or None is
    # still answered through the generic encoder.
    section = archive.results.get_section("big")
    section.read_logs = lambda offset, limit: ["a", 1]
    (a,) = fetch(viewer, P + "/sections/big/log")
    assert a.status == 200
    assert a.json() == {"previous": None, "next": link("big", 20480, 20480), "file_content": ["a", 1]}


def test_links_keep_the_encoded_path_of_the_section(viewer, archive, browse):
    # An id with a slash and a blank: the links name the same section (the
    # decoded path would lead to the execution log route instead).
    archive.results.register({"id": "a/b c", "section_name": "odd id", "log_file": "logs/task1.log",
                              "log_start": 0, "log_size": 3000})
    first = P + "/sections/a%2Fb%20c/log?offset=0&limit=1000"

    async def walk(get):
        page = (await get(first)).json()
        second = await get(page["next"])
        return page, second

    page, second = browse(viewer, walk)
    assert page["next"] == P + "/sections/a%2Fb%20c/log?offset=1000&limit=1000"
    assert second.status == 200
    assert second.json()["file_content"] == text_of(archive, 1000, 1000)
    assert second.json()["previous"] == P + "/sections/a%2Fb%20c/log?offset=0&limit=1000"


def test_page_bytes_for_every_position_of_an_escaped_character(viewer, archive):
    # Each width of text (one-, two- and four-byte characters) is scanned in
    # blocks: put every escaped kind of character at every place of a block.
    import asyncio

    import yarl
    from multidict import MultiDict

    class Request:
        match_info = {"section_uuid": "big"}
        query = MultiDict(offset="0", limit="100")
        rel_url = yarl.URL(P + "/sections/big/log")

    section = archive.results.get_section("big")
    texts = []
    for wide in ("", "\u00e9", "\u2713", "\U0001f680"):
        for special in ('"', "\\", "\n", "\x00", "\x1f", "\x7f", "\x80", "\u0100", "\ud7ff", "\U0010ffff", " ", "~"):
            for at in range(0, 35, 3):
                texts.append(wide + "a" * at + special + "b" * (40 - at) + wide)
    for text in texts:
        section.read_logs = lambda offset, limit, text=text: text
        answer = asyncio.run(viewer.logfile_sec(Request()))
        expected = {"previous": None, "next": link("big", 100, 100), "file_content": text}
        assert answer.body == json.dumps(expected).encode(), repr(text)
