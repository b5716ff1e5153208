"""`ombix.sh` as a user runs it from another folder: paths on its command
line are taken against the caller's directory, not the checkout."""
import os
import shutil
import subprocess
import sys

from .conftest import ROOT, SAMPLE, Viewer

SCRIPT = os.path.join(ROOT, "ombix.sh")


def script_env():
    # The checkout's build for this interpreter; the script sets the path.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD")}
    env["OMBIX_PYTHON"] = "%d.%d" % sys.version_info[:2]
    return env


def test_python_and_demo_run_in_the_callers_directory(tmp_path):
    (tmp_path / "job.py").write_text("import os, ombix.log.zarvo\nprint('ran in', os.getcwd())\n")
    done = subprocess.run([SCRIPT, "python", "job.py"], cwd=tmp_path, env=script_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ran in %s" % tmp_path

    in_checkout = os.path.join(ROOT, "demo-task.log")
    before = os.stat(in_checkout).st_mtime_ns if os.path.exists(in_checkout) else None
    done = subprocess.run([SCRIPT, "demo"], cwd=tmp_path, env=script_env(),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "Starting the demo" in (tmp_path / "demo-task.log").read_text()
    assert (os.stat(in_checkout).st_mtime_ns if os.path.exists(in_checkout) else None) == before


def test_view_opens_a_relative_archive_of_the_callers_directory(tmp_path):
    work = tmp_path / "work"
    work.mkdir()
    shutil.copy(SAMPLE, work / "run.zip")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    viewer = Viewer("run.zip", tmpdir, command=[SCRIPT, "view"], cwd=work, env=script_env())
    try:
        assert viewer.json("/private/v1/standalone/archive_name") == {"archive_name": "run.zip"}
        assert str(work / "run.zip") in "".join(viewer.output)
        code, output = viewer.interrupt()
        assert code == 0, output
        assert "Bye..." in output
    finally:
        viewer.kill()
