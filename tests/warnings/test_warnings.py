"""Routing the interpreter's warnings into the "warnings" logger."""
import io
import json
import logging
import os
import subprocess
import sys
import warnings

import pytest

import ombix.log.warnings as ow
from ombix.log.warnings import enable_deprecation_warnings, enable_warnings_to_log, log_warning

DEFAULT_MODULE = r"ombix\..*|__main__"


def texts(caplog):
    return [(r.name, r.levelno, r.getMessage(), r.args) for r in caplog.records]


def test_module_attributes():
    assert ow.__all__ == ["enable_deprecation_warnings", "enable_warnings_to_log"]
    assert ow.logger is logging.getLogger("warnings")
    for name in ("enable_deprecation_warnings", "enable_warnings_to_log", "log_warning"):
        f = getattr(ow, name)
        assert (f.__name__, f.__module__) == (name, "ombix.log.warnings")


def test_loading_changes_no_warning_state():
    code = (
        "import warnings, json\n"
        "before = (repr(warnings.filters), warnings.showwarning)\n"
        "import ombix.log.warnings as ow\n"
        "assert ow.logger.name == 'warnings'\n"
        "print(json.dumps([repr(warnings.filters) == before[0], warnings.showwarning is before[1],\n"
        "                  hasattr(warnings, '_oldshowwarning'), warnings.__name__]))\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == [True, True, False, "warnings"]


@pytest.fixture
def source(tmp_path):
    path = tmp_path / "src.py"
    path.write_text("first = 1\n        indented = call(1)   \n")
    return str(path)


@pytest.mark.parametrize(
    "lineno, line, tail",
    [
        (2, None, "  indented = call(1)\n"),  # read with linecache, stripped
        (2, "", ""),  # an empty line given: nothing appended, linecache not consulted
        (2, "   given  \n", "  given\n"),
        (1, "\t", "  \n"),  # truthy before stripping: two blanks and an empty line
        (99, None, ""),  # no such line
    ],
)
def test_text_forms(warn_log, source, lineno, line, tail):
    assert log_warning(UserWarning("careful"), UserWarning, source, lineno, None, line) is None
    expected = f"{source}:{lineno}:\nUserWarning: careful\n{tail}"
    assert texts(warn_log) == [("warnings", logging.WARNING, expected, ())]


def test_unreadable_source_ends_after_the_message(warn_log, tmp_path):
    log_warning("msg", DeprecationWarning, str(tmp_path / "missing.py"), 3)
    assert warn_log.records[0].getMessage() == f"{tmp_path / 'missing.py'}:3:\nDeprecationWarning: msg\n"


def test_empty_line_does_not_consult_linecache(warn_log, monkeypatch, source):
    import linecache

    def refuse(*args):
        raise AssertionError("linecache consulted")

    monkeypatch.setattr(linecache, "getline", refuse)
    log_warning("m", UserWarning, source, 2, line="")
    assert warn_log.records[0].getMessage() == f"{source}:2:\nUserWarning: m\n"


def test_percent_signs_are_not_interpreted(warn_log):
    log_warning("100% %s %(x)d", RuntimeWarning, "f.py", 1, line="a % b")
    assert warn_log.records[0].getMessage() == "f.py:1:\nRuntimeWarning: 100% %s %(x)d\n  a % b\n"


def test_non_text_arguments_use_their_text_forms(warn_log, tmp_path):
    path = tmp_path / "p.py"
    path.write_text("x = 1\n")
    log_warning(42, FutureWarning, str(path), 1)
    assert warn_log.records[0].getMessage() == f"{path}:1:\nFutureWarning: 42\n  x = 1\n"


class Sink:
    def __init__(self, exc=None):
        self.exc = exc
        self.written = []

    def write(self, text):
        if self.exc:
            raise self.exc
        self.written.append(text)


def test_file_gets_the_same_text(warn_log):
    sink = Sink()
    log_warning("m", UserWarning, "f.py", 7, sink, "code")
    assert sink.written == ["f.py:7:\nUserWarning: m\n  code\n"]
    assert warn_log.records[0].getMessage() == sink.written[0]
    stream = io.StringIO()
    log_warning("m", UserWarning, "f.py", 7, stream, "")
    assert stream.getvalue() == "f.py:7:\nUserWarning: m\n"


@pytest.mark.parametrize("exc", [OSError("disk"), BrokenPipeError(), PermissionError()])
def test_os_error_from_write_is_swallowed(warn_log, exc):
    assert log_warning("m", UserWarning, "f.py", 1, Sink(exc), "") is None
    assert len(warn_log.records) == 1


def test_os_error_while_getting_write_is_swallowed(warn_log):
    class Closed:
        @property
        def write(self):
            raise OSError("closed")

    assert log_warning("m", UserWarning, "f.py", 1, Closed(), "") is None
    assert len(warn_log.records) == 1


@pytest.mark.parametrize(
    "file, category, exc_type",
    [
        (Sink(ValueError("v")), UserWarning, ValueError),
        (object(), UserWarning, AttributeError),  # no write
        (None, "not a class", AttributeError),  # no __name__
    ],
)
def test_other_failures_propagate(warn_log, file, category, exc_type):
    with pytest.raises(exc_type):
        log_warning("m", category, "f.py", 1, file, "")


def test_without_file_nothing_goes_to_stderr(warn_log, capsys):
    log_warning("m", UserWarning, "f.py", 1)
    assert capsys.readouterr() == ("", "")
    assert len(warn_log.records) == 1


def test_enable_warnings_to_log_routes_warnings_into_the_logger(warnings_state, warn_log, capsys):
    enable_warnings_to_log()
    assert warnings.showwarning is log_warning
    warnings.simplefilter("always")
    warnings.warn("routed", UserWarning)
    line = sys._getframe().f_lineno - 1
    assert capsys.readouterr().err == ""
    assert texts(warn_log) == [
        ("warnings", logging.WARNING, f"{__file__}:{line}:\nUserWarning: routed\n" + '  warnings.warn("routed", UserWarning)\n', ())
    ]


def test_enable_warnings_to_log_twice(warnings_state):
    original = warnings.showwarning
    enable_warnings_to_log()
    assert warnings._oldshowwarning is original
    enable_warnings_to_log()
    assert warnings._oldshowwarning is log_warning
    assert warnings.showwarning is log_warning


def test_hook_read_from_module_at_call_time(warnings_state, monkeypatch):
    def other(*args):
        pass

    monkeypatch.setattr(ow, "log_warning", other)
    enable_warnings_to_log()
    assert warnings.showwarning is other


def always_filters():
    return [f for f in warnings.filters if f[0] == "always" and f[2] is DeprecationWarning and f[3] is not None]


def test_enable_deprecation_warnings_adds_one_filter_in_front(warnings_state):
    before = list(warnings.filters)
    enable_deprecation_warnings()
    action, message, category, module, lineno = warnings.filters[0]
    assert (action, message, category, lineno) == ("always", None, DeprecationWarning, 0)
    assert module.pattern == DEFAULT_MODULE
    assert warnings.filters[1:] == before


def test_enable_deprecation_warnings_twice_keeps_one_copy_in_front(warnings_state):
    enable_deprecation_warnings()
    warnings.filterwarnings("ignore", category=UserWarning)
    first = warnings.filters
    enable_deprecation_warnings()
    assert warnings.filters is not first  # replaced, not changed in place
    assert len(always_filters()) == 1
    assert warnings.filters[0][0] == "always" and warnings.filters[1][0] == "ignore"
    enable_deprecation_warnings(r"other\..*")
    assert [f[3].pattern for f in always_filters()] == [r"other\..*", DEFAULT_MODULE]


def test_enable_deprecation_warnings_drops_any_repeated_entry(warnings_state):
    warnings.filters[:] = [("ignore", None, UserWarning, None, 0)] * 3 + [("error", None, Warning, None, 0)]
    enable_deprecation_warnings()
    assert [f[0] for f in warnings.filters] == ["always", "ignore", "error"]


@pytest.mark.parametrize(
    "module, shown",
    [
        ("ombix.log.zarvo", 2),
        ("ombix.x", 2),
        ("__main__", 2),
        ("otherpkg.mod", 0),
        ("ombixish", 0),
        ("myombix.mod", 0),
    ],
)
def test_which_modules_show_deprecations_every_time(warnings_state, module, shown):
    warnings.resetwarnings()
    warnings.filterwarnings("ignore", category=DeprecationWarning)  # the interpreter's own default
    enable_deprecation_warnings()
    seen = []
    warnings.showwarning = lambda *args: seen.append(args)
    registry = {}
    for _ in range(2):
        warnings.warn_explicit("old", DeprecationWarning, "f.py", 3, module=module, registry=registry)
    assert len(seen) == shown


def test_end_to_end_in_a_fresh_process(tmp_path):
    script = tmp_path / "main.py"
    script.write_text(
        "import logging, sys, warnings\n"
        "logging.basicConfig(stream=sys.stdout, format='%(name)s|%(levelname)s|%(message)s')\n"
        "from ombix.log.warnings import enable_deprecation_warnings, enable_warnings_to_log\n"
        "enable_deprecation_warnings()\n"
        "enable_warnings_to_log()\n"
        "for _ in range(2):\n"
        "    warnings.warn('gone', DeprecationWarning)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    env.pop("PYTHONWARNINGS", None)
    out = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True, check=True)
    block = f"warnings|WARNING|{script}:7:\nDeprecationWarning: gone\n  warnings.warn('gone', DeprecationWarning)\n\n"
    assert out.stdout == block * 2
    assert out.stderr == ""


def test_none_arguments_take_their_text_form(warn_log):
    log_warning(None, UserWarning, None, None, None, "")
    assert warn_log.records[0].getMessage() == "None:None:\nUserWarning: None\n"
