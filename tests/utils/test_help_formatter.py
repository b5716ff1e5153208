"""ExtendableFormatter on real argparse parsers."""
import argparse
import contextlib
import io

import pytest


@pytest.fixture
def formatter(utils):
    """The class, with its two process-wide lists emptied for the test and
    given back their entries afterwards."""
    cls = utils.ExtendableFormatter
    helps, usages = cls.helps, cls.usages
    saved = list(helps), list(usages)
    helps.clear()
    usages.clear()
    yield cls
    cls.helps, cls.usages = helps, usages
    helps[:], usages[:] = saved


def parser(formatter_class, prog="runner"):
    p = argparse.ArgumentParser(prog=prog, description="Runs things.\n  keeps  its breaks",
                                formatter_class=formatter_class)
    p.add_argument("--count", type=int, help="how many\nper line")
    p.add_argument("target")
    return p


def error_output(p, argv):
    err = io.StringIO()
    with contextlib.redirect_stderr(err), pytest.raises(SystemExit):
        p.parse_args(argv)
    return err.getvalue()


def test_with_empty_lists_every_text_is_the_base_formatters(formatter):
    ours, base = parser(formatter), parser(argparse.RawTextHelpFormatter)
    assert issubclass(formatter, argparse.RawTextHelpFormatter)
    assert ours.format_help() == base.format_help()
    assert ours.format_usage() == base.format_usage()
    assert error_output(ours, []) == error_output(base, [])
    assert "  keeps  its breaks" in ours.format_help()


def test_help_blocks_follow_the_help_usage_and_error_texts(formatter):
    base = parser(argparse.RawTextHelpFormatter)
    formatter.helps.append("Extra block one\n")
    formatter.helps.append("  block two")
    ours = parser(formatter)
    assert ours.format_help() == base.format_help() + "\nExtra block one\n\n  block two"
    # Usage and error texts are formatted as help texts too, so the blocks
    # follow them as well.
    assert ours.format_usage() == base.format_usage() + "\nExtra block one\n\n  block two"
    assert error_output(ours, []).startswith(base.format_usage() + "\nExtra block one\n\n  block two")


def test_usage_fragments_run_together_after_the_stripped_usage(formatter):
    base = parser(argparse.RawTextHelpFormatter)
    formatter.usages.extend(["[--extra]", " <more>"])
    ours = parser(formatter)
    base_usage = base.format_usage()
    assert base_usage.endswith("\n")
    assert ours.format_usage() == base_usage.strip() + " [--extra] <more>\n"
    # The usage's own closing line breaks become exactly one newline.
    assert ours.format_help().startswith(base_usage.strip() + " [--extra] <more>\nRuns things.")
    # The method itself passes its positional arguments through unchanged.
    actions = base._actions
    raw = argparse.RawTextHelpFormatter("runner")._format_usage(None, actions, [], "use: ")
    assert formatter("runner")._format_usage(None, actions, [], "use: ") == raw.strip() + " [--extra] <more>\n"
    assert raw.endswith("\n\n")
    with pytest.raises(TypeError):
        formatter("runner")._format_usage(None, actions, [], prefix="use: ")


def test_lists_belong_to_the_class(formatter, utils):
    one, two = formatter("a"), formatter("b")
    assert one.helps is two.helps is formatter.helps
    one.helps.append("seen everywhere")
    assert parser(formatter, "other").format_help().endswith("\nseen everywhere")
    assert utils.ExtendableFormatter.helps == ["seen everywhere"]
    # An attribute of a single instance takes their place for it alone.
    two.helps = []
    two.usages = ["[solo]"]
    base = argparse.RawTextHelpFormatter("b")
    assert two.format_help() == base.format_help()
    assert formatter("c").format_help().endswith("seen everywhere")


@pytest.mark.parametrize("helps", [["fine", 3], ("a tuple",), None])
def test_entries_that_are_not_text_fail_the_join(formatter, helps):
    ours = parser(formatter)
    if isinstance(helps, list):
        formatter.helps.extend(helps)
    else:
        formatter.helps = helps
    with pytest.raises(TypeError):
        ours.format_help()
