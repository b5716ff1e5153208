import io
import logging
import sys

import pytest


def test_defaults_follow_the_current_standard_output(zarvo, logger, monkeypatch, fixed_time):
    handler = zarvo.ScreenHandler()
    assert handler.coloured is True and type(handler.formatter) is zarvo.ColouredScreenFormatter
    assert handler.stream is sys.stdout and handler.level == logging.NOTSET
    logger.addHandler(handler)
    replaced = io.StringIO()
    monkeypatch.setattr(sys, "stdout", replaced)
    logger.warning("w")
    assert replaced.getvalue() == "2020-05-04T13:45:10: %TESTING" + logger.name[len("ombix.testing"):] + \
        "-WARNING: \x1b[33mw\x1b[0m\x1b[39m\n"


def test_own_stream_and_back_to_standard_output(zarvo, logger, monkeypatch, fixed_time):
    own, out = io.StringIO(), io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    handler = zarvo.ScreenHandler(own, coloured=False)
    logger.addHandler(handler)
    logger.info("a\nb\nc")
    handler.stream = None
    logger.info("d")
    app = logger.name.split(".")[1].upper()
    assert own.getvalue() == "".join(f"2020-05-04T13:45:10: %{app}-INFO: {x}\n" for x in "abc")
    assert out.getvalue() == f"2020-05-04T13:45:10: %{app}-INFO: d\n"


def test_coloured_property_keeps_the_value_and_makes_a_new_formatter(zarvo):
    handler = zarvo.ScreenHandler(io.StringIO())
    first = handler.formatter
    handler.coloured = True
    assert handler.formatter is not first and type(handler.formatter) is zarvo.ColouredScreenFormatter
    handler.coloured = 0
    assert handler.coloured == 0 and handler.coloured is not False
    assert type(handler.formatter) is zarvo.ScreenFormatter
    handler.coloured = "yes"
    assert handler.coloured == "yes" and type(handler.formatter) is zarvo.ColouredScreenFormatter

    class Undecided:
        def __bool__(self):
            raise RuntimeError("no truth")
    before = handler.formatter
    with pytest.raises(RuntimeError):
        handler.coloured = Undecided()
    assert isinstance(handler.coloured, Undecided) and handler.formatter is before


def test_text_form(zarvo, monkeypatch):
    assert str(zarvo.ScreenHandler()) == "< ScreenHandler - " + str(sys.stdout.name) + " >"
    monkeypatch.setattr(sys, "stdout", sys.__stdout__)
    assert str(zarvo.ScreenHandler()) == "< ScreenHandler - <stdout> >"

    class Mine(zarvo.ScreenHandler):
        pass
    assert str(Mine(sys.__stderr__)) == "< Mine - <stderr> >"
    with pytest.raises(AttributeError):
        str(zarvo.ScreenHandler(io.StringIO()))
    with pytest.raises(TypeError):
        zarvo.ScreenHandler(None, True, 3)


def test_write_errors_are_reported_and_the_handler_stays_usable(zarvo, logger, capsys):
    out = io.StringIO()
    handler = zarvo.ScreenHandler(out, coloured=False)
    logger.addHandler(handler)
    logger.info("%d", "not a number")
    assert "Logging error" in capsys.readouterr().err and out.getvalue() == ""
    logger.info("fine")
    assert out.getvalue().endswith("fine\n")
