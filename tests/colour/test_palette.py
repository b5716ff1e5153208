"""The escape-sequence enumerations and the Palette operations."""
import enum
import pickle

import pytest

from ombix.log import colour
from ombix.log.colour import BgColour, FgColour, Palette, Style

RESET = "\x1b[0m\x1b[39m"

COLOUR_NAMES = [
    "BLACK", "RED", "GREEN", "YELLOW", "BLUE", "MAGENTA", "CYAN", "WHITE",
    "BRIGHT_BLACK", "BRIGHT_RED", "BRIGHT_GREEN", "BRIGHT_YELLOW",
    "BRIGHT_BLUE", "BRIGHT_MAGENTA", "BRIGHT_CYAN", "BRIGHT_WHITE",
]  # fmt: skip
FG_CODES = [30, 31, 32, 33, 34, 35, 36, 37, 90, 91, 92, 93, 94, 95, 96, 97]


def test_members_in_order_with_their_values():
    assert [(m.name, m.value) for m in Style] == [("BOLD", "\x1b[1m"), ("LIGHT", "\x1b[2m"), ("RESET", RESET)]
    assert [(m.name, m.value) for m in FgColour] == [(n, f"\x1b[{c}m") for n, c in zip(COLOUR_NAMES, FG_CODES)]
    assert [(m.name, m.value) for m in BgColour] == [(n, f"\x1b[{c + 10}m") for n, c in zip(COLOUR_NAMES, FG_CODES)]


def test_classes_and_bases():
    assert Palette.__bases__ == (object,)
    for cls in (Style, FgColour, BgColour):
        assert cls.__bases__ == (Palette, enum.Enum)
        assert cls.__module__ == "ombix.log.colour"
        assert all(isinstance(m, Palette) for m in cls)
    assert [k for k in vars(Palette) if not k.startswith("__")] == ["apply", "mix", "paint"]
    assert Palette.mix.__doc__ == "mixes multiple colors together and return one color code"
    assert not hasattr(colour, "__all__")


def test_members_are_enum_members_not_text():
    assert FgColour.RED is FgColour["RED"] is FgColour("\x1b[31m")
    assert FgColour.RED != BgColour.RED and FgColour.RED.value != BgColour.RED.value
    assert FgColour.RED != "\x1b[31m" and not isinstance(FgColour.RED, str)
    assert all(bool(m) for cls in (Style, FgColour, BgColour) for m in cls)
    assert pickle.loads(pickle.dumps(BgColour.BRIGHT_CYAN)) is BgColour.BRIGHT_CYAN


@pytest.mark.parametrize(
    "colours, expected",
    [
        ((), ""),
        ((None,), ""),
        ((None, 0, ""), ""),
        ((None, FgColour.RED), "\x1b[31m"),
        ((FgColour.BLUE, BgColour.WHITE, Style.BOLD), "\x1b[34m\x1b[47m\x1b[1m"),
        ((Style.LIGHT, None, FgColour.BRIGHT_GREEN), "\x1b[2m\x1b[92m"),
    ],
)
def test_mix(colours, expected):
    assert Palette.mix(*colours) == expected
    assert FgColour.mix(*colours) == expected  # a class method reachable from every enumeration


@pytest.mark.parametrize(
    "colours, expected",
    [
        ((FgColour.RED, BgColour.WHITE, Style.BOLD), "\x1b[31m\x1b[47m\x1b[1mx" + RESET),
        ((None, FgColour.GREEN), "\x1b[32mx" + RESET),
        ((FgColour.CYAN,), "\x1b[36mx" + RESET),
        ((Style.RESET,), RESET + "x" + RESET),
    ],
)
def test_paint(colours, expected):
    assert Palette.paint("x", *colours) == expected


@pytest.mark.parametrize("colours", [(), (None,), (None, None, None), (0, "")])
@pytest.mark.parametrize("msg", ["text", "", 5, None, b"raw"])
def test_paint_without_a_colour_returns_msg_itself(msg, colours):
    assert Palette.paint(msg, *colours) is msg


@pytest.mark.parametrize("member", [FgColour.CYAN, BgColour.BRIGHT_RED, Style.BOLD, Style.RESET])
def test_apply_is_paint_with_one_colour(member):
    assert member.apply("m") == member.value + "m" + RESET
    assert member.apply("m") == Palette.paint("m", member)
    assert member.apply("a\nb") == member.value + "a\nb" + RESET


def test_multi_line_text_is_wrapped_once():
    assert Palette.paint("a\nb", FgColour.RED) == "\x1b[31ma\nb" + RESET


@pytest.mark.parametrize(
    "call",
    [
        lambda: FgColour.RED.apply(3),
        lambda: FgColour.RED.apply(None),
        lambda: Palette.paint(3, FgColour.RED),
        lambda: Palette.paint(b"x", FgColour.RED),
    ],
)
def test_non_text_msg_with_a_colour_is_a_type_error(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("call", [lambda: Palette.mix("red"), lambda: Palette.paint("x", "RED"), lambda: Palette.mix(1)])
def test_truthy_non_member_colour_is_an_attribute_error(call):
    with pytest.raises(AttributeError):
        call()


def test_reset_is_read_from_the_module_at_call_time(monkeypatch):
    class Fake(enum.Enum):
        RESET = "<r>"

    monkeypatch.setattr(colour, "Style", Fake)
    assert FgColour.RED.apply("x") == "\x1b[31mx<r>"
    assert Palette.paint("x", FgColour.RED) == "\x1b[31mx<r>"
