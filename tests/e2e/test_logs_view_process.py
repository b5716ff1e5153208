"""The viewer as a user starts it: `python -m ombix logs view <archive>` in its own process."""
import hashlib
import os
import urllib.parse

from .conftest import registered_id

P = "/private/v1/standalone"


def test_view_serves_the_archive_until_interrupted(sample_viewer):
    viewer, truth = sample_viewer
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


def read_section(viewer, rid, limit):
    text, link = "", "%s/sections/%s/log?offset=0&limit=%d" % (P, urllib.parse.quote(rid, safe=""), limit)
    while link:
        page = viewer.json(link)
        text += page["file_content"] or ""
        link = page["next"]
    return text


def named_id(tree, name):
    stack = [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            if node.get("name") == name and "id" in node and "log_file" in node:
                return node["id"]
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    raise KeyError(name)


def test_every_window_tree_and_executions_over_http(sample_viewer):
    """Each shipped sample through the running viewer: the tree holds a
    record for every window of the ground truth, every section's log pages
    join to its window byte for byte, and its executions are listed and read."""
    viewer, truth = sample_viewer
    tree = [viewer.json(P + "/results"), viewer.json(P + "/plugins")]
    summary = viewer.json(P + "/summary")
    assert summary["total_tasks"] > summary["applicable_tasks"]     # a skipped section
    assert all(summary[key] for key in ("fail", "error", "block"))   # and failed, errored, blocked ones
    executions = 0
    for window in truth["windows"]:
        # Processors carry no section_id; the generator names them uniquely.
        rid = registered_id(tree, window["section_id"]) if "section_id" in window else named_id(tree, window["name"])
        section = viewer.json("%s/sections/%s" % (P, urllib.parse.quote(rid, safe="")))
        assert (section["log_file"], int(section["log_start"]), int(section["log_size"])) == (
            window["file"], window["start"], window["size"])
        text = read_section(viewer, rid, 20480)
        if "text" in window:
            assert text == window["text"]
        else:
            assert hashlib.sha256(text.encode("utf-8")).hexdigest() == window["sha256"]
        if window["kind"] == "step":
            for record in viewer.json("%s/sections/%s/executions" % (P, rid)):
                lines = viewer.json("%s/sections/%s/%s/log" % (P, rid, record["execute_id"]))["file_content"]
                assert "]: +++ %s: " % record["device"] in lines[0]
                assert "".join(lines) in text
                executions += 1
    assert executions > 20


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
         "ombix: error: OverflowError: --port 99999 is out of range: a TCP port is 0 to 65535 (0: any free port)\n"),
        (["-2"], 1, "ombix: error: Exception: No archive file was found under the following directories:\n"),
    ]
    for argv, code, first_lines in cases:
        done = subprocess.run([sys.executable, "-m", "ombix", "logs", "view", *argv, "--no-browser"],
                              capture_output=True, env=env, cwd=str(tmp_path), timeout=60)
        err = done.stderr.decode("utf-8", "replace")
        assert done.returncode == code, err
        assert err.startswith(first_lines) and "Traceback" not in err, err
