"""ColourizingFormatter and ColouredLogLevelFormatter on real log records."""
import io
import logging

import pytest

from ombix.log import colour
from ombix.log.colour import ColourizingFormatter, ColouredLogLevelFormatter, FgColour, Palette, Style

RESET = "\x1b[0m\x1b[39m"
CYAN, YELLOW, RED, BLUE = "\x1b[36m", "\x1b[33m", "\x1b[31m", "\x1b[34m"
BOLD = "\x1b[1m"
BG_WHITE = "\x1b[47m"
TEMPLATE = "%(levelname)s %(coloured_message)s"


def make_record(level=logging.INFO, msg="hello", args=(), **extra):
    return logging.getLogger("colour.test").makeRecord("colour.test", level, __file__, 1, msg, args, None, extra=extra)


def coloured(formatter_cls, record):
    formatter_cls(TEMPLATE).format(record)
    return record.coloured_message


def test_classes():
    assert ColourizingFormatter.__bases__ == (logging.Formatter,)
    assert ColouredLogLevelFormatter.__bases__ == (ColourizingFormatter,)
    for cls in (ColourizingFormatter, ColouredLogLevelFormatter):
        assert cls.__module__ == "ombix.log.colour" and cls.__qualname__ == cls.__name__
        assert "__init__" not in vars(cls)


def test_level_map():
    lm = ColouredLogLevelFormatter.LEVEL_MAP
    assert sorted(lm) == [logging.DEBUG, logging.WARNING, logging.ERROR, logging.CRITICAL]
    assert lm[logging.DEBUG]("m") == CYAN + "m" + RESET
    assert lm[logging.WARNING]("m") == YELLOW + "m" + RESET
    assert lm[logging.ERROR]("m") == RED + "m" + RESET
    assert lm[logging.CRITICAL]("m") == BOLD + RED + "m" + RESET
    # Stored as plain callables: reading them through an instance binds nothing.
    f = ColouredLogLevelFormatter()
    assert f.LEVEL_MAP[logging.CRITICAL]("m") == BOLD + RED + "m" + RESET


LEVEL_OUTCOMES = [
    # level, extra, coloured_message under ColouredLogLevelFormatter,
    # its _apply_colour result, whether the record's own attributes name a member
    (logging.INFO, {}, "hello", False, False),
    (logging.DEBUG, {}, CYAN + "hello" + RESET, True, False),
    (logging.WARNING, {}, YELLOW + "hello" + RESET, True, False),
    (logging.ERROR, {}, RED + "hello" + RESET, True, False),
    (logging.CRITICAL, {}, BOLD + RED + "hello" + RESET, True, False),
    (25, {}, "hello", False, False),  # a custom level between two standard ones
    (logging.DEBUG, {"colour": "red"}, RED + "hello" + RESET, False, True),
    (logging.DEBUG, {"colour": "Red"}, RED + "hello" + RESET, False, True),
    (logging.INFO, {"colour": "bright_cyan"}, "\x1b[96mhello" + RESET, False, True),
    (logging.WARNING, {"colour": "no such colour"}, YELLOW + "hello" + RESET, True, False),
    (logging.WARNING, {"colour": "bright red"}, YELLOW + "hello" + RESET, True, False),
    (logging.WARNING, {"colour": "null"}, YELLOW + "hello" + RESET, True, False),
    (logging.INFO, {"colour": "blue", "bg_colour": "white", "style": "bold"}, BLUE + BG_WHITE + BOLD + "hello" + RESET, False, True),
    (logging.INFO, {"style": "bold", "colour": "blue"}, BLUE + BOLD + "hello" + RESET, False, True),
    (logging.ERROR, {"bg_colour": "WHITE"}, BG_WHITE + "hello" + RESET, False, True),
    (logging.ERROR, {"style": "reset"}, RESET + "hello" + RESET, False, True),
    (logging.ERROR, {"colour": "reset"}, RED + "hello" + RESET, True, False),  # RESET is no FgColour member
]  # fmt: skip


@pytest.mark.parametrize("level, extra, expected, result, own", LEVEL_OUTCOMES)
def test_coloured_log_level_formatter_outcomes(level, extra, expected, result, own):
    record = make_record(level, **extra)
    f = ColouredLogLevelFormatter(TEMPLATE)
    assert f.format(record) == f"{record.levelname} {expected}"
    assert record.coloured_message == expected
    assert f._apply_colour(record) is result


@pytest.mark.parametrize("level, extra, expected, result, own", LEVEL_OUTCOMES)
def test_colourizing_formatter_uses_only_record_colours(level, extra, expected, result, own):
    record = make_record(level, **extra)
    f = ColourizingFormatter(TEMPLATE)
    assert f.format(record) == f"{record.levelname} {expected if own else 'hello'}"
    assert f._apply_colour(record) is own


def test_message_arguments_are_merged_before_colouring():
    record = make_record(logging.ERROR, "a %s %d%%", ("b", 5))
    assert coloured(ColouredLogLevelFormatter, record) == RED + "a b 5%" + RESET


def test_multi_line_message_is_wrapped_as_one_text():
    record = make_record(logging.DEBUG, "one\ntwo")
    assert coloured(ColouredLogLevelFormatter, record) == CYAN + "one\ntwo" + RESET


def test_records_through_a_logger_with_extra():
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(ColouredLogLevelFormatter("%(coloured_message)s|%(message)s"))
    logger = logging.getLogger("colour.through")
    logger.propagate = False
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        logger.debug("d")
        logger.info("i")
        logger.info("g", extra={"colour": "green", "style": "light"})
    finally:
        logger.removeHandler(handler)
    assert stream.getvalue().splitlines() == [
        CYAN + "d" + RESET + "|d",
        "i|i",
        "\x1b[32m\x1b[2mg" + RESET + "|g",
    ]


@pytest.mark.parametrize(
    "value, exc_type",
    [(None, AttributeError), (3, AttributeError), (FgColour.RED, AttributeError), (b"red", TypeError)],
)
@pytest.mark.parametrize("attr", ["colour", "bg_colour", "style"])
def test_non_text_colour_attribute_propagates_and_sets_nothing(attr, value, exc_type):
    record = make_record(logging.DEBUG, **{attr: value})
    with pytest.raises(exc_type):
        ColouredLogLevelFormatter(TEMPLATE).format(record)
    assert not hasattr(record, "coloured_message")


def test_failure_keeps_an_earlier_coloured_message():
    record = make_record(logging.DEBUG)
    f = ColouredLogLevelFormatter(TEMPLATE)
    f.format(record)
    record.colour = None
    with pytest.raises(AttributeError):
        f.format(record)
    assert record.coloured_message == CYAN + "hello" + RESET


def test_record_without_message_is_an_attribute_error():
    record = make_record(logging.DEBUG)
    with pytest.raises(AttributeError, match="message"):
        ColouredLogLevelFormatter(TEMPLATE).formatMessage(record)


def test_coloured_message_is_recomputed_on_every_call():
    record = make_record(logging.DEBUG)
    f = ColouredLogLevelFormatter(TEMPLATE)
    f.format(record)
    record.levelno = logging.INFO
    f.format(record)
    assert record.coloured_message == "hello"


def test_level_map_override_in_a_subclass():
    class Loud(ColouredLogLevelFormatter):
        LEVEL_MAP = {logging.INFO: lambda msg: "<" + msg + ">"}

    assert coloured(Loud, make_record(logging.INFO)) == "<hello>"
    assert coloured(Loud, make_record(logging.DEBUG)) == "hello"  # the whole table is replaced
    assert coloured(Loud, make_record(logging.INFO, colour="red")) == RED + "hello" + RESET


def test_falsy_paintbrush_means_no_level_colour():
    class NoBrush(ColouredLogLevelFormatter):
        LEVEL_MAP = {logging.DEBUG: None}

    record = make_record(logging.DEBUG)
    record.message = record.getMessage()
    assert NoBrush()._apply_colour(record) is False
    assert record.coloured_message == "hello"


def test_apply_colour_override_is_called_by_format_message():
    class Tagged(ColourizingFormatter):
        def _apply_colour(self, record):
            record.coloured_message = "tag:" + record.message
            return "ignored"

    assert Tagged(TEMPLATE).format(make_record()) == "INFO tag:hello"


class Plain(logging.Formatter):
    """Stands for the plain screen formatter that follows in a coloured class."""

    def formatMessage(self, record):
        return "plain[" + super().formatMessage(record) + "]"


def test_format_message_is_cooperative_under_a_subclass_with_another_formatter():
    class Screen(ColouredLogLevelFormatter, Plain):
        pass

    assert Screen.__mro__[1:4] == (ColouredLogLevelFormatter, ColourizingFormatter, Plain)
    record = make_record(logging.WARNING)
    assert Screen(TEMPLATE).format(record) == f"plain[WARNING {YELLOW}hello{RESET}]"


def test_format_message_per_line_part_colours_each_part():
    # A formatter that fills the template once per line, as the structured formatters do.
    class PerLine(ColouredLogLevelFormatter):
        def format(self, record):
            record.message = record.getMessage()
            lines = []
            for part in record.message.split("\n"):
                record.message = part
                lines.append(self.formatMessage(record))
            return "\n".join(lines)

    out = PerLine("%(coloured_message)s").format(make_record(logging.ERROR, "a\nb"))
    assert out == f"{RED}a{RESET}\n{RED}b{RESET}"


def test_enumerations_are_read_from_the_module_at_call_time(monkeypatch):
    class Fake(Palette):
        RED = FgColour.GREEN

    monkeypatch.setattr(colour, "FgColour", Fake)
    assert coloured(ColourizingFormatter, make_record(colour="red")) == "\x1b[32mhello" + RESET


def test_style_reset_wins_over_level_for_critical():
    record = make_record(logging.CRITICAL, style="RESET")
    assert coloured(ColouredLogLevelFormatter, record) == RESET + "hello" + RESET
    assert Style.RESET.apply("hello") == record.coloured_message
