"""Resolved paths and the containment test that keeps reads inside a root."""
import errno
import os
import pathlib

import pytest

import ombix._toolkit_probe as probe


@pytest.mark.parametrize("root, path, with_root, without_root", [
    (b"/a/b", b"/a/b/c", True, True),
    (b"/a/b", b"/a/b/c/d", True, True),
    (b"/a/b", b"/a/b", True, False),
    (b"/a/b/", b"/a/b", True, False),
    (b"/a/b", b"//a//b/", True, False),
    (b"/a/b/", b"/a//b//c", True, True),
    (b"/a/b", b"/a/bc", False, False),  # a shared prefix is no shared component
    (b"/a/bc", b"/a/b", False, False),
    (b"/a/b/c", b"/a/b", False, False),
    (b"/a/b", b"/x/a/b", False, False),
    (b"/", b"/x", True, True),
    (b"/", b"/", True, False),
    (b"a/b", b"a/b/c", False, False),  # relative sides are never inside
    (b"/a/b", b"a/b/c", False, False),
    (b"", b"/x", False, False),
    (b"/a", b"", False, False),
])
def test_path_inside(root, path, with_root, without_root):
    assert probe.path_inside(root, path, True) is with_root
    assert probe.path_inside(root, path, False) is without_root


@pytest.mark.parametrize("root, name, place", [
    (b"/x/t", b"a.txt", b"/x/t/a.txt"),
    (b"/x/t", b"logs/a/b.log", b"/x/t/logs/a/b.log"),
    (b"/x/t", b"logs/", b"/x/t/logs"),  # a folder member
    (b"/x/t/", b"a", b"/x/t/a"),
    (b"/x/t", b"../escaped", b"/x/t/escaped"),
    (b"/x/t", b"a/../../../b", b"/x/t/a/b"),
    (b"/x/t", b"/etc/passwd", b"/x/t/etc/passwd"),  # an absolute name counts from the root
    (b"/x/t", b"./a//./b", b"/x/t/a/b"),
    (b"/x/t", b"..", b"/x/t"),  # nothing left: the root itself
    (b"/x/t", b"", b"/x/t"),
    (b"/", b"../a", b"/a"),
    (b"/x/t", b"a\\..\\b", b"/x/t/a\\..\\b"),  # a backslash is no separator here
    (b"x/t", b"a", None),  # no absolute root, no place
    (b"", b"a", None),
])
def test_member_path(root, name, place):
    """Where a zip member goes: zipfile's rule, never outside the root."""
    assert probe.member_path(root, name) == place


@pytest.fixture
def layout(tmp_path):
    """tmp/real/f, tmp/real/sub/, tmp/link -> real, tmp/loop -> loop."""
    real = tmp_path / "real"
    (real / "sub").mkdir(parents=True)
    (real / "f").write_text("f")
    os.symlink(real, tmp_path / "link")
    os.symlink(tmp_path / "loop", tmp_path / "loop")
    return tmp_path


def test_resolution_matches_the_interpreter(layout, monkeypatch):
    monkeypatch.chdir(layout)
    real = os.fsencode(os.path.realpath(layout / "real"))
    # existing paths: resolved by the C library
    for path, expected in [
        ("link/f", real + b"/f"),
        ("link/sub/../f", real + b"/f"),
        ("./real/sub/", real + b"/sub"),
        (".", os.fsencode(os.path.realpath(layout))),
    ]:
        assert probe.resolve_existing(os.fsencode(path)) == expected
        for form in (path, os.fsencode(path), pathlib.Path(path)):
            assert probe.resolve_path(form) == expected
    # what the C library cannot resolve: nothing, and the interpreter's answer
    for path in ["link/missing/x", "real/f/..", "loop/x", "", "real/\udcff"]:
        assert probe.resolve_existing(os.fsencode(path)) is None
        assert probe.resolve_path(path) == os.fsencode(os.path.realpath(path))
    assert probe.resolve_existing(b"real/\0f") is None
    for bad in ["real/\0f", 3]:
        with pytest.raises((ValueError, TypeError)) as info:
            os.path.realpath(bad)
        with pytest.raises(info.type, match="^%s$" % str(info.value)):
            probe.resolve_path(bad)


def test_root_cache_remembers_only_absolute_existing_directories(layout, monkeypatch):
    real = os.fsencode(os.path.realpath(layout / "real"))
    assert probe.resolve_root(layout / "link") == real
    assert probe.resolve_root(str(layout / "link")) == real  # the same text: remembered
    # a relative root follows the working directory
    (layout / "real" / "sub" / "real").mkdir()
    for cwd, expected in [(layout, real), (layout / "real" / "sub", real + b"/sub/real"), (layout, real)]:
        monkeypatch.chdir(cwd)
        assert probe.resolve_root("real") == expected
    # a missing root is resolved again once it exists
    later = layout / "later"
    assert probe.resolve_root(later) == os.fsencode(os.path.realpath(later))
    os.symlink(layout / "real", later)
    assert probe.resolve_root(later) == real
    # a file is no root to remember
    (layout / "file").write_text("")
    assert probe.resolve_root(layout / "file") == os.fsencode(os.path.realpath(layout / "file"))


@pytest.mark.parametrize("value", ["a/é", b"a/\xff", b"a\0b", pathlib.PurePosixPath("a/b"), "a/\udcff", 3, None])
def test_fs_text_and_bytes_follow_fspath(value):
    for probe_fn, python_fn in [(probe.fs_text, os.fsdecode), (probe.fs_bytes, os.fsencode)]:
        try:
            expected = ("value", python_fn(value))
        except TypeError:
            expected = ("raise", TypeError)
        try:
            got = ("value", probe_fn(value))
        except TypeError:
            got = ("raise", TypeError)
        assert got == expected


def test_raise_missing_is_a_missing_file():
    with pytest.raises(FileNotFoundError) as info:
        probe.raise_missing("some/path")
    assert (info.value.errno, info.value.strerror, info.value.filename) == (
        errno.ENOENT, os.strerror(errno.ENOENT), "some/path")
