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
