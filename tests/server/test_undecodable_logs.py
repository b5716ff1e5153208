"""A task log holding bytes that are no UTF-8 (a device console's Latin-1
banner) through a real server and client: every answer shows them as
U+FFFD and the rest as it is, page sizes and links still count bytes, a
download gives the raw bytes, and the Python API still raises its decoding
error."""
import shutil
import zipfile

import pytest

from ombix.log.commands.archive import Archive
from ombix.log.commands.parser.base import _replaced_executions

from .conftest import SAMPLE

P = "/private/v1/standalone"
LOG = "TaskLog.bgp_sanity"
# Byte for byte the same length, so that every log window of the results
# file still holds what it held: in the output of a command (an execution
# with a title) and in the text of a configuration (an execution whose
# record carries its first lines).
EDITS = [
    # an 'i' made a Latin-1 'i with diaeresis'
    (b"17388652 pkts in", b"17388652 pkts \xefn"),
    # the UTF-8 u-umlaut written as Latin-1, a blank after the name
    (b"+++ pe-edge-3: config +++\nrouter bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n"
     b" description Liaison Z\xc3\xbcrich",
     b"+++ pe-edge-3: config +++\nrouter bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n"
     b" description Liaison Z\xfcrich "),
]
LATIN1 = (0xEF, 0xFC)


def edited(data):
    for old, new in EDITS:
        assert len(old) == len(new) and old in data
        data = data.replace(old, new, 1)
    return data


@pytest.fixture
def latin1_run(tmp_path):
    """The sample run, and the same run with two Latin-1 bytes in one task
    log: (plain archive, edited archive), both entered."""
    plain = tmp_path / "plain.zip"
    shutil.copyfile(SAMPLE, plain)
    path = tmp_path / "latin1.zip"
    with zipfile.ZipFile(SAMPLE) as sample, zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for entry in sample.namelist():
            data = sample.read(entry)
            z.writestr(entry, edited(data) if entry == LOG else data)
    with Archive(plain) as a, Archive(path) as b:
        yield a, b


def widest_touched_section(plain, archive):
    """The id of the widest section whose window holds both Latin-1 bytes."""
    before, after = (plain.dir / LOG).read_bytes(), (archive.dir / LOG).read_bytes()
    spots = [i for i, (a, b) in enumerate(zip(before, after)) if a != b and b in LATIN1]
    assert len(spots) == 2
    def end(s):
        return len(after) if s.log_size <= 0 else s.log_start + s.log_size

    ids = [sid for sid, s in archive.results.sections_dict.items()
           if s.logfile.endswith(LOG) and all(s.log_start <= i < end(s) for i in spots)]
    return max(ids, key=lambda sid: end(archive.results.sections_dict[sid]) - archive.results.sections_dict[sid].log_start)


def without_ids(records):
    return [{k: v for k, v in r.items() if k != "execute_id"} for r in records]


def test_latin1_bytes_show_as_replacement_everywhere(latin1_run, browse, server_module):
    plain, archive = latin1_run
    raw = (archive.dir / LOG).read_bytes()
    sid = widest_touched_section(plain, archive)
    section = archive.results.get_section(sid)
    (plain_section,) = [s for s in plain.results.sections_dict.values()
                        if (s.logfile.endswith(LOG), s.log_start, s.log_size, s.get("section_id")) ==
                        (True, section.log_start, section.log_size, section.get("section_id"))]
    # The task's own section: its window runs to the end of the file.
    assert section.log_size <= 0
    window = raw[section.log_start:]
    plain_records = without_ids(plain_section.all_executions())

    async def pages(get):
        # The whole window in one page, and in pages of 20480 bytes whose
        # links count the file's bytes.
        whole = (await get("%s/sections/%s/log?offset=0&limit=%d" % (P, sid, len(window)))).json()
        assert whole["file_content"] == window.decode("utf-8", "replace")
        assert whole["file_content"].count("\ufffd") == 2
        texts, link = [], "%s/sections/%s/log" % (P, sid)
        while link:
            answer = await get(link)
            assert answer.status == 200
            texts.append(answer.json()["file_content"])
            link = answer.json()["next"]
        assert "".join(texts) == whole["file_content"]
        assert len(texts) == -(-len(window) // 20480)

        # The device commands are those of the plain log; the configuration's
        # text shows its U+FFFD, and so do the lines of both executions.
        listing = await get("%s/sections/%s/executions" % (P, sid))
        assert listing.status == 200
        executions = listing.json()
        assert len(executions) == len(plain_records) > 3
        differing = [(got, plain) for got, plain in zip(without_ids(executions), plain_records) if got != plain]
        assert len(differing) == 1
        (got, plain_record), = differing
        assert got == dict(plain_record, logs=plain_record["logs"].replace("Z\u00fcrich", "Z\ufffdrich "))
        replaced_lines = 0
        for record in executions:
            answer = await get("%s/sections/%s/%s/log" % (P, sid, record["execute_id"]))
            assert answer.status == 200
            replaced_lines += sum("\ufffd" in line for line in answer.json()["file_content"])
        assert replaced_lines == 2

        # The whole file, and its download as it is.
        file = (await get("%s/filelines/%s" % (P, LOG))).json()
        assert file == {"file_name": LOG, "file_content": raw.decode("utf-8", "replace"),
                        "content_type": "text/plain"}
        download = await get("%s/download/%s" % (P, LOG))
        assert download.status == 200 and download.body == raw
        return executions

    executions = browse(server_module.LogViewerServer(archive), pages)

    # The Python API still raises its decoding error, after the server has
    # answered; the ids the server handed out are those of the replacing
    # scan, whose executions read their lines strictly through the API.
    with pytest.raises(UnicodeDecodeError):
        section.read_logs()
    with pytest.raises(UnicodeDecodeError):
        section.all_executions()
    with pytest.raises(UnicodeDecodeError):
        section.get_execution(executions[0]["execute_id"])
    with pytest.raises(UnicodeDecodeError):
        archive.read_file(LOG)
    replaced = _replaced_executions(section)
    assert list(replaced) == [record["execute_id"] for record in executions]
    failing = 0
    for execution in replaced.values():
        try:
            execution.read_logs()
        except UnicodeDecodeError:
            failing += 1
    assert failing == 2


# -- the executions of a log that does not decode ------------------------------

HOST = "lab-exec-07"


def rec(msg, n=1):
    """One record line of the task log; `msg` as bytes."""
    return (b"%d: %s: 2026-03-09T07:30:%02d: %%DEVICES-6-INFO: %%[pid=1][pname=MainProcess]: %s\n"
            % (n, HOST.encode(), n, msg))


# name: the task log's bytes
SCANNED_LOGS = {
    "in a command's output": rec(b"+++ R1: executing command 'show version' +++") + b"Caf\xe9 v1\n" + rec(b"x", 2),
    "in a config text": rec(b"+++ R1: config +++", 1) + b"banner \xff\xfe\n" * 3 + rec(b"x", 2),
    "in a long config text": rec(b"+++ R1: config +++", 1) + b"line \xe9\n" * 12 + rec(b"x", 2),
    "in the command": rec(b"+++ R1: executing command 'show \xe9t\xe9' +++") + b"out\n" + rec(b"x", 2),
    "in the device": rec(b"+++ R\xb2: config +++") + b"out\n" + rec(b"x", 2),
    "in the header's stamp": rec(b"+++ R1: config +++").replace(b"07:30", b"07\xa030") + b"o\n" + rec(b"x", 2),
    "around a ping target": rec(b"+++ R1: ping +++") + b"\xff junk\nTarget IP address: 10.1.1.1\n" + rec(b"x", 2),
    "in a record line": rec(b"+++ R1: config +++") + b"a\n" + rec(b"closing \xc0\xaf", 2) + b"b\n",
    "cut short at the end": rec(b"+++ R1: config +++") + b"a\n" + rec(b"x", 2) + b"\xe6\x8e",
}


@pytest.fixture
def section_over(tmp_path):
    from weakref import proxy

    from ombix.log.commands.archive import FileHandler
    from ombix.log.commands.parser.base import LogSection

    handler = FileHandler(tmp_path)
    names = iter(range(10**6))

    def make(data):
        name = "TaskLog.%d" % next(names)
        (tmp_path / name).write_bytes(data)
        record = {"log_file": name, "log_start": 0, "log_size": -1, "section_id": "sec-1"}
        return LogSection(proxy(handler), record, HOST)

    make.handler = handler
    return make


@pytest.mark.parametrize("name", SCANNED_LOGS)
def test_executions_of_a_log_that_is_no_utf8(section_over, replacing, name):
    """Read with replacement, a log finds the executions that the same log
    written with U+FFFD in place of what does not decode finds through the
    plain scan, with the same lines; the API without replacement raises."""
    data = SCANNED_LOGS[name]
    section = section_over(data)
    twin = section_over(data.decode("utf-8", "replace").encode())
    with pytest.raises(UnicodeDecodeError):
        section.all_executions()
    with replacing():
        found = section.all_executions()
        assert section.all_executions() == found  # cached: the same ids
        lines = [section.get_execution(r["execute_id"]).read_logs() for r in found]
    expected = twin.all_executions()
    assert without_ids(found) == without_ids(expected) and expected, name
    assert lines == [twin.get_execution(r["execute_id"]).read_logs() for r in expected]
    with pytest.raises(UnicodeDecodeError):
        section.get_execution(found[0]["execute_id"])


@pytest.mark.parametrize("data, log_start", [
    (b"ab\x80\x80cd\nef\n", 3),                      # after a stray byte: the next stray is its own
    ("x\u00e9y\n".encode() + b"z\n", 2),             # inside a character: it belongs before
    (b"a\xe6\x8e\nb\n", 2),                          # inside a sequence cut short
    (b"a\xf0\x9f\x9a\xff\nb\n", 3),                  # inside a cut 4-byte sequence, then a byte never in UTF-8
    (b"\x80\x80\x80\x80q\n", 2),                     # strays from the first byte on
])
def test_a_window_that_starts_inside_a_unit(section_over, replacing, data, log_start):
    """The section's page and its lines start at the same unit of text, the
    first that starts at or after log_start, as the decoder reads the file."""
    section = section_over(data)
    section.log_start = log_start
    expected = data.decode("utf-8", "replace")
    from .conftest import replaced_page

    with replacing():
        page = section.read_logs()
        lines = section_over.handler.read_lines(section.logfile, log_start=log_start)
    assert page == "".join(lines) == replaced_page(data, log_start, len(data))
    assert expected.endswith(page)
