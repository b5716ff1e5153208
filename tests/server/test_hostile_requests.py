"""Hostile requests against a real archive: every route answers bad values,
unknown ids and vanished files with its own error answer, never with the
library's bare server error, and reads nothing outside the archive."""
import json
import os

import pytest
import yarl

P = "/private/v1/standalone"
BAD_PAGE = "offset must be greater or equal to 0, limit must be greater than 0"
SECRET = b"top secret outside the archive"

# Path values that name nothing: negative, huge, non-decimal, NUL, bytes
# that are not UTF-8, climbing names, non-ASCII and very long ones.
HOSTILE_NAMES = ["-1", "99999999999999999999999999999", "0x10", "1e3", "%00", "a%00b", "%FF%FE", "%2E%2E",
                 "..%2F..%2Fsecret.txt", "%C3%A9t%C3%A9", "%20", "x" * 4000, "%25" * 1000]


def _expected_for_name(route, name, run):
    """(status, detail) that `route` answers for the hostile path value."""
    decoded = yarl.URL("/" + name, encoded=True).path[1:]  # as the server decodes it
    if route == "sections":
        return 500, "SECTION_RETRIEVE_FAILED"
    if route == "executions":
        return 500, "EXECUTION_RETRIEVE_FAILED"
    if route == "logfile_sec":
        return 500, "Section_%s_RETRIEVE_FAIL" % decoded
    if route in ("logfile_exe", "logfile_exe_of_known_section"):
        return 500, "EXECUTION_LOG_READ_FAIL"
    if route == "filelines":
        return 500, "FILE_READ_FAILED"
    if route == "download_file":
        if any(c.isspace() for c in decoded):
            return 404, None  # the route takes no blanks: no route matches
        inside = "\x00" not in decoded and ".." not in decoded.split("/") and len(decoded.encode()) < 256
        if inside:
            return 500, "FILE_%s_NO_FOUND" % (run.dir.resolve() / decoded)
        return 500, "DOWNLOAD_FILE_FAILED"
    raise AssertionError(route)


ROUTE_PATHS = {
    "sections": P + "/sections/{}",
    "executions": P + "/sections/{}/executions",
    "logfile_sec": P + "/sections/{}/log",
    "logfile_exe": P + "/sections/{}/EXE/log",
    "logfile_exe_of_known_section": P + "/sections/SEC/{}/log",
    "filelines": P + "/filelines/{}",
    "download_file": P + "/download/{}",
}


def _answer_detail(answer):
    assert answer.headers["Content-Type"].startswith("application/json"), answer.text[:200]
    body = answer.json()
    assert list(body) == ["detail"]
    return body["detail"]


@pytest.mark.parametrize("route", sorted(ROUTE_PATHS))
def test_hostile_path_values(run_viewer, run, fetch, route):
    paths = [ROUTE_PATHS[route].replace("SEC", run.with_executions).replace("EXE", run.execution).format(name)
             for name in HOSTILE_NAMES]
    answers = fetch(run_viewer, *paths)
    for name, answer in zip(HOSTILE_NAMES, answers):
        status, detail = _expected_for_name(route, name, run)
        if detail is None:
            assert answer.status == status, name[:40]
        else:
            assert (answer.status, _answer_detail(answer)) == (status, detail), name[:40]
        assert SECRET not in answer.body


@pytest.mark.parametrize("name", HOSTILE_NAMES, ids=[n[:20] for n in HOSTILE_NAMES])
def test_hostile_html_names(run_viewer, fetch, name):
    # Names of files that are not there: the library's not-found answer;
    # names that cannot be files at all: the route's error answer.
    (answer,) = fetch(run_viewer, "/result/archive/%s.html" % name)
    assert SECRET not in answer.body
    if answer.status == 404:
        return
    assert (answer.status, _answer_detail(answer)) == (500, "SERVE_FILE_FAILED")


# (query, answered page or None for the bad-page answer)
PAGE_QUERIES = [
    ("offset=-1", None), ("limit=0", None), ("limit=-5", None),
    ("offset=", None), ("limit=", None), ("offset=abc", None), ("limit=1e3", None), ("offset=0x10", None),
    ("offset=%00", None), ("limit=1%002", None), ("offset=%EF%BC%91&limit=10", (1, 10)),  # a digit the interpreter reads
    ("offset=" + "9" * 5000, None), ("limit=" + "1" * 6000, None),
    # beyond 64 bits: a far offset is past every window, a huge limit is clamped, a huge negative is refused
    ("offset=99999999999999999999999", (1 << 63, 1)), ("limit=99999999999999999999999", (0, 1 << 20)),
    ("offset=-99999999999999999999999", None),
    ("offset=-1&offset=0", None),
    # the first of repeated keys counts
    ("offset=0&offset=-1&limit=100&limit=x", (0, 100)),
    ("limit=100&offset=100&offset=zz", (100, 100)),
    ("offset=%2B100&limit=%20100%20", (100, 100)),
    ("unknown=1&limit=64", (0, 64)),
]


@pytest.mark.parametrize("query, page", PAGE_QUERIES, ids=[q[:40] for q, _ in PAGE_QUERIES])
def test_hostile_page_values(run_viewer, run, fetch, query, page):
    section = run.section(run.plain)
    (answer,) = fetch(run_viewer, "%s/sections/%s/log?%s" % (P, run.plain, query))
    if page is None:
        assert (answer.status, _answer_detail(answer)) == (500, BAD_PAGE)
        return
    assert answer.status == 200
    offset, limit = page
    assert answer.json()["file_content"] == section.read_logs(offset, limit)


def test_hostile_queries_on_other_routes_are_ignored(run_viewer, fetch):
    query = "?offset=-1&limit=%00&x=" + "y" * 3000
    answers = fetch(run_viewer, *[P + r + query for r in ("/results", "/metadata", "/tasks", "/summary",
                                                          "/plugins", "/archive_name", "/filelist")])
    assert [a.status for a in answers] == [200] * 7


def test_one_page_is_bounded(server_module, run_viewer, run, fetch):
    # A limit far beyond any section: the page holds at most the fixed
    # maximum, and its links carry that clamped limit.
    maximum = server_module.MAX_PAGE_LIMIT
    big = 1 << 40
    rid = run.plain
    section = run.section(rid)
    # A section larger than one page: the whole task log from its start.
    section.log_size = maximum * 3
    log = run.dir / section["log_file"]
    with open(log, "ab") as stream:
        stream.write(b"filler line of the task log\n" * (maximum * 3 // 28 + 1))
    first, second = fetch(run_viewer, "%s/sections/%s/log?offset=0&limit=%d" % (P, rid, big),
                          "%s/sections/%s/log?offset=%d&limit=%d" % (P, rid, maximum, big))
    page = first.json()
    assert len(page["file_content"].encode()) <= maximum
    assert page["next"] == "%s/sections/%s/log?offset=%d&limit=%d" % (P, rid, maximum, maximum)
    assert second.json()["previous"] == "%s/sections/%s/log?offset=0&limit=%d" % (P, rid, maximum)
    # A server built with a page length above the maximum is bounded too.
    viewer = server_module.LogViewerServer(run.archive, maximum * 4)
    (default,) = fetch(viewer, "%s/sections/%s/log" % (P, rid))
    assert default.json()["next"].endswith("limit=%d" % maximum)


def test_vanished_files(run_viewer, run, fetch):
    section = run.section(run.with_executions)
    log = run.dir / section["log_file"]
    report = run.dir / "report.html"
    log.unlink()
    report.unlink()
    (run.dir / "docs" / "deep" / "er" / "note.txt").unlink()
    answers = fetch(run_viewer,
                    "%s/sections/%s/log" % (P, run.with_executions),
                    "%s/sections/%s/executions" % (P, run.with_executions),
                    "%s/sections/%s/%s/log" % (P, run.with_executions, run.execution),
                    P + "/filelines/" + section["log_file"],
                    P + "/download/" + section["log_file"],
                    P + "/download/docs/deep/er/note.txt",
                    "/result/archive/report.html")
    # The executions were found before the file went (the list is cached);
    # reading their lines now fails.
    assert answers[1].status == 200
    details = [_answer_detail(a) for a in answers[:1] + answers[2:-1]]
    assert details == ["SECTION_LOG_READ_FAIL", "EXECUTION_LOG_READ_FAIL", "FILE_READ_FAILED",
                           "FILE_%s_NO_FOUND" % log.resolve(),
                           "FILE_%s_NO_FOUND" % (run.dir.resolve() / "docs" / "deep" / "er" / "note.txt")]
    assert answers[-1].status == 404


def test_vanished_archive_and_directory(run_viewer, run, browse, tmp_path):
    os.unlink(run.archive.file)
    moved = tmp_path / "moved"

    async def body(get):
        zip_answer = await get(P + "/download")
        # The whole extraction directory gone: every route still answers.
        os.rename(run.dir, moved)
        try:
            return zip_answer, [await get(path) for path in (
                P + "/filelist", "%s/sections/%s/log" % (P, run.plain), P + "/filelines/crlf.txt", P + "/results")]
        finally:
            os.rename(moved, run.dir)

    zip_answer, answers = browse(run_viewer, body)
    assert _answer_detail(zip_answer) == "FILE_%s_NO_FOUND" % run.archive.file
    assert [_answer_detail(a) for a in answers[:3]] == ["FILE_LIST_RETRIEVE_FAILED", "SECTION_LOG_READ_FAIL",
                                                        "FILE_READ_FAILED"]
    assert answers[3].status == 200 and json.loads(answers[3].body)


def test_results_values_json_has_no_form_for(server_module, tmp_path, browse):
    # Pass-through fields of a results file holding a YAML !!binary, a
    # !!set and a date: every route that answers them shows their text form.
    import re

    from ombix.log.commands.archive import Archive

    from .conftest import make_run_zip

    def edit(text):
        return re.sub(r"^( *)extra:\n", lambda m: "%sextra:\n%s  blob: !!binary aGVsbG8=\n"
                      "%s  labels: !!set {lab: null}\n%s  day: 2026-03-09\n" % ((m.group(1),) * 4),
                      text, flags=re.M)

    with Archive(make_run_zip(tmp_path, edit_results=edit)) as archive:
        viewer = server_module.LogViewerServer(archive)
        with_extra = next(rid for rid, s in archive.results.sections_dict.items() if "extra" in s.data)

        async def body(get):
            return [await get(P + path) for path in ("/metadata", "/results", "/plugins",
                                                      "/sections/" + with_extra)]

        answers = browse(viewer, body)
    assert [a.status for a in answers] == [200] * 4
    expected = {"blob": "b'hello'", "labels": "{'lab'}", "day": "2026-03-09"}
    meta, scripts, _, section = (a.json() for a in answers)
    assert {k: meta["extra"][k] for k in expected} == expected
    assert {k: section["extra"][k] for k in expected} == expected
    assert answers[1].body.count(b'"blob": "b\'hello\'"') > 5
