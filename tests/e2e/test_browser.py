"""The viewer page in a real (headless) browser: the results tree and a section's log text appear."""
import html
import os
import shutil
import subprocess
import urllib.parse

import pytest

from .conftest import registered_id

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


def browser_env():
    """The environment without the sanitizer runtime that a sanitized test run preloads."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ASAN_", "UBSAN_"))}
    env.pop("LD_PRELOAD", None)
    env.pop("PYTHONMALLOC", None)
    return env


@pytest.mark.skipif(CHROMIUM is None, reason="no chromium on this machine (./ombix.sh test installs it as root)")
def test_page_shows_tree_and_section_log(viewer, truth, tmp_path):
    window = next(w for w in truth["windows"] if w["kind"] == "section" and "text" in w)
    first_line = window["text"].splitlines()[0]
    rid = registered_id(viewer.json("/private/v1/standalone/results"), window["section_id"])
    url = "%s/result-detail/results#section=%s" % (viewer.base, urllib.parse.quote(rid, safe=""))
    dom = subprocess.run(
        [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--no-first-run", "--user-data-dir=%s" % (tmp_path / "profile"),
         "--virtual-time-budget=15000", "--dump-dom", url],
        capture_output=True, text=True, timeout=120, env=browser_env()).stdout
    text = html.unescape(dom)
    assert 'id="tree"' in dom and window["section_id"] in text   # the tree is there
    assert first_line in text                                       # the log, as text
    assert "<script>alert" not in dom
