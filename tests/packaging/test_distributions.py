"""The two distributions as pip builds them: the system's wheel holds the
eleven extension modules and nothing of the framework's, the stand-ins'
wheel holds the framework's files and the `ombix` command, and the two
installed together make a working viewer."""
import fcntl
import os
import shutil
import subprocess
import sys
import sysconfig
import zipfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MODULES = [
    "ombix.log.colour", "ombix.log.warnings", "ombix.log.zarvo", "ombix.log.utils",
    "ombix.log.commands.parser.base", "ombix.log.commands.parser.xml",
    "ombix.log.commands.parser.yaml", "ombix.log.commands.archive",
    "ombix.log.commands.parser.live", "ombix.log.commands.server", "ombix.log.commands.logs",
]
# What the framework itself installs under ombix/ and this project only
# stands in for: installing the system must never write these.
FRAMEWORK_FILES = {
    "ombix/__init__.py", "ombix/__main__.py", "ombix/configuration.py", "ombix/datastructures.py",
    "ombix/cli/__init__.py", "ombix/cli/base.py", "ombix/cli/utils.py",
    "ombix/utils/__init__.py", "ombix/utils/utils.py",
    "ombix/log/__init__.py", "ombix/log/commands/__init__.py", "ombix/log/commands/parser/__init__.py",
    "ombix/log/commands/liveview.py", "ombix/log/commands/static/index.html",
}


def plain_env():
    """The environment without the staging tree and the sanitizer runtime."""
    return {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_PRELOAD", "PYTHONMALLOC")}


def pip(*args):
    done = subprocess.run([sys.executable, "-m", "pip", *args, "--no-index", "-q"], env=plain_env(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert done.returncode == 0, done.stdout


def build_wheel(source, out, *options):
    pip("wheel", source, "--no-deps", "--no-build-isolation", "-w", str(out), *options)
    (wheel,) = [p for p in out.iterdir() if p.suffix == ".whl"]
    with zipfile.ZipFile(wheel) as archive:
        return wheel, sorted(archive.namelist())


@pytest.fixture(scope="module")
def wheels(tmp_path_factory):
    base = tmp_path_factory.mktemp("wheels")
    (base / "system").mkdir()
    (base / "standins").mkdir()
    # The system's build folder is kept between runs (one per interpreter),
    # so a second run only relinks.
    # Test workers that run this module's tests side by side each build
    # the wheel; they take turns with the folder.
    tag = sysconfig.get_config_var("SOABI") or "%d%d" % sys.version_info[:2]
    build_dir = os.path.join(ROOT, "build", "wheel-" + tag)
    os.makedirs(os.path.dirname(build_dir), exist_ok=True)
    with open(build_dir + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        system = build_wheel(ROOT, base / "system", "-C", "build-dir=" + build_dir)
    # The stand-ins are built from a copy: setuptools writes its own build
    # folders beside the sources.
    shutil.copytree(os.path.join(ROOT, "python"), base / "src",
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    standins = build_wheel(str(base / "src"), base / "standins")
    return system, standins


def module_path(name):
    return name.replace(".", "/") + sysconfig.get_config_var("EXT_SUFFIX")


def test_system_wheel_holds_only_the_extension_modules(wheels):
    (_, names), _ = wheels
    payload = [n for n in names if ".dist-info/" not in n]
    assert sorted(payload) == sorted(module_path(m) for m in MODULES)
    assert not FRAMEWORK_FILES & set(names)
    metadata = next(n for n in names if n.endswith(".dist-info/METADATA"))
    with zipfile.ZipFile(wheels[0][0]) as archive:
        text = archive.read(metadata).decode()
    # a library's ranges, not pins
    assert "Requires-Dist: aiohttp<4,>=3.14.5" in text and "Requires-Dist: PyYAML<7,>=6.0.3" in text
    assert "Requires-Python: >=3.11" in text


def test_standins_wheel_holds_the_framework_files_and_the_command(wheels):
    _, (wheel, names) = wheels
    assert FRAMEWORK_FILES <= set(names)
    assert not [n for n in names if n.endswith((".so", ".pyd", ".dylib"))]
    with zipfile.ZipFile(wheel) as archive:
        entry_points = archive.read(next(n for n in names if n.endswith("entry_points.txt"))).decode()
        metadata = archive.read(next(n for n in names if n.endswith(".dist-info/METADATA"))).decode()
    assert "ombix = ombix.__main__:main" in entry_points
    assert "Requires-Dist: ombix-log" in metadata


def test_both_installed_together_make_a_working_viewer(wheels, tmp_path):
    (system, _), (standins, _) = wheels
    target = tmp_path / "site"
    pip("install", "--no-deps", "--target", str(target), str(system), str(standins))
    # Only the installed tree (and the test's own interpreter with aiohttp
    # and PyYAML) is seen: no staging folder on the path.
    env = dict(plain_env(), PYTHONPATH=str(target))
    probe = "import importlib, ombix\n" + "".join("importlib.import_module(%r)\n" % m for m in MODULES) + \
        "print(ombix.log.commands.parser.base.__file__)\n"
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip().startswith(str(target))
    command = target / "bin" / "ombix"
    done = subprocess.run([sys.executable, str(command), "logs", "view", "--help"], env=env,
                          capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "--liveview" in done.stdout
