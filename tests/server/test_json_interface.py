"""The viewer's JSON routes over a served archive."""
import datetime
import logging
import pathlib

import pytest

P = "/private/v1/standalone"
LOGGER = "ombix.log.commands.server"


def debug_texts(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def test_results_tree_routes(viewer, archive, fetch):
    meta, scripts, plugins, summary, tasks, name = fetch(
        viewer, P + "/metadata", P + "/results", P + "/plugins", P + "/summary", P + "/tasks", P + "/archive_name")
    for a in (meta, scripts, plugins, summary, tasks, name):
        assert a.status == 200
        assert a.headers["Content-Type"].startswith("application/json")
        assert "Access-Control-Allow-Origin" not in a.headers
    # Dates and date-times of YAML results become ISO 8601 text.
    assert meta.json() == {"suite_name": "nightly", "start_date": "2024-05-06",
                           "archive_location": str(archive.file),
                           "extra": {"when": "2024-05-06T07:08:09"}, "run_time": 12.5}
    assert [s["meta"]["task_id"] for s in scripts.json()] == ["T1", "T2", "T3"]
    assert list(scripts.json()[0]["sections"][1]) == ["id", "section_name", "result", "log_file", "log_start",
                                                      "log_size", "parent_id", "steps"]
    assert plugins.json() == {}
    assert summary.json() == {"pass": 1, "fail": 0, "total_tasks": 3}
    assert tasks.json() == [{"task_id": "T1", "sequence_number": 0}, {"task_id": "T2", "sequence_number": 1},
                            {"task_id": "T3", "sequence_number": 2}]
    assert name.json() == {"archive_name": "My Run 2024.zip"}


def test_answers_show_the_tree_as_it_is_now(viewer, archive, fetch):
    archive.results.meta["suite_name"] = "renamed"
    archive.results.get_section("big")["note"] = "added"
    meta, big = fetch(viewer, P + "/metadata", P + "/sections/big")
    assert meta.json()["suite_name"] == "renamed"
    assert big.json()["note"] == "added"


@pytest.mark.parametrize("rid", ["script-1", "big", "step-1"])
def test_section_route_answers_the_registered_record(viewer, archive, fetch, rid):
    (a,) = fetch(viewer, P + "/sections/" + rid)
    assert a.status == 200
    assert a.json() == archive.results.get_section(rid).data


def test_executions_route(viewer, fetch):
    with_exe, without = fetch(viewer, P + "/sections/step-1/executions", P + "/sections/big/executions")
    assert with_exe.status == 200
    assert with_exe.json() == [{"execute_id": "exe-1", "command": "show version", "lines": 3}]
    assert without.status == 200 and without.json() == []


def test_file_list_is_one_flat_list_of_every_level(viewer, fetch):
    (a,) = fetch(viewer, P + "/filelist")
    assert a.status == 200
    entries = a.json()["results"]
    paths = [e["item_path"] for e in entries]
    assert "logs/deep/er/note.txt" in paths
    assert paths.index("logs") < paths.index("logs/deep") < paths.index("logs/deep/er/note.txt")


@pytest.mark.parametrize("name, answer", [
    ("crlf.txt", {"file_name": "crlf.txt", "file_content": "a\r\nb\r\n", "content_type": "text/plain"}),
    ("report.html", {"file_name": "report.html", "file_content": "<html><body>report</body></html>",
                     "content_type": "text/html"}),
    ("picture.png", {"filename": "picture.png", "file_content": "Could not read file."}),
])
def test_file_content_route(viewer, fetch, name, answer):
    (a,) = fetch(viewer, P + "/filelines/" + name)
    assert a.status == 200
    assert a.json() == answer


@pytest.mark.parametrize("path, detail, first_record", [
    ("/sections/nope", "SECTION_RETRIEVE_FAILED", "Exception encountered when retrieving section: "),
    ("/sections/nope/executions", "EXECUTION_RETRIEVE_FAILED",
     "Exception encountered when retrieving executions of section: "),
    ("/sections/missing/executions", "EXECUTION_RETRIEVE_FAILED",
     "Exception encountered when retrieving executions of section: "),
    ("/filelines/absent.txt", "FILE_READ_FAILED", "Exception encountered when reading file lines:"),
    ("/sections/nope/exe-1/log", "EXECUTION_LOG_READ_FAIL",
     "Exception encountered when get log content of the execution:"),
    ("/sections/step-1/nope/log", "EXECUTION_LOG_READ_FAIL",
     "Exception encountered when get log content of the execution:"),
])
def test_handled_failures_answer_and_log(viewer, fetch, caplog, path, detail, first_record):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (a,) = fetch(viewer, P + path)
    assert a.status == 500
    assert a.json() == {"detail": detail}
    assert "Access-Control-Allow-Origin" not in a.headers
    texts = debug_texts(caplog)
    assert len(texts) == 2
    assert texts[0] == first_record
    assert texts[1].rstrip().splitlines()[-1].split(":")[0].endswith("Error")  # the failure's traceback text


class _HandOver:
    """A module logger whose first record replaces it on the module, so that
    only the failure logging itself still holds it."""

    def __init__(self, module, records):
        self.module, self.records = module, records

    def debug(self, text):
        self.records.append(text)
        if self.module.logger is self:
            self.module.logger = _HandOver(self.module, [])


def test_both_failure_records_go_to_the_logger_read_first(server_module, viewer, fetch, monkeypatch):
    records = []
    monkeypatch.setattr(server_module, "logger", _HandOver(server_module, records))
    (a,) = fetch(viewer, P + "/filelines/absent.txt")
    assert a.json() == {"detail": "FILE_READ_FAILED"}
    assert records[0] == "Exception encountered when reading file lines:"
    assert len(records) == 2 and "FileNotFoundError" in records[1]


def test_file_list_failure(viewer, archive, fetch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    archive.dir = archive.dir / "gone"
    (a,) = fetch(viewer, P + "/filelist")
    assert (a.status, a.json()) == (500, {"detail": "FILE_LIST_RETRIEVE_FAILED"})
    assert debug_texts(caplog)[0] == "Exception encountered when retrieve the file list: "


def test_unguarded_failures_get_the_library_answer_and_the_server_carries_on(server_module, archive, fetch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    viewer = server_module.LogViewerServer(archive)
    circular = {}
    circular["self"] = circular
    archive.results.summary = circular
    archive.results.get_section("big")["bad"] = [circular]
    summary, section, meta = fetch(viewer, P + "/summary", P + "/sections/big", P + "/metadata")
    assert summary.status == 500 and section.status == 500
    assert b"detail" not in summary.body
    assert debug_texts(caplog) == []
    assert meta.status == 200


def test_server_without_archive(server_module, fetch):
    viewer = server_module.LogViewerServer()
    assert not hasattr(viewer, "archive")
    meta, section, files = fetch(viewer, P + "/metadata", P + "/sections/x", P + "/filelist")
    assert meta.status == 500 and b"detail" not in meta.body
    assert section.status == 500 and b"detail" not in section.body
    assert files.json() == {"detail": "FILE_LIST_RETRIEVE_FAILED"}


def test_execution_log_answer(viewer, archive, fetch):
    named = archive.results.get_section("big")
    named.executions = archive.results.get_section("step-1").executions
    nameless = archive.results.get_section("nameless")
    nameless.executions = named.executions
    step, section, neither = fetch(viewer, P + "/sections/step-1/exe-1/log", P + "/sections/big/exe-1/log",
                                   P + "/sections/nameless/exe-1/log")
    lines = ["$ show version\n", "v1.2\r\n", "done"]
    assert step.json() == {"file_content": lines, "section_name": "a step"}
    assert list(step.json()) == ["file_content", "section_name"]
    assert section.json() == {"file_content": lines, "section_name": "big section"}
    assert neither.json() == {"file_content": lines, "section_name": None}


# What the answers' encoder writes beyond plain JSON values: dates and
# date-times as ISO 8601 text, anything else JSON has no form for (a YAML
# !!binary or !!set, a path object) as its text form.
@pytest.mark.parametrize("value, written", [
    (datetime.date(2026, 5, 12), "2026-05-12"),
    (datetime.datetime(2026, 5, 12, 10, 0, 1), "2026-05-12T10:00:01"),
    (datetime.datetime(2026, 5, 12, 10, 0, 1, 5000), "2026-05-12T10:00:01.005000"),
    (pathlib.PurePosixPath("/runs/run.zip"), "/runs/run.zip"),
    ({1, 2}, "{1, 2}"),
    (b"bytes", "b'bytes'"),
])
def test_values_the_answers_encode(viewer, archive, fetch, value, written):
    archive.results.summary = {"when": value, "pass": 1}
    (a,) = fetch(viewer, P + "/summary")
    assert (a.status, a.json()) == (200, {"when": written, "pass": 1})


class Interrupt(BaseException):
    """A failure outside the Exception family (as KeyboardInterrupt is)."""


class _Request:
    def __init__(self, **match_info):
        import yarl
        from multidict import MultiDict

        self.match_info = match_info
        self.query = MultiDict()
        self.rel_url = yarl.URL("/x")
        self.path = "/x"


def _interrupt(*args, **kwargs):
    raise Interrupt()


# Guarded handlers answer failures of the Exception family only; anything
# else (an interrupt, an exit) goes on to the caller, unanswered and unlogged.
@pytest.mark.parametrize("handler, match_info, breaking", [
    ("sections", {"section_uuid": "big"}, "get_section"),
    ("executions", {"section_uuid": "big"}, "get_section"),
    ("logfile_exe", {"section_uuid": "step-1", "execution_uuid": "exe-1"}, "get_section"),
    ("logfile_sec", {"section_uuid": "big"}, "read_logs"),
    ("filelist", {}, "listdir"),
    ("filelines", {"filename": "crlf.txt"}, "read_file"),
])
def test_failures_outside_the_exception_family_are_not_answered(viewer, archive, caplog, handler, match_info,
                                                                  breaking):
    import asyncio

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    if breaking == "get_section":
        archive.results.get_section = _interrupt
    elif breaking == "read_logs":
        archive.results.get_section("big").read_logs = _interrupt
    else:
        setattr(archive, breaking, _interrupt)
    with pytest.raises(Interrupt):
        asyncio.run(getattr(viewer, handler)(_Request(**match_info)))
    assert debug_texts(caplog) == []
