"""The viewer as a user starts it: `python -m ombix logs view <archive>` in its own process."""
import os
import urllib.parse

from .conftest import registered_id


def test_view_serves_the_archive_until_interrupted(viewer, truth):
    # the extraction directory exists while serving
    assert [n for n in os.listdir(viewer.tmpdir) if n.startswith("ombix.logviewer.")]

    status, headers, page = viewer.get("/result-detail/results")
    assert status == 200 and b"<html" in page.lower()

    results = viewer.json("/private/v1/standalone/results")
    assert results

    window = next(w for w in truth["windows"] if w["kind"] == "section" and "text" in w and w["size"] > 4096)
    quoted = urllib.parse.quote(registered_id(results, window["section_id"]), safe="")
    text, link = "", "/private/v1/standalone/sections/%s/log?offset=0&limit=4096" % quoted
    while link:
        page = viewer.json(link)
        text += page["file_content"] or ""
        link = page["next"]
    assert text == window["text"]

    code, output = viewer.interrupt()
    assert code == 0, output
    assert "Bye..." in output
    assert not [n for n in os.listdir(viewer.tmpdir) if n.startswith("ombix.logviewer.")]


def test_foreign_host_header_is_refused(viewer):
    import urllib.error
    import urllib.request

    request = urllib.request.Request(viewer.base + "/private/v1/standalone/results",
                                     headers={"Host": "evil.example:%d" % viewer.port})
    try:
        urllib.request.urlopen(request, timeout=10)
    except urllib.error.HTTPError as refused:
        assert refused.code == 403
    else:
        raise AssertionError("a request for another host name was answered")


def test_command_line_failures_are_one_line(tmp_path):
    import subprocess
    import sys

    import ombix

    from .conftest import SAMPLE

    home = tmp_path / "home"
    home.mkdir()
    env = dict(os.environ, HOME=str(home), PYTHONPATH=os.path.dirname(os.path.dirname(ombix.__file__)))
    cases = [
        ([b"/nowhere/\xff.zip"], 1, "ombix: error: FileNotFoundError: /nowhere/\\udcff.zip\n"),
        ([SAMPLE, "--port", "99999", "--host", "127.0.0.1"], 1,
         "ombix: error: OverflowError: bind(): port must be 0-65535.\n"),
        (["-2"], 1, "ombix: error: Exception: No archive file was found under the following directories:\n"),
    ]
    for argv, code, first_lines in cases:
        done = subprocess.run([sys.executable, "-m", "ombix", "logs", "view", *argv, "--no-browser"],
                              capture_output=True, env=env, cwd=str(tmp_path), timeout=60)
        err = done.stderr.decode("utf-8", "replace")
        assert done.returncode == code, err
        assert err.startswith(first_lines) and "Traceback" not in err, err
