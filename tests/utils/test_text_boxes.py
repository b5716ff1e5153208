"""banner, title and str_shortener."""
import itertools
import sys

import pytest

# ---------------------------------------------------------------------------
# Models written from the drawing rules, in the interpreter's own string
# operations, against which the module is compared on a grid of shapes.


def pieces_of(text, length):
    return [line[i:i + length] for line in text.splitlines() for i in range(0, len(line), length)]


def model_banner(text, width=80, padding=8, h_margin="-", v_margin="|", align="center"):
    p = padding + 2
    length = width - p
    vertical = "+" + h_margin * (width - 2) + "+"
    left_padding, right_padding = (p - 2) // 2, p - ((p - 2) // 2 + 2)
    rows = []
    for piece in pieces_of(text, length):
        if align.lower() == "right":
            rows.append(v_margin + " " * left_padding + piece.rjust(length) + " " * right_padding + v_margin)
        elif align.lower() == "left":
            rows.append(v_margin + " " * left_padding + piece.ljust(length) + " " * right_padding + v_margin)
        else:
            rows.append(v_margin + piece.center(width - 2) + v_margin)
    return "\n".join([vertical] + rows + [vertical])


def model_title(text, width=80, padding=2, margin="=", align="center"):
    left_padding, right_padding = padding // 2, padding - padding // 2
    lines = []
    for piece in pieces_of(text, width - padding):
        n = len(piece)
        if align.lower() == "left":
            lines.append(margin * left_padding + piece + margin * (width - (left_padding + n)))
        elif align.lower() == "right":
            lines.append(margin * (width - (right_padding + n)) + piece + margin * right_padding)
        else:
            left = (width - n) // 2
            lines.append(margin * left + piece + margin * (width - (n + left)))
    return "\n".join(lines)


# Every line boundary of str.splitlines, characters outside the BMP, a
# surrogate, and lines of many lengths.
TEXTS = [
    "",
    "\n",
    "\r\n\r\n",
    "abc",
    "ab",
    "abcdefghij\n\nxy",
    "one\rtwo\r\nthree\vfour\ffive\x1csix\x1dseven\x1eeight\x85nine\u2028ten\u2029eleven",
    "\n\nleading and trailing boundaries\n\n",
    "é漢😀" * 7 + "\n" + "x" * 31 + "\ud800",
    "tab\tstays inside a line",
]
WIDTHS = [1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 80]
PADDINGS = [-7, -2, -1, 0, 1, 2, 3, 4, 8, 9]
ALIGNS = ["center", "left", "right", "LEFT", "Right", "", "middle"]


def test_banner_matches_the_rules_on_a_grid_of_shapes(utils):
    for text, width, padding, align in itertools.product(TEXTS, WIDTHS, PADDINGS, ALIGNS):
        args = (text, width, padding, "~", "!", align)
        if width <= padding + 2:
            with pytest.raises(ValueError):
                utils.banner(*args)
        else:
            assert utils.banner(*args) == model_banner(*args), args


def test_title_matches_the_rules_on_a_grid_of_shapes(utils):
    for text, width, padding, align in itertools.product(TEXTS, WIDTHS, PADDINGS, ALIGNS):
        args = (text, width, padding, "*", align)
        if width <= padding:
            with pytest.raises(ValueError):
                utils.title(*args)
        else:
            assert utils.title(*args) == model_title(*args), args


class Text(str):
    """A str subclass: split by its (inherited) splitlines method."""


class Lines:
    """Not a str, but has splitlines."""

    def __init__(self, *lines):
        self.lines = list(lines)

    def splitlines(self):
        return self.lines


def test_texts_that_are_not_plain_str_are_split_by_their_own_method(utils):
    for text in TEXTS:
        assert utils.banner(Text(text), 11, 2) == utils.banner(text, 11, 2)
        assert utils.title(Text(text), 11, 2, align="left") == utils.title(text, 11, 2, align="left")
    assert utils.banner(Lines("abc", "", "de"), 9, 0) == utils.banner("abc\nde", 9, 0)
    assert utils.title(Lines("xy"), 4, 0) == "=xy="
    # A line that is not text cannot be drawn; an empty one gives no piece.
    assert utils.banner(Lines(b""), 5, 0) == "+---+\n+---+"
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "bytes"\) to str'):
        utils.banner(Lines(b"ab"), 5, 0)
    with pytest.raises(TypeError, match=r'can only concatenate str \(not "bytes"\) to str'):
        utils.title(b"ab")


# ---------------------------------------------------------------------------
# The worked examples, line by line.

BORDER_11 = "+" + "-" * 9 + "+"


@pytest.mark.parametrize("kwargs, lines", [
    (dict(text="abc", width=11, padding=2), [BORDER_11, "|   abc   |", BORDER_11]),
    (dict(text="abc", width=11, padding=2, align="left"), [BORDER_11, "| abc     |", BORDER_11]),
    (dict(text="abc", width=11, padding=2, align="right"), [BORDER_11, "|     abc |", BORDER_11]),
    (dict(text="abc", width=11, padding=3, align="left"), [BORDER_11, "| abc     |", BORDER_11]),
    (dict(text="abc", width=11, padding=3, align="right"), [BORDER_11, "|    abc  |", BORDER_11]),
    (dict(text="ab", width=11, padding=2), [BORDER_11, "|    ab   |", BORDER_11]),
    (dict(text="abc", width=10, padding=2), ["+--------+", "|  abc   |", "+--------+"]),
    (dict(text="abcdefghij\n\nxy", width=11, padding=2),
     [BORDER_11, "| abcdefg |", "|   hij   |", "|    xy   |", BORDER_11]),
    (dict(text="example banner"), ["+" + "-" * 78 + "+", "|" + " " * 32 + "example banner" + " " * 32 + "|",
                                   "+" + "-" * 78 + "+"]),
    (dict(text=""), ["+" + "-" * 78 + "+"] * 2),
    (dict(text="\n\r\n\u2029"), ["+" + "-" * 78 + "+"] * 2),
    # width = padding + 3: one character per row.
    (dict(text="ab", width=5, padding=2, h_margin="=", v_margin="#"), ["+===+", "# a #", "# b #", "+===+"]),
    # padding true counts as 1, so P = 3; a str subclass passes as margin.
    (dict(text="abc", width=6, padding=True, v_margin=Text(":"), align="Left"), ["+----+", ":abc :", "+----+"]),
    # Negative padding: pieces longer than the field, rows left uncut.
    (dict(text="abcdefgh", width=6, padding=-4, align="left"), ["+----+", "|abcdefgh|", "+----+"]),
    (dict(text="abcdefgh", width=6, padding=-4), ["+----+", "|abcdefgh|", "+----+"]),
])
def test_banner_examples(utils, kwargs, lines):
    assert utils.banner(**kwargs) == "\n".join(lines)


def test_banner_cuts_and_empty_lines(utils):
    # L = 70 with the defaults.
    assert utils.banner("x" * 70).count("\n") == 2
    box = utils.banner("x" * 71).split("\n")
    assert len(box) == 4 and box[2] == "|" + " " * 38 + "x" + " " * 39 + "|"
    assert utils.banner("a\n\nb") == utils.banner("a\nb")
    assert all(len(line) == 80 for line in box)
    # Characters, not bytes.
    assert utils.banner("é漢😀", 9, 0).split("\n")[1] == "|  é漢😀  |"


@pytest.mark.parametrize("kwargs, lines", [
    (dict(text="abc", width=11, padding=2), ["====abc===="]),
    (dict(text="ab", width=11, padding=2), ["====ab====="]),
    (dict(text="abc", width=11, padding=2, align="left"), ["=abc======="]),
    (dict(text="abc", width=11, padding=2, align="right"), ["=======abc="]),
    (dict(text="abc", width=11, padding=3, align="left"), ["=abc======="]),
    (dict(text="abc", width=11, padding=3, align="right"), ["======abc=="]),
    (dict(text="abcdefgh\n\nxy", width=6, padding=2, margin="*"), ["*abcd*", "*efgh*", "**xy**"]),
    (dict(text="example title"), ["=" * 33 + "example title" + "=" * 34]),
    # An even surplus in an odd width: the extra margin character goes right,
    # unlike a banner's centring.
    (dict(text="ab", width=5, padding=0), ["=ab=="]),
    (dict(text="abc", width=3, padding=2), ["=a=", "=b=", "=c="]),
    (dict(text="abcd", width=4, padding=0), ["abcd"]),
    (dict(text="abc", width=5, padding=True, align="LEFT"), ["abc=="]),
    (dict(text="abcdefg", width=4, padding=-2), ["abcdef", "=g=="]),
])
def test_title_examples(utils, kwargs, lines):
    assert utils.title(**kwargs) == "\n".join(lines)


def test_title_of_no_text_is_empty(utils):
    assert utils.title("") == ""
    assert utils.title("\n\n\r\n") == ""
    assert utils.title("x" * 78) == "=" + "x" * 78 + "="
    assert utils.title("x" * 79).split("\n") == ["=" + "x" * 78 + "=", "=" * 39 + "x" + "=" * 40]


# ---------------------------------------------------------------------------
# Validation: the first failing test wins.

BANNER_ERRORS = [
    (dict(v_margin=1), TypeError, "v_marging must be a string. 1 is a <class 'int'>"),
    (dict(v_margin="||", h_margin=None), ValueError,
     "The size of v_margin must be of size 1. || is not of size 1 but of size 2"),
    (dict(v_margin=""), ValueError, "The size of v_margin must be of size 1.  is not of size 1 but of size 0"),
    (dict(h_margin=b"-", width="80"), TypeError, "h_marging must be a string. b'-' is a <class 'bytes'>"),
    (dict(h_margin="--", width="80"), ValueError,
     "The size of h_margin must be of size 1. -- is not of size 1 but of size 2"),
    (dict(width="80", padding=None), TypeError, "width must be an int. 80 is a <class 'str'>"),
    (dict(width=80.0), TypeError, "width must be an int. 80.0 is a <class 'float'>"),
    (dict(padding=None), TypeError, "padding must be an int. None is a <class 'NoneType'>"),
    (dict(width=10), ValueError,
     "The width of the banner is 10, with a padding of size 10. The padding is too big for the width of the "
     "banner. +2 to the padding has been added for the horizontal margin"),
    (dict(width=True, padding=-1), ValueError,
     "The width of the banner is True, with a padding of size 1. The padding is too big for the width of the "
     "banner. +2 to the padding has been added for the horizontal margin"),
    (dict(width=4, padding=2), ValueError,
     "The width of the banner is 4, with a padding of size 4. The padding is too big for the width of the "
     "banner. +2 to the padding has been added for the horizontal margin"),
]

TITLE_ERRORS = [
    (dict(margin=["="]), TypeError, "marging must be a string. ['='] is a <class 'list'>"),
    (dict(margin="==", width=None), ValueError,
     "The size of margin must be of size 1. == is not of size 1 but of size 2"),
    (dict(width=None), TypeError, "width must be an int. None is a <class 'NoneType'>"),
    (dict(padding=2.5), TypeError, "padding must be an int. 2.5 is a <class 'float'>"),
    (dict(width=2), ValueError,
     "The width of the title is 2, with a padding of size 2. The padding is too big for the width of the title. "),
    (dict(width=0, padding=False), ValueError,
     "The width of the title is 0, with a padding of size False. The padding is too big for the width of the "
     "title. "),
]


@pytest.mark.parametrize("kwargs, kind, message", BANNER_ERRORS)
def test_banner_validation(utils, kwargs, kind, message):
    with pytest.raises(kind) as caught:
        utils.banner("text", **kwargs)
    assert type(caught.value) is kind and str(caught.value) == message


@pytest.mark.parametrize("kwargs, kind, message", TITLE_ERRORS)
def test_title_validation(utils, kwargs, kind, message):
    with pytest.raises(kind) as caught:
        utils.title("text", **kwargs)
    assert type(caught.value) is kind and str(caught.value) == message


def test_text_and_align_are_used_as_they_are(utils):
    # The text is asked for its lines only after the checks; align is read last.
    with pytest.raises(TypeError, match="width must be an int"):
        utils.banner(None, width=None)
    for draw in (utils.banner, utils.title):
        with pytest.raises(AttributeError, match="splitlines"):
            draw(12)
        with pytest.raises(AttributeError, match="lower"):
            draw("abc", align=None)
    # Too wide for any string: the interpreter's own refusal.
    with pytest.raises(OverflowError):
        utils.banner("abc", width=2 ** 70)


def test_arguments_by_position_and_keyword(utils):
    assert utils.banner("abc", 11, 2, "=", "#", "left") == utils.banner(
        align="left", v_margin="#", h_margin="=", padding=2, width=11, text="abc")
    assert utils.title("abc", 11, 2, "-", "right") == utils.title(
        align="right", margin="-", padding=2, width=11, text="abc")
    with pytest.raises(TypeError):
        utils.banner()
    with pytest.raises(TypeError):
        utils.title("abc", colour="red")


# ---------------------------------------------------------------------------
# str_shortener


@pytest.mark.parametrize("args, expected", [
    (("a long string will be truncated", 9), "a long..."),
    (("exactly9!", 9), "exactly9!"),
    (("short",), "short"),
    (("x" * 81,), "x" * 77 + "..."),
    (("abcde", 0), "a..."),
    (("abcde", 3), "a..."),
    (("abcd", 0), "abcd"),
    (("abcdef", 0, ""), "a"),
    (("abcdef", 4, ""), "abcd"),
    (("abcdef", 4, "~"), "abc~"),
    (("é漢😀é漢😀", 5, "…"), "é漢😀é…"),
    # Nothing is tested: any sliceable value with a length works.
    (([1, 2, 3, 4, 5, 6], 5, [0]), [1, 2, 3, 4, 0]),
])
def test_str_shortener(utils, args, expected):
    assert utils.str_shortener(*args) == expected


def test_str_shortener_returns_short_text_itself_and_fails_like_the_interpreter(utils):
    text = "fits" * 5
    assert utils.str_shortener(text) is text
    with pytest.raises(TypeError):
        utils.str_shortener("abcdefghijkl", 6.5)  # a slice bound must be an integer
    with pytest.raises(TypeError):
        utils.str_shortener("abc", "9")
    with pytest.raises(TypeError):
        utils.str_shortener(12)


@pytest.mark.parametrize("function", ["banner", "title"])
@pytest.mark.parametrize("width, kind, message", [
    (10**12, MemoryError, ""),
    (2**38 + 5, MemoryError, ""),
    (sys.maxsize, OverflowError, "cannot fit 'int' into an index-sized integer"),
    (2**63, OverflowError, "int too big to convert"),
    (10**30, OverflowError, "int too big to convert"),
])
def test_an_absurd_width_fails_in_the_interpreters_words(utils, function, width, kind, message):
    # A string that size cannot be had: the interpreter's MemoryError (as
    # for "=" * width), or its OverflowError for a width no size can hold.
    with pytest.raises(kind) as caught:
        getattr(utils, function)("text", width=width)
    assert type(caught.value) is kind and str(caught.value) == message
