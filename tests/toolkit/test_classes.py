"""Classes created in C++ on Python bases: members, names, state, MRO."""
import argparse
import collections
import json
import logging

import pytest

import ombix._toolkit_probe as probe
from ombix.log import colour

MODULE = "ombix._toolkit_probe"


def record(msg="hi", args=None, **extra):
    return logging.makeLogRecord({"msg": msg, "args": args, **extra})


@pytest.mark.parametrize(
    "cls, bases",
    [
        (probe.Fmt, (logging.Formatter,)),
        (probe.Record, (logging.LogRecord,)),
        (probe.ListHandler, (logging.Handler,)),
        (probe.CountingDict, (dict,)),
        (probe.LowerDict, (collections.UserDict,)),
        (probe.PipeHelp, (argparse.RawTextHelpFormatter,)),
        (probe.LoudColourizer, (colour.ColourizingFormatter,)),
        (probe.Left, (probe.Base,)),
    ],
)
def test_class_names_and_bases(cls, bases):
    assert cls.__bases__ == bases
    assert cls.__module__ == MODULE
    assert cls.__qualname__ == cls.__name__
    assert getattr(probe, cls.__name__) is cls
    assert isinstance(cls.__dict__, type(object.__dict__))  # a real class namespace
    assert repr(cls) == f"<class '{MODULE}.{cls.__name__}'>"


def test_docs_are_exact_with_no_signature():
    assert probe.Fmt.__doc__ == "Formatter made in C++."
    assert probe.Fmt.format.__doc__ == "Format the record behind the prefix."
    assert probe.Fmt.create.__doc__ == "Build one for a template."
    assert probe.Fmt.double.__doc__ == "Twice the value."
    assert probe.Fmt.calls.__doc__ == "Number of format calls."
    assert probe.Fmt.prefix.__doc__ == "Text put before every line."
    assert probe.ListHandler.__doc__ == "Keeps formatted records in a list."
    # No doc given: None, and no rendered signature either.
    assert probe.Fmt.__init__.__doc__ is None
    assert probe.Record.__doc__ is None


@pytest.mark.parametrize(
    "func, name, qualname",
    [
        (probe.Fmt.format, "format", "Fmt.format"),
        (probe.Fmt.__dict__["create"].__func__, "create", "Fmt.create"),
        (probe.Fmt.double, "double", "Fmt.double"),
        (probe.Fmt.calls.fget, "calls", "Fmt.calls"),
        (probe.Fmt.prefix.fset, "prefix", "Fmt.prefix"),
        (probe.Record.getMessage, "getMessage", "Record.getMessage"),
        (probe.greet, "greet", "greet"),
    ],
)
def test_method_names(func, name, qualname):
    assert func.__name__ == name
    assert func.__qualname__ == qualname
    assert func.__module__ == MODULE


def test_method_kinds_bind_like_python_ones():
    f = probe.Fmt("%(message)s")
    assert f.format.__self__ is f and f.format.__func__ is probe.Fmt.format
    assert isinstance(probe.Fmt.__dict__["create"], classmethod)
    assert isinstance(probe.Fmt.__dict__["double"], staticmethod)
    assert isinstance(probe.Fmt.__dict__["calls"], property)
    assert probe.Fmt.double(21) == 42 and f.double("ab") == "abab"
    assert probe.Fmt.KIND == "probe"


def test_formatter_state_lives_in_instance_dict():
    f = probe.Fmt("%(levelname)s:%(message)s", prefix="# ")
    r = record("x %s", ("y",), levelname="INFO")
    assert f.format(r) == "# INFO:x y"
    assert f.format(r) == "# INFO:x y"
    assert f.calls == 2
    assert vars(f)["_calls"] == 2 and vars(f)["_prefix"] == "# "
    # Inherited state from logging.Formatter.__init__ sits beside it.
    assert vars(f)["_fmt"] == "%(levelname)s:%(message)s"
    f.prefix = "> "
    assert vars(f)["_prefix"] == "> "
    for value in (3, None):  # None reaches the setter too, as in a Python property
        with pytest.raises(TypeError, match="^prefix must be text$"):
            f.prefix = value
    with pytest.raises(AttributeError):
        f.calls = 5
    f.anything = 1  # open instance dict, as for a Python class
    assert f.anything == 1


def test_classmethod_builds_the_subclass_it_is_called_on():
    class Sub(probe.Fmt):
        pass

    s = Sub.create("%(message)s")
    assert type(s) is Sub
    assert s.format(record("m")) == ">m"


def test_python_subclass_overrides_and_calls_back_into_cpp():
    class Bracket(probe.Fmt):
        def format(self, rec):
            return "[" + super().format(rec) + "]"

    b = Bracket("%(message)s", prefix="")
    assert b.format(record("z")) == "[z]"
    assert b.calls == 1
    assert Bracket.__mro__[1:3] == (probe.Fmt, logging.Formatter)


def test_log_record_subclass_through_the_record_factory(monkeypatch):
    r = probe.Record("n", logging.INFO, "/p.py", 3, "hello %s", ("you",), None)
    assert r.getMessage() == "HELLO YOU"
    assert r.made_in == "C++" and r.lineno == 3 and vars(r)["name"] == "n"
    monkeypatch.setattr(logging, "_logRecordFactory", probe.Record)
    made = logging.getLogger("probe.factory").makeRecord("n", logging.WARNING, "f", 1, "a%s", ("b",), None)
    assert type(made) is probe.Record and made.getMessage() == "AB"


def test_handler_subclass_with_formatter():
    logger = logging.getLogger("probe.handler")
    h = probe.ListHandler()
    h.setFormatter(probe.Fmt("%(levelname)s %(message)s", prefix=""))
    logger.addHandler(h)
    try:
        logger.warning("careful %d", 1)
    finally:
        logger.removeHandler(h)
    assert h.lines == ["WARNING careful 1"]
    assert h.level == logging.NOTSET and h.lock is not None
    assert probe.ListHandler(logging.ERROR).level == logging.ERROR


def test_dict_subclass():
    d = probe.CountingDict(a=5)
    assert d["missing"] == 0 and "missing" in d  # __missing__ stored it
    assert d.bump("b") == 1 and d.bump("b") == 2
    assert d == {"a": 5, "missing": 0, "b": 2}
    assert d.total == 7
    assert vars(d) == {"last": "b"}  # state beside the items
    assert json.loads(json.dumps(d)) == {"a": 5, "missing": 0, "b": 2}


def test_userdict_subclass():
    d = probe.LowerDict({"Key": 1})
    d["OTHER"] = 2
    assert d.data == {"key": 1, "other": 2}
    assert d["KEY"] == 1 and "oThEr" in d and "nope" not in d
    with pytest.raises(KeyError):
        d["nope"]


def test_argparse_help_formatter_subclass():
    parser = argparse.ArgumentParser(prog="p", formatter_class=probe.PipeHelp)
    parser.add_argument("--x", help="first\n  second")
    text = parser.format_help()
    assert "| first\n" in text and "|   second\n" in text


@pytest.mark.parametrize(
    "extra, expected",
    [
        ({}, "!msg"),
        ({"colour": "red"}, "!\x1b[31mmsg\x1b[0m\x1b[39m"),
    ],
)
def test_class_on_a_base_from_another_extension_module(extra, expected):
    f = probe.LoudColourizer("%(coloured_message)s")
    assert f.format(record("msg", **extra)) == expected


def test_cooperative_super_through_a_diamond():
    class Both(probe.Left, probe.Right):
        pass

    class Mixin(probe.Base):
        def chain(self):
            return ["Mixin"] + super().chain()

    class Woven(probe.Left, Mixin, probe.Right):
        pass

    assert probe.Left().chain() == ["Left", "Base"]
    assert Both().chain() == ["Left", "Right", "Base"]
    assert Woven().chain() == ["Left", "Mixin", "Right", "Base"]
