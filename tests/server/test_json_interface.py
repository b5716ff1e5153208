"""The viewer's JSON routes over a real archive."""
import asyncio
import datetime
import json
import logging
import pathlib

import pytest
import yarl
from multidict import MultiDict

P = "/private/v1/standalone"
LOGGER = "ombix.log.commands.server"


def debug_texts(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def plain(value):
    """The value as JSON gives it back (dates and times as ISO text)."""
    return json.loads(json.dumps(value, default=lambda v: v.isoformat()))


def test_results_tree_routes(run_viewer, run, fetch):
    meta, scripts, plugins, summary, tasks, name = fetch(
        run_viewer, P + "/metadata", P + "/results", P + "/plugins", P + "/summary", P + "/tasks",
        P + "/archive_name")
    for a in (meta, scripts, plugins, summary, tasks, name):
        assert a.status == 200
        assert a.headers["Content-Type"] == "application/json; charset=utf-8"
        assert "Access-Control-Allow-Origin" not in a.headers
    reader = run.reader
    assert meta.json() == plain(reader.meta)
    assert scripts.json() == plain(reader.scripts)
    # Keys keep the order the reader set them in.
    assert list(scripts.json()[0]["sections"][0]) == list(reader.scripts[0]["sections"][0])
    assert plugins.json() == plain(reader.plugins) and list(plugins.json()) == ["pre", "post"]
    assert summary.json() == plain(reader.summary)
    assert tasks.json() == [{"task_id": "Task-%d" % i, "sequence_number": i - 1} for i in (1, 2, 3)]
    assert name.json() == {"archive_name": "My Run 2024.zip"}


def test_answers_show_the_tree_as_it_is_now(run_viewer, run, fetch):
    run.reader.meta["suite_name"] = "renamed"
    run.section(run.plain)["note"] = "added"
    meta, section = fetch(run_viewer, P + "/metadata", P + "/sections/" + run.plain)
    assert meta.json()["suite_name"] == "renamed"
    assert section.json()["note"] == "added"


def test_section_route_answers_every_kind_of_registered_record(run_viewer, run, fetch):
    # Sections, steps, plugin sections and processors are all registered.
    by_kind = {}
    for rid, section in run.reader.sections_dict.items():
        kind = "step" if "step_name" in section.data else section.data.get("section_type")
        by_kind.setdefault(kind, rid)
    assert {"step", "pluginsection", "preprocessor", "testcase"} <= set(by_kind)
    answers = fetch(run_viewer, *[P + "/sections/" + rid for rid in by_kind.values()])
    for rid, answer in zip(by_kind.values(), answers):
        assert answer.status == 200
        assert answer.json() == plain(run.section(rid).data)


def test_executions_route(run_viewer, run, fetch):
    listed, none = fetch(run_viewer, P + "/sections/%s/executions" % run.with_executions,
                         P + "/sections/%s/executions" % run.plain)
    assert listed.status == 200
    assert listed.json() == plain(run.section(run.with_executions).all_executions())
    assert len(listed.json()) > 1
    assert (none.status, none.json()) == (200, [])


def test_file_list_is_one_flat_list_of_every_level(run_viewer, run, fetch):
    (a,) = fetch(run_viewer, P + "/filelist")
    assert a.status == 200
    entries = a.json()["results"]
    assert entries == plain(list(run.archive.listdir()))
    paths = [e["item_path"] for e in entries]
    assert paths.index("docs") < paths.index("docs/deep") < paths.index("docs/deep/er/note.txt")
    assert "results.yaml" in paths and "TaskLog.bgp_sanity" in paths


@pytest.mark.parametrize("name", ["crlf.txt", "report.html", "picture.png", "results.yaml", "docs%2Freport.pdf"])
def test_file_content_route(run_viewer, run, fetch, name):
    (a,) = fetch(run_viewer, P + "/filelines/" + name)
    assert a.status == 200
    assert a.json() == plain(run.archive.read_file(name.replace("%2F", "/")))


@pytest.mark.parametrize("path, detail, first_record", [
    ("/sections/nope", "SECTION_RETRIEVE_FAILED", "Exception encountered when retrieving section: "),
    ("/sections/nope/executions", "EXECUTION_RETRIEVE_FAILED",
     "Exception encountered when retrieving executions of section: "),
    ("/filelines/absent.txt", "FILE_READ_FAILED", "Exception encountered when reading file lines:"),
    ("/sections/nope/EXE/log", "EXECUTION_LOG_READ_FAIL",
     "Exception encountered when get log content of the execution:"),
    ("/sections/SEC/nope/log", "EXECUTION_LOG_READ_FAIL",
     "Exception encountered when get log content of the execution:"),
])
def test_handled_failures_answer_and_log(run_viewer, run, fetch, caplog, path, detail, first_record):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    path = path.replace("SEC", run.with_executions).replace("EXE", run.execution)
    (a,) = fetch(run_viewer, P + path)
    assert (a.status, a.json()) == (500, {"detail": detail})
    assert "Access-Control-Allow-Origin" not in a.headers
    texts = debug_texts(caplog)
    assert len(texts) == 2
    assert texts[0] == first_record
    assert texts[1].rstrip().splitlines()[-1].split(":")[0].endswith("Error")  # the failure's traceback text


def test_executions_of_a_section_whose_log_is_gone(server_module, tmp_path, fetch, caplog):
    # A fresh archive, so that no section's executions were looked for yet.
    from ombix.log.commands.archive import Archive

    from .conftest import make_run_zip

    caplog.set_level(logging.DEBUG, logger=LOGGER)
    with Archive(make_run_zip(tmp_path)) as archive:
        rid, section = next(iter(archive.results.sections_dict.items()))
        (pathlib.Path(archive.dir) / section["log_file"]).unlink()
        (a,) = fetch(server_module.LogViewerServer(archive), P + "/sections/%s/executions" % rid)
    assert (a.status, a.json()) == (500, {"detail": "EXECUTION_RETRIEVE_FAILED"})
    assert "FileNotFoundError" in debug_texts(caplog)[1]


class _HandOver:
    """A module logger whose first record replaces it on the module, so that
    only the failure logging itself still holds it."""

    def __init__(self, module, records):
        self.module, self.records = module, records

    def debug(self, text):
        self.records.append(text)
        if self.module.logger is self:
            self.module.logger = _HandOver(self.module, [])


def test_both_failure_records_go_to_the_logger_read_first(server_module, run_viewer, fetch, monkeypatch):
    records = []
    monkeypatch.setattr(server_module, "logger", _HandOver(server_module, records))
    (a,) = fetch(run_viewer, P + "/filelines/absent.txt")
    assert a.json() == {"detail": "FILE_READ_FAILED"}
    assert records[0] == "Exception encountered when reading file lines:"
    assert len(records) == 2 and "FileNotFoundError" in records[1]


def test_unguarded_failures_get_the_library_answer_and_the_server_carries_on(run_viewer, run, fetch, caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    circular = {}
    circular["self"] = circular
    run.reader.summary = circular
    run.section(run.plain)["bad"] = [circular]
    summary, section, meta = fetch(run_viewer, P + "/summary", P + "/sections/" + run.plain, P + "/metadata")
    assert summary.status == 500 and section.status == 500
    assert b"detail" not in summary.body and b"detail" not in section.body
    assert debug_texts(caplog) == []
    assert meta.status == 200


def test_server_without_archive(server_module, fetch):
    viewer = server_module.LogViewerServer()
    assert not hasattr(viewer, "archive")
    meta, section, files = fetch(viewer, P + "/metadata", P + "/sections/x", P + "/filelist")
    assert meta.status == 500 and b"detail" not in meta.body
    assert section.status == 500 and b"detail" not in section.body
    assert files.json() == {"detail": "FILE_LIST_RETRIEVE_FAILED"}


def test_execution_log_answer(run_viewer, run, fetch):
    section = run.section(run.with_executions)
    execution = section.get_execution(run.execution)
    (a,) = fetch(run_viewer, "%s/sections/%s/%s/log" % (P, run.with_executions, run.execution))
    assert a.status == 200
    assert list(a.json()) == ["file_content", "section_name"]
    assert a.json()["file_content"] == execution.read_logs()
    assert all(line.endswith("\n") for line in a.json()["file_content"][:-1])
    assert a.json()["section_name"] == section["section_name"]


def test_execution_log_answer_names_steps_and_nameless_records(run_viewer, run, fetch):
    # The name of a step is its step name; a record with neither name gives
    # null.  The execution list of each is the one of a section with some.
    found = run.section(run.with_executions)
    records = [rid for rid in run.reader.sections_dict if rid != run.with_executions]
    step, nameless = records[:2]
    run.section(step).data["step_name"] = run.section(step).data.pop("section_name")
    run.section(nameless).data.pop("section_name")
    for rid in (step, nameless):
        run.section(rid).get_execution = found.get_execution
    answers = fetch(run_viewer, *["%s/sections/%s/%s/log" % (P, rid, run.execution) for rid in (step, nameless)])
    assert [a.json()["section_name"] for a in answers] == [run.section(step)["step_name"], None]
    assert run.section(step)["step_name"]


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
def test_values_the_answers_encode(run_viewer, run, fetch, value, written):
    run.reader.summary = {"when": value, "pass": 1}
    (a,) = fetch(run_viewer, P + "/summary")
    assert (a.status, a.json()) == (200, {"when": written, "pass": 1})


class Interrupt(BaseException):
    """A failure outside the Exception family (as KeyboardInterrupt is)."""


class _Request:
    def __init__(self, **match_info):
        self.match_info = match_info
        self.query = MultiDict()
        self.rel_url = yarl.URL("/x")
        self.path = "/x"


def _interrupt(*args, **kwargs):
    raise Interrupt()


# Guarded handlers answer failures of the Exception family only; anything
# else (an interrupt, an exit) goes on to the caller, unanswered and unlogged.
@pytest.mark.parametrize("handler, match_info, breaking", [
    ("sections", {"section_uuid": "SEC"}, "get_section"),
    ("executions", {"section_uuid": "SEC"}, "get_section"),
    ("logfile_exe", {"section_uuid": "SEC", "execution_uuid": "EXE"}, "get_section"),
    ("logfile_sec", {"section_uuid": "SEC"}, "read_logs"),
    ("filelist", {}, "listdir"),
    ("filelines", {"filename": "crlf.txt"}, "read_file"),
])
def test_failures_outside_the_exception_family_are_not_answered(run_viewer, run, caplog, handler, match_info,
                                                                  breaking):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    match_info = {k: v.replace("SEC", run.with_executions).replace("EXE", run.execution)
                  for k, v in match_info.items()}
    if breaking == "get_section":
        run.reader.get_section = _interrupt
    elif breaking == "read_logs":
        run.section(run.with_executions).read_logs = _interrupt
    else:
        setattr(run.archive, breaking, _interrupt)
    with pytest.raises(Interrupt):
        asyncio.run(getattr(run_viewer, handler)(_Request(**match_info)))
    assert debug_texts(caplog) == []
