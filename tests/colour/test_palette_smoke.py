from ombix.log.colour import BgColour, FgColour, Palette, Style


def test_paint_puts_every_sequence_before_the_text_and_one_reset_after():
    assert Palette.paint("x", FgColour.RED, BgColour.WHITE, Style.BOLD) == "\x1b[31m\x1b[47m\x1b[1mx\x1b[0m\x1b[39m"
