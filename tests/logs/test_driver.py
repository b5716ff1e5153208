"""`python -m ombix`: the command-line driver and the command base classes."""
import logging
import os
import subprocess
import sys

import pytest

import ombix
from ombix import __main__ as driver


def test_list_through_driver(logs, locations, caplog):
    z = locations.add(locations.user / "run.zip")
    caplog.set_level(logging.INFO)
    assert driver.main(["logs", "list"]) == 0
    lines = [r.getMessage() for r in caplog.records if r.name == "ombix.log.commands.logs"]
    assert lines[0].split() == ["Index", "Date", "Archive"]
    assert lines[2].startswith("  0.") and lines[2].endswith(str(z))
    assert lines[-1] == "E.g., to open the archive in table row index 8: 'ombix logs view -8'"


def test_view_through_driver(logs, locations, monkeypatch, caplog):
    z = locations.add(locations.user / "run.zip")
    seen = []

    class Archive:
        def __init__(self, path):
            seen.append(path)

        def __enter__(self):
            return self

        def __exit__(self, *exc):
            seen.append("left")

    class Server:
        def __init__(self, *args, **kwargs):
            seen.append(args)

        def serve(self, sock):
            seen.append(sock.getsockname()[0])

    monkeypatch.setattr(logs, "Archive", Archive)
    monkeypatch.setattr(logs, "LogViewerServer", Server)
    caplog.set_level(logging.INFO)
    assert driver.main(["logs", "view", "-0", "--host", "127.0.0.1", "--no-browser"]) == 0
    assert seen[0] == z and seen[2:] == ["127.0.0.1", "left"]
    assert caplog.records[-1].getMessage() == "Bye..."


def test_failure_is_reported(logs, locations, capsys):
    assert driver.main(["logs", "view", "-3"]) == 1
    assert capsys.readouterr().err.startswith("ombix: error: Exception: No archive file was found")


@pytest.mark.parametrize("argv, code", [(["logs", "view", "--help"], 0), (["logs"], 2), (["logs", "nope"], 2),
                                        (["logs", "view", "--bad"], 2), (["logs", "view", "a.zip", "b.zip"], 2)])
def test_parser_exits(logs, argv, code, capsys):
    with pytest.raises(SystemExit) as info:
        driver.main(argv)
    assert info.value.code == code
    out, err = capsys.readouterr()
    if code == 0:
        assert "usage: ombix logs view [archive] [options]" in out
    elif argv[1:2] == ["view"]:  # a mistake in the arguments of `logs view` shows its usage
        assert err.startswith("usage: ombix logs view [archive] [options]\n")
        assert err.endswith("ombix logs view: error: unrecognized arguments: %s\n" % argv[-1])


STAGE = os.path.dirname(os.path.dirname(ombix.__file__))


def test_list_in_its_own_process(locations, tmp_path):
    z = locations.add(locations.user / "nested" / "run.zip")
    env = dict(os.environ, HOME=str(locations.home), PYTHONPATH=STAGE)
    done = subprocess.run([sys.executable, "-m", "ombix", "logs", "list"], capture_output=True, text=True,
                          env=env, cwd=str(tmp_path), timeout=60)
    assert done.returncode == 0, done.stderr
    assert str(z) in done.stdout
    assert "Use 'ombix logs view -<index>' to open an archive by its index." in done.stdout


def _raising(exc):
    class Archive:
        def __init__(self, path):
            pass

        def __enter__(self):
            raise exc

        def __exit__(self, *a):
            raise AssertionError("an archive that was never entered is not left")

    return Archive


@pytest.mark.parametrize("argv, archive, code, message", [
    (["/nowhere/\udcff.zip"], None, 1, "ombix: error: FileNotFoundError: /nowhere/\\udcff.zip"),
    (["{zip}", "--port", "99999"], None, 1, "ombix: error: OverflowError: --port 99999 is out of range: a TCP port is 0 to 65535 (0: any free port)"),
    (["{zip}"], _raising(__import__("zipfile").BadZipFile("File is not a zip file")), 1,
     "ombix: error: BadZipFile: File is not a zip file"),
    # the real archive on a file that is no zip: the file is named
    (["{zip}"], None, 1, "ombix: error: BadZipFile: {zip} is not a zip archive (a run's results archive is a "
                         "zip file holding results.yaml or ResultsDetails.xml)"),
    (["{zip}"], _raising(KeyboardInterrupt()), 130, "ombix: interrupted"),
], ids=["undecodable-missing-path", "port-out-of-range", "not-a-zip", "not-a-zip-named", "interrupted-before-serving"])
def test_failures_end_in_one_line(logs, locations, monkeypatch, capsys, argv, archive, code, message):
    z = locations.add(locations.user / "run.zip")
    if archive is not None:
        monkeypatch.setattr(logs, "Archive", archive)
    argv = [a.format(zip=z) for a in argv]
    assert driver.main(["logs", "view", *argv, "--host", "127.0.0.1", "--no-browser"]) == code
    assert capsys.readouterr().err == message.format(zip=z) + "\n"


def test_unreadable_configuration_fails_every_run_cleanly(logs, cfg, locations, monkeypatch, tmp_path, capsys):
    bad = tmp_path / "bad.yaml"
    bad.write_text("logs: [unclosed\n")
    monkeypatch.setenv("OMBIX_CONFIG", str(bad))
    cfg.reset()
    for _ in range(2):
        assert driver.main(["logs", "list"]) == 1
        err = capsys.readouterr().err
        assert err.startswith("ombix: error: ParserError: ") and "Traceback" not in err
