"""The toolkit's wrappers of the interpreter's protocols, as module code uses them."""
import os
import types

import pytest

import ombix._toolkit_probe as probe


def test_doc_is_an_annotation_and_object_parameters_accept_none():
    assert probe.echo.__doc__ == "Give the object back."
    assert probe.echo_text.__doc__ == "Give the text back."  # after the arguments, as nanobind allows
    assert probe.echo_default.__doc__ is None
    assert probe.echo(None) is None and probe.echo(obj=None) is None
    assert probe.echo_default() == 7 and probe.echo_default(None) is None
    assert probe.Fmt.format.__doc__ == "Format the record behind the prefix."
    # A typed parameter still refuses what it cannot convert, None included.
    with pytest.raises(TypeError):
        probe.echo_text(None)
    assert probe.echo_text("x") == "x"


def interpreter_import_error(module, name):
    with pytest.raises(ImportError) as info:
        exec(f"from {module} import {name}", {})
    return info.value


@pytest.mark.parametrize("module, name", [("os", "no_such_name"), ("ombix._toolkit_probe", "missing")])
def test_import_from_a_missing_name_is_the_interpreters_import_error(module, name):
    expected = interpreter_import_error(module, name)
    with pytest.raises(ImportError) as info:
        probe.import_from(module, name)
    assert type(info.value) is ImportError
    assert (str(info.value), info.value.name, info.value.path) == (str(expected), expected.name, expected.path)


def test_import_from():
    assert probe.import_from("os", "sep") is os.sep
    with pytest.raises(ModuleNotFoundError):
        probe.import_from("no_such_module_here", "x")


def test_module_attr_reads_plain_and_other_modules():
    plain = types.ModuleType("plain")
    plain.value = 1

    class Lazy(types.ModuleType):
        @property
        def value(self):
            return "computed"

    lazy = Lazy("lazy")
    assert probe.module_attr(plain, "value") == 1
    assert probe.module_attr(lazy, "value") == "computed"
    for module in (plain, lazy):
        with pytest.raises(AttributeError):
            probe.module_attr(module, "absent")


@pytest.mark.parametrize(
    "text, size, error",
    [("", 0, None), ("café →", 9, None), ("\ud800", None, UnicodeEncodeError), (b"bytes", None, TypeError),
     (3, None, TypeError), (None, None, TypeError)],
)
def test_utf8_views(text, size, error):
    if error:
        with pytest.raises(error):
            probe.utf8_size(text)
    else:
        assert probe.utf8_size(text) == size
    # The tolerant form answers None, with nothing pending, where the strict one raises.
    assert probe.try_utf8_size(text) == size


def test_decode_utf8():
    assert probe.decode_utf8("café".encode()) == "café"
    with pytest.raises(UnicodeDecodeError):
        probe.decode_utf8(b"\xff")


def test_iterator_steps():
    def failing():
        yield 1
        raise KeyError("mid")

    assert probe.drain(range(3)) == [0, 1, 2]
    assert probe.drain([]) == []
    with pytest.raises(KeyError):
        probe.drain(failing())
    it = iter([1])
    assert probe.next_of(it) == 1
    with pytest.raises(StopIteration):
        probe.next_of(it)
    with pytest.raises(TypeError, match="'list' object is not an iterator"):
        probe.next_of([1])


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((1,), {}, (1, None, None)),
        ((1, 2, 3), {}, (1, 2, 3)),
        ((1,), {"c": 3}, (1, None, 3)),
        ((), {"a": 1, "b": 2}, (1, 2, None)),
        ((1, 2, 3, 4), {}, "raw_bind() takes from 1 to 3 positional arguments but 4 were given"),
        ((), {"b": 2}, "raw_bind() missing 1 required positional argument: 'a'"),
        ((1,), {"a": 1}, "raw_bind() got multiple values for argument 'a'"),
        ((1,), {"d": 1}, "raw_bind() got an unexpected keyword argument 'd'"),
    ],
)
def test_raw_argument_binding(args, kwargs, expected):
    if isinstance(expected, str):
        with pytest.raises(TypeError) as info:
            probe.raw_bind(*args, **kwargs)
        assert str(info.value) == expected
    else:
        assert probe.raw_bind(*args, **kwargs) == expected


def test_str_of_an_attribute_converts_it():
    import pathlib

    holder = types.SimpleNamespace(path=pathlib.PurePosixPath("/a/b"), number=3)
    assert probe.str_of_attr(holder, "path") == "/a/b" and type(probe.str_of_attr(holder, "path")) is str
    assert probe.str_of_attr(holder, "number") == "3"


def test_membership_of_a_text_key():
    assert probe.has_key({"id": 1}, "id") and not probe.has_key({"id": 1}, "name")
    with pytest.raises(TypeError):
        probe.has_key(3, "id")


@pytest.mark.parametrize("report", [True, False])
def test_cleanup_calls_keep_the_error_being_raised(report):
    import sys

    calls = []

    class Resource:
        def close(self):
            calls.append("close")

        def broken(self):
            raise KeyError("cleanup failed")

    seen = []
    old, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        for name in ("close", "broken"):
            with pytest.raises(ValueError, match="^pending$"):
                probe.fail_with_cleanup(Resource(), name, report)
    finally:
        sys.unraisablehook = old
    assert calls == ["close"]
    # A failing cleanup is reported (or dropped), never raised in place of the error.
    assert [type(u.exc_value) for u in seen] == ([KeyError] if report else [])
