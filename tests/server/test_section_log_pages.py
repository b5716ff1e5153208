"""Section log pages of a real archive: byte windows with previous/next links."""
import asyncio
import hashlib
import json
import logging
import urllib.parse

import pytest
import yarl
from multidict import MultiDict

from .conftest import SAMPLE

P = "/private/v1/standalone"
LOGGER = "ombix.log.commands.server"
BAD = "offset must be greater or equal to 0, limit must be greater than 0"
TRUTH = SAMPLE.with_name("sample-run.truth.json")


def link(rid, offset, limit):
    return "%s/sections/%s/log?offset=%d&limit=%d" % (P, rid, offset, limit)


def window_text(run, section, offset, size):
    """The text of bytes [offset, offset + size) of the section, as read
    from the task log's bytes (page windows here fall on ASCII text)."""
    data = (run.dir / section["log_file"]).read_bytes()
    start = section.log_start + offset
    return data[start:start + size].decode()


@pytest.fixture
def paged(run):
    """One task log's script section shaped into known sizes: `big` spans
    40000 bytes from byte 0, `exact` one page of 16000 bytes from byte 100,
    and `whole` runs to the end of the file (recorded size -1)."""
    log_file = "TaskLog.bgp_sanity"
    sections = [rid for rid, s in run.reader.sections_dict.items() if s["log_file"] == log_file]
    big, exact, whole = (run.section(rid) for rid in sections[:3])
    big.log_start, big.log_size = 0, 40000
    exact.log_start, exact.log_size = 100, 16000
    whole.log_start, whole.log_size = 0, -1
    return {"big": sections[0], "exact": sections[1], "whole": sections[2],
            "file_size": (run.dir / log_file).stat().st_size}


@pytest.mark.parametrize("name, query, previous, next_, window", [
    # first page with the defaults (limit 20480)
    ("big", "", None, (20480, 20480), (0, 20480)),
    ("big", "?offset=16000&limit=16000", (0, 16000), (32000, 16000), (16000, 16000)),
    # the last page of the section has no next link and stops at its end
    ("big", "?offset=32000&limit=16000", (16000, 16000), None, (32000, 8000)),
    # a previous link only when a whole page fits before the offset
    ("big", "?offset=100&limit=16000", None, (16100, 16000), (100, 16000)),
    # past the end: no text, no next, previous a page back
    ("big", "?offset=45000&limit=16000", (29000, 16000), None, None),
    ("big", "?offset=40000&limit=1000", (39000, 1000), None, None),
    # a section of exactly one page has no next (the comparison is strict)
    ("exact", "?offset=0&limit=16000", None, None, (0, 16000)),
    # surrounding blanks and a sign are part of an integer text
    ("big", "?offset=%20%2B10%20&limit=5", (5, 5), (15, 5), (10, 5)),
])
def test_page_and_links(run_viewer, run, paged, fetch, name, query, previous, next_, window):
    rid = paged[name]
    (a,) = fetch(run_viewer, "%s/sections/%s/log%s" % (P, rid, query))
    assert a.status == 200
    page = a.json()
    assert list(page) == ["previous", "next", "file_content"]
    assert page["previous"] == (link(rid, *previous) if previous else None)
    assert page["next"] == (link(rid, *next_) if next_ else None)
    assert page["file_content"] == (window_text(run, run.section(rid), *window) if window else None)
    assert "Access-Control-Allow-Origin" not in a.headers


def test_a_section_to_the_end_of_its_file_learns_the_file_size(run_viewer, run, paged, fetch):
    rid, size = paged["whole"], paged["file_size"]
    last = size // 5000 * 5000
    before, at_last = fetch(run_viewer, link(rid, last - 5000, 5000), link(rid, last, 5000))
    assert before.json()["next"] == link(rid, last, 5000)
    assert at_last.json()["next"] is None
    assert run.section(rid).log_size == size


def _truth_windows():
    with open(TRUTH, encoding="utf-8") as stream:
        return {w.get("section_id") or w["name"]: w for w in json.load(stream)["windows"]}


def test_walking_the_links_covers_every_section_once(run_viewer, run, browse):
    # Every registered section of the sample, walked forward then back with a
    # page length that cuts through multi-byte characters: the pages join to
    # the section's text, each character once.
    truth = _truth_windows()
    limit = 1500

    async def walk(get):
        walks = {}
        for rid in run.reader.sections_dict:
            forward, url = [], link(rid, 0, limit)
            while url:
                answer = await get(url)
                assert answer.status == 200, answer.json()
                page = answer.json()
                forward.append(page["file_content"])
                last, url = url, page["next"]
            backward, url = 0, last
            while url:
                backward += 1
                url = (await get(url)).json()["previous"]
            walks[rid] = forward, backward
        return walks

    walks = browse(run_viewer, walk)
    assert len(walks) == len(truth)
    for rid, (forward, backward) in walks.items():
        record = run.section(rid)
        window = truth[record.get("section_id") or record["name"]]
        text = "".join(forward)
        if "text" in window:
            assert text == window["text"]
        else:
            assert hashlib.sha256(text.encode()).hexdigest() == window["sha256"]
        # (a section to the end of its file pages through the file's size)
        size = window["size"] if window["size"] > 0 else record.log_size
        assert len(forward) == -(-size // limit)
        assert backward == len(forward)


def test_server_page_length(server_module, run, paged, fetch):
    viewer = server_module.LogViewerServer(run.archive, 4096)
    rid = paged["big"]
    (a,) = fetch(viewer, P + "/sections/%s/log" % rid)
    assert a.json()["next"] == link(rid, 4096, 4096)
    assert a.json()["file_content"] == window_text(run, run.section(rid), 0, 4096)


@pytest.mark.parametrize("query", [
    "?offset=-1", "?limit=0", "?limit=-5", "?offset=abc", "?limit=", "?offset=1e3", "?offset=0x10",
    "?offset=-99999999999999999999999", "?limit=%00",
])
def test_bad_page_values(run_viewer, run, paged, fetch, caplog, query):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    section = run.section(paged["big"])
    reads = []
    section.read_logs = lambda *args: reads.append(args)
    (a,) = fetch(run_viewer, "%s/sections/%s/log%s" % (P, paged["big"], query))
    assert (a.status, a.json()) == (500, {"detail": BAD})
    assert reads == []
    assert caplog.records == []


@pytest.mark.parametrize("rid", ["nope", "has%20blank"])
def test_unknown_section_is_reported_before_bad_values(run_viewer, fetch, caplog, rid):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (a,) = fetch(run_viewer, P + "/sections/%s/log?offset=-1" % rid)
    assert (a.status, a.json()) == (500, {"detail": "Section_%s_RETRIEVE_FAIL" % urllib.parse.unquote(rid)})
    assert caplog.records == []


def test_missing_log_file(run_viewer, run, paged, fetch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    rid = paged["big"]
    (run.dir / run.section(rid)["log_file"]).unlink()
    failed, beyond = fetch(run_viewer, P + "/sections/%s/log" % rid, link(rid, 40000, 10))
    assert (failed.status, failed.json()) == (500, {"detail": "SECTION_LOG_READ_FAIL"})
    texts = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert texts[0] == "Exception encountered when get log content of the section:"
    assert "FileNotFoundError" in texts[1]
    # A page at or past a recorded size never looks at the file.
    assert beyond.status == 200
    assert beyond.json() == {"previous": link(rid, 39990, 10), "next": None, "file_content": None}


def _page_request(rid, offset, limit):
    class Request:
        match_info = {"section_uuid": rid}
        query = MultiDict(offset=str(offset), limit=str(limit))
        rel_url = yarl.URL(P + "/sections/%s/log" % rid)

    return Request()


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
def test_page_bytes_are_those_of_json_dumps(run_viewer, run, paged, content):
    rid = paged["big"]
    run.section(rid).read_logs = lambda offset, limit: content
    answer = asyncio.run(run_viewer.logfile_sec(_page_request(rid, 16000, 16000)))
    assert answer.status == 200
    assert answer.content_type == "application/json" and answer.charset == "utf-8"
    expected = {"previous": link(rid, 0, 16000), "next": link(rid, 32000, 16000), "file_content": content}
    assert answer.body == json.dumps(expected).encode()


def test_page_bytes_of_the_sample_are_those_of_json_dumps(run_viewer, run):
    # Real pages (non-ASCII, CRLF-free device output, long lines) of every
    # section, through the server's writer and through json.dumps.
    for rid, section in run.reader.sections_dict.items():
        answer = asyncio.run(run_viewer.logfile_sec(_page_request(rid, 0, 3000)))
        page = json.loads(answer.body)
        assert answer.body == json.dumps(page).encode()
        assert page["file_content"] == section.read_logs(0, 3000)


def test_page_of_a_section_that_answers_other_values(run_viewer, run, paged):
    # A section whose read gives something other than text or None is
    # still answered through the generic encoder.
    rid = paged["big"]
    run.section(rid).read_logs = lambda offset, limit: ["a", 1]
    answer = asyncio.run(run_viewer.logfile_sec(_page_request(rid, 0, 20480)))
    assert json.loads(answer.body) == {"previous": None, "next": link(rid, 20480, 20480), "file_content": ["a", 1]}


def test_links_keep_the_encoded_path_of_the_section(run_viewer, run, paged, browse):
    # An id with a slash and a blank: the links name the same section (the
    # decoded path would lead to the execution log route instead).
    run.reader.sections_dict["a/b c"] = run.section(paged["big"])
    first = P + "/sections/a%2Fb%20c/log?offset=0&limit=1000"

    async def walk(get):
        page = (await get(first)).json()
        second = await get(page["next"])
        return page, second

    page, second = browse(run_viewer, walk)
    assert page["next"] == P + "/sections/a%2Fb%20c/log?offset=1000&limit=1000"
    assert second.status == 200
    assert second.json()["file_content"] == window_text(run, run.section(paged["big"]), 1000, 1000)
    assert second.json()["previous"] == P + "/sections/a%2Fb%20c/log?offset=0&limit=1000"


def test_page_bytes_for_every_position_of_an_escaped_character(run_viewer, run, paged):
    # Each width of text (one-, two- and four-byte characters) is scanned in
    # blocks: put every escaped kind of character at every place of a block.
    rid = paged["big"]
    section = run.section(rid)
    texts = []
    for wide in ("", "\u00e9", "\u2713", "\U0001f680"):
        for special in ('"', "\\", "\n", "\x00", "\x1f", "\x7f", "\x80", "\u0100", "\ud7ff", "\U0010ffff", " ", "~"):
            for at in range(0, 35, 3):
                texts.append(wide + "a" * at + special + "b" * (40 - at) + wide)
    for text in texts:
        section.read_logs = lambda offset, limit, text=text: text
        answer = asyncio.run(run_viewer.logfile_sec(_page_request(rid, 0, 100)))
        expected = {"previous": None, "next": link(rid, 100, 100), "file_content": text}
        assert answer.body == json.dumps(expected).encode(), repr(text)
