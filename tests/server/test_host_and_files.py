"""Host-header refusal, archive file routes, downloads and traversal."""
import logging

import pytest

P = "/private/v1/standalone"
LOGGER = "ombix.log.commands.server"
SECRET = b"top secret outside the archive"


@pytest.mark.parametrize("host, allowed", [
    ("localhost:8080", True), ("LocalHost", True), ("localhost.:1", True), ("127.0.0.1:1", True),
    ("[::1]:8080", True), ("[::1]", True),
    ("evil.example", False), ("evil.example:8080", False), ("127.0.0.1.evil.example", False),
    ("localhost.evil.example:80", False), ("localhost:port", False), ("localhost:1:2", False),
    ("::1", False), ("[::1", False), ("", False),
    # addresses written as IP literals are always allowed: rebinding needs a name
    ("0.0.0.0:1", True), ("10.1.2.3:8080", True), ("192.168.0.7", True), ("[fe80::1]:80", True),
    ("[::ffff:10.0.0.1]", True),
    ("[10.1.2.3]", False), ("10.1.2.3.nip.example", False), ("2130706433:80", False), ("0x7f.1", False),
    ("10.1.2", False), ("[fe80::1%25eth0]", False), ("[evil.example]", False),
])
def test_host_header_check(run_viewer, fetch, host, allowed):
    answers = fetch(run_viewer, *[(path, {"Host": host}) for path in
                              (P + "/metadata", "/", "/result-detail/results", "/assets/viewer.js")])
    for a in answers:
        if allowed:
            assert a.status in (200, 302)
        else:
            assert (a.status, a.json()) == (403, {"detail": "HOST_NOT_ALLOWED"})
            assert b"nightly-regression" not in a.body


def test_missing_host_header_is_refused(run_viewer, browse):
    viewer = run_viewer
    async def body(get):
        return await get.raw(b"GET " + P.encode() + b"/metadata HTTP/1.0\r\n\r\n")
    reply = browse(viewer, body)
    assert reply.startswith(b"HTTP/1.0 403") or reply.startswith(b"HTTP/1.1 403")
    assert b"nightly-regression" not in reply


def test_allowed_hosts_option(server_module, run, fetch):
    archive = run.archive
    viewer = server_module.LogViewerServer(archive, allowed_hosts=["Build-Box", "[fe80::1]"])
    assert viewer.allowed_hosts == frozenset({"build-box", "fe80::1"})
    named, v6, loopback = fetch(viewer, (P + "/metadata", {"Host": "build-box:9000"}),
                                (P + "/metadata", {"Host": "[FE80::1]:9000"}),
                                (P + "/metadata", {"Host": "localhost:9000"}))
    assert (named.status, v6.status, loopback.status) == (200, 200, 403)
    with pytest.raises(TypeError):
        server_module.LogViewerServer(archive, allowed_hosts=[1])


# Names that try to leave the extraction directory, as a browser may send
# them (encoded slashes and dots included), and a link that points outside.
CLIMBS = ["..%2Fsecret.txt", "%2E%2E%2Fsecret.txt", "..%2F..%2F..%2F..%2Fetc%2Fpasswd", "%2Fetc%2Fpasswd",
          "escape.txt", "docs%2F..%2F..%2Fsecret.txt", "%2e%2e%2fsecret.txt"]


@pytest.fixture
def escapes(run, tmp_path):
    """Links inside the archive to the secret files beside it."""
    (run.dir / "escape.txt").symlink_to(tmp_path / "secret.txt")
    (run.dir / "escape.html").symlink_to(tmp_path / "secret.html")


@pytest.mark.parametrize("name", CLIMBS)
def test_file_content_never_leaves_the_archive(run_viewer, escapes, fetch, name):
    (a,) = fetch(run_viewer, P + "/filelines/" + name)
    assert (a.status, a.json()) == (500, {"detail": "FILE_READ_FAILED"})
    assert SECRET not in a.body and b"root:" not in a.body


@pytest.mark.parametrize("name", [c.replace(".txt", ".html") for c in CLIMBS if c.endswith(".txt")] + [
    "../secret.html", "%2E%2E/secret.html", "/%2E%2E/secret.html", "docs/../../secret.html"])
def test_html_viewer_never_leaves_the_archive(run_viewer, escapes, fetch, caplog, name):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    (a,) = fetch(run_viewer, "/result/archive/" + name)
    assert SECRET not in a.body
    if a.status != 404:  # a path the client or server normalised away
        assert (a.status, a.json()) == (500, {"detail": "SERVE_FILE_FAILED"})
        assert caplog.records[0].getMessage() == "Exception encountered when loading html viewer:"
