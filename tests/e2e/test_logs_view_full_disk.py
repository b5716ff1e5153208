"""`python -m ombix logs view` on a temporary directory that fills while the
archive is unpacked, though the archive's unpacked size fits in the free
space: a small file system of its own (a tmpfs mounted in a user and mount
namespace) is the viewer's TMPDIR.  The one error line names the archive,
the temporary directory and what ran out, and nothing is left behind."""
import json
import os
import subprocess
import sys
import zipfile

import pytest

# Mounts a tmpfs with the options argv[1] over the directory argv[2], runs
# the command argv[3:] with that directory as its TMPDIR, and prints its
# exit status, its output and what it left in the directory, as JSON.
_IN_SMALL_TMPFS = """import json, os, subprocess, sys
options, place = sys.argv[1], sys.argv[2]
subprocess.run(["mount", "-t", "tmpfs", "-o", options, "ombix-test", place], check=True)
done = subprocess.run(sys.argv[3:], capture_output=True, text=True, env=dict(os.environ, TMPDIR=place))
print(json.dumps({"status": done.returncode, "stdout": done.stdout, "stderr": done.stderr,
                  "left": os.listdir(place)}))
"""


def _namespaces_work():
    try:
        return subprocess.run(["unshare", "--user", "--map-root-user", "--mount", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except OSError:
        return False


pytestmark = pytest.mark.skipif(not _namespaces_work(),
                                reason="needs unshare(1) and user namespaces to mount a small file system")


def small_files(path, count):
    """A whole run with `count` attachments of 1.5 kB: each takes a page
    and an inode on a tmpfs."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("results.yaml", "report: {}\n")
        for i in range(count):
            archive.writestr("attachments/%04d.txt" % i, "x" * 1500)
    return path


def view_on_small_tmpfs(options, place, archive):
    place.mkdir()
    command = [sys.executable, "-m", "ombix", "logs", "view", str(archive), "--port", "0", "--no-browser"]
    done = subprocess.run(["unshare", "--user", "--map-root-user", "--mount", sys.executable, "-c",
                           _IN_SMALL_TMPFS, options, str(place)] + command,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


# tmpfs options, attachments, what runs out
CASES = {
    # 1.5 MB unpacked in 2 MB free, but 4 MB on disk: a 4 kB page each
    "space": ("size=2m", 1000, "ran out of space"),
    # 300 kB in 20 MB, but 100 files and folders at most
    "inodes": ("size=20m,nr_inodes=100", 200, "ran out of inodes (file entries)"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_disk_that_fills_while_the_archive_is_unpacked(tmp_path, case):
    options, count, ran_out = CASES[case]
    archive = small_files(tmp_path / "many-small-files.zip", count)
    with zipfile.ZipFile(archive) as opened:
        assert sum(info.file_size for info in opened.infolist()) < 1_600_000  # fits the free space
    place = tmp_path / "tmp"
    ended = view_on_small_tmpfs(options, place, archive)
    assert ended["stderr"] == ("ombix: error: OSError: [Errno 28] Not enough free space to extract %s: %s %s "
                               "while it was unpacked\n" % (archive, place, ran_out)), ended
    assert ended["status"] == 1, ended
    assert ended["left"] == [], ended
