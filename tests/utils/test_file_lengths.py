"""get_file_length (with the real wc) and get_max_file_length."""
import json
import logging
import os
import pathlib
import shutil
import tempfile

import pytest

THREE_LINES = b"First line\nSecond line\nThird line\n"


@pytest.mark.parametrize("content, expected", [
    (THREE_LINES, (34, 3)),
    (b"abc", (3, 0)),
    (b"", (0, 0)),
    (b"one\ntwo", (7, 1)),
    (b"\r\r\n\n", (4, 2)),
    ("é漢😀\n".encode(), (10, 1)),
])
def test_lengths_of_regular_files(utils, tmp_path, records, content, expected):
    path = tmp_path / "task.log"
    path.write_bytes(content)
    lengths = utils.get_file_length(str(path))
    assert type(lengths) is utils.FileLengths and lengths == expected
    assert (lengths.bytes, lengths.lines) == expected
    assert records() == []


def test_paths_that_are_not_regular_files_measure_zero_without_a_record(utils, tmp_path, records):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    link = tmp_path / "link"
    link.symlink_to(tmp_path / "nowhere")
    for path in [tmp_path / "missing.log", tmp_path, fifo, link, "", "with\0nul"]:
        assert utils.get_file_length(str(path)) == (0, 0), path
    assert records() == []
    # A link to a regular file is measured as the file.
    (tmp_path / "real.log").write_bytes(THREE_LINES)
    link.unlink()
    link.symlink_to(tmp_path / "real.log")
    assert utils.get_file_length(str(link)) == (34, 3)


def test_path_forms(utils, tmp_path, monkeypatch):
    (tmp_path / "task.log").write_bytes(THREE_LINES)
    monkeypatch.chdir(tmp_path)
    assert utils.get_file_length("task.log") == (34, 3)
    assert utils.get_file_length(b"task.log") == (34, 3)
    assert utils.get_file_length(tmp_path / "task.log") == (34, 3)
    # A value the regular-file test cannot take reaches the caller.
    with pytest.raises(TypeError):
        utils.get_file_length(None)


# Names that a shell or the counter's option parser would take apart.
AWKWARD_NAMES = [
    "with space.log", "two  spaces ", "quote'single.log", 'quote"double.log', "semi;colon.log",
    "dollar$HOME.log", "$(touch pwned)", "`touch pwned`", "star*.log", "new\nline.log",
    "-", "-l", "--help", "--files0-from=list", "-c 5", "é漢😀.log",
]


def test_awkward_names_are_measured_and_never_block(run_python, tmp_path):
    for i, name in enumerate(AWKWARD_NAMES):
        (tmp_path / name).write_bytes(b"x\n" * (i + 1))
    (tmp_path / "list").write_bytes(b"")
    # The child's standard input is a pipe that stays open: a counter that
    # read it would never end, and the bounded wait fails the test.
    read_end, write_end = os.pipe()
    try:
        result = run_python(f"""
            import json, os
            from ombix.log import utils
            names = {AWKWARD_NAMES!r}
            relative = [list(utils.get_file_length(n)) for n in names]
            absolute = [list(utils.get_file_length(os.path.abspath(n))) for n in names]
            print(json.dumps([relative, absolute]))
        """, cwd=tmp_path, stdin=read_end, timeout=60)
    finally:
        os.close(read_end)
        os.close(write_end)
    assert result.returncode == 0, result.stderr
    expected = [[(i + 1) * 2, i + 1] for i in range(len(AWKWARD_NAMES))]
    assert json.loads(result.stdout) == [expected, expected]
    assert not (tmp_path / "pwned").exists()
    assert result.stderr == ""


def test_names_that_are_not_utf8_are_measured(utils, tmp_path, monkeypatch, records):
    # wc echoes the name's bytes after the count; only the count is read.
    raw = os.fsencode(tmp_path) + b"/device \xff\xfe output \xe2\x82.log"
    with open(raw, "wb") as stream:
        stream.write(THREE_LINES)
    monkeypatch.chdir(tmp_path)
    relative = os.path.basename(raw)
    for name in [raw, os.fsdecode(raw), pathlib.Path(os.fsdecode(raw)), relative, os.fsdecode(relative)]:
        assert utils.get_file_length(name) == (34, 3), name
    with open(raw, "ab") as writer:
        before = utils.ReportingLogFile(writer)
        writer.write(b"one more\n")
        after = utils.ReportingLogFile(writer)
    assert before.name == raw and before.basename == relative
    region = after - before
    assert tuple(region) == (34, 9, 3, 1)
    assert after.get_summary(region)["name"] == relative
    with open(os.devnull) as other:
        named = utils.ReportingLogFile(other, os.fsdecode(raw))
    assert named.file_length == (43, 4) and named.basename == os.fsdecode(relative)
    assert records() == []


@pytest.mark.parametrize("script, outcome", [
    # the rest of the line is not text: the count is still read
    ("printf '7 \\377\\376 name\\n'", (34, 7)),
    # a first field that is not text is no integer
    ("printf '\\377 name\\n'", ValueError),
])
def test_counter_output_that_is_not_text(utils, tmp_path, monkeypatch, records, script, outcome):
    path = tmp_path / "task.log"
    path.write_bytes(THREE_LINES)
    monkeypatch.setenv("PATH", fake_counter(tmp_path / "bin", script))
    if outcome is ValueError:
        with pytest.raises(ValueError, match="^invalid literal for int\\(\\) with base 10: '\\\\udcff'$"):
            utils.get_file_length(str(path))
    else:
        assert utils.get_file_length(str(path)) == outcome
    assert records() == []


def test_counter_missing_from_path(utils, tmp_path, monkeypatch, records):
    path = tmp_path / "task.log"
    path.write_bytes(THREE_LINES)
    monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    assert utils.get_file_length(str(path)) == (0, 0)
    assert records() == [("ERROR", f"Could not get lengths of file {path}.")]


def fake_counter(directory, script):
    """A `wc` that misbehaves, first in PATH."""
    directory.mkdir()
    wc = directory / "wc"
    wc.write_text("#!/bin/sh\n" + script + "\n")
    wc.chmod(0o755)
    return f"{directory}{os.pathsep}{os.environ['PATH']}"


def test_counter_gets_an_argument_list_and_its_first_line_is_read(utils, tmp_path, monkeypatch, records):
    (tmp_path / "task.log").write_bytes(THREE_LINES)
    (tmp_path / "-n").write_bytes(THREE_LINES)
    (tmp_path / "my $file.log").write_bytes(THREE_LINES)
    args = tmp_path / "args"
    monkeypatch.setenv("PATH", fake_counter(
        tmp_path / "bin", f'printf "%s\\n" "$@" > {args}; printf "  12\\t%s\\r\\n9 more\\n" "$1"'))
    monkeypatch.chdir(tmp_path)
    for name, operand in [(str(tmp_path / "task.log"), str(tmp_path / "task.log")),
                          ("task.log", "task.log"), ("-n", "./-n"), ("my $file.log", "my $file.log")]:
        assert utils.get_file_length(name) == (34, 12)
        assert args.read_text() == f"-l\n{operand}\n"
    assert records() == []


@pytest.mark.parametrize("script", ["exit 0", "echo", "echo '   '", "exit 3"])
def test_counter_that_writes_no_count_is_logged(utils, tmp_path, monkeypatch, records, script):
    path = tmp_path / "task.log"
    path.write_bytes(THREE_LINES)
    monkeypatch.setenv("PATH", fake_counter(tmp_path / "bin", script))
    assert utils.get_file_length(str(path)) == (0, 0)
    assert records() == [("ERROR", f"Could not get lengths of file {path}.")]


def test_counter_that_writes_no_integer_raises(utils, tmp_path, monkeypatch, records):
    path = tmp_path / "task.log"
    path.write_bytes(THREE_LINES)
    monkeypatch.setenv("PATH", fake_counter(tmp_path / "bin", "echo many lines"))
    with pytest.raises(ValueError, match="invalid literal for int"):
        utils.get_file_length(str(path))
    assert records() == []


def test_unreadable_file_is_logged(run_python):
    # The counter cannot read the file: it writes its complaint on the error
    # output and no count.  Root reads everything, so the child gives up
    # root before it measures.
    directory = tempfile.mkdtemp(prefix="ombix-unreadable-")
    try:
        os.chmod(directory, 0o755)
        path = os.path.join(directory, "secret.log")
        with open(path, "wb") as f:
            f.write(THREE_LINES)
        os.chmod(path, 0)
        result = run_python(f"""
            import logging, os, sys
            from ombix.log import utils
            logging.basicConfig(stream=sys.stdout, format="%(levelname)s %(message)s")
            if os.geteuid() == 0:
                os.chdir("/")
                os.setgid(65534)
                os.setuid(65534)
            print(tuple(utils.get_file_length({path!r})))
        """)
    finally:
        shutil.rmtree(directory)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"ERROR Could not get lengths of file {path}.\n(0, 0)\n"
    assert "wc" in result.stderr


def test_max_file_length(utils, tmp_path):
    assert utils.get_max_file_length(str(tmp_path)) == os.statvfs(tmp_path).f_namemax
    assert utils.get_max_file_length(tmp_path) > 0
    with pytest.raises(FileNotFoundError):
        utils.get_max_file_length(str(tmp_path / "missing"))


def test_concurrent_measurements_leave_no_descriptor_or_child_behind(utils, tmp_path):
    import concurrent.futures
    paths = []
    for i in range(8):
        path = tmp_path / f"log{i}.log"
        path.write_bytes(b"line\n" * (i + 1))
        paths.append(str(path))
    fds_before = set(os.listdir("/proc/self/fd"))
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(utils.get_file_length, paths * 25))
    assert results == [((i + 1) * 5, i + 1) for i in range(8)] * 25
    assert set(os.listdir("/proc/self/fd")) <= fds_before
    assert counters_among_children() == []


def counters_among_children():
    """Children of this process named wc, zombies included."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except (OSError, ValueError):
            continue
        name, rest = stat[stat.index("(") + 1:stat.rindex(")")], stat[stat.rindex(")") + 2:].split()
        if name == "wc" and int(rest[1]) == os.getpid():
            found.append(entry)
    return found
