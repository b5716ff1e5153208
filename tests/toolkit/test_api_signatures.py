"""The package's API explains itself: every public callable of the eleven
extension modules has a signature that inspect (and so help()) can read and
a one-line doc, and arguments that do not fit are reported as a def with
the same parameters reports them."""

import asyncio
import importlib
import inspect
import pydoc
import re

import pytest

MODULES = [
    "ombix.log.colour",
    "ombix.log.warnings",
    "ombix.log.zarvo",
    "ombix.log.utils",
    "ombix.log.commands.parser.base",
    "ombix.log.commands.parser.xml",
    "ombix.log.commands.parser.yaml",
    "ombix.log.commands.archive",
    "ombix.log.commands.parser.live",
    "ombix.log.commands.server",
    "ombix.log.commands.logs",
]


def public_callables():
    """(label, object, own doc) of every module function, class and public
    method (class and static methods included, properties left out) that the
    modules define themselves."""
    for modname in MODULES:
        module = importlib.import_module(modname)
        for name, obj in vars(module).items():
            if name.startswith("_") or getattr(obj, "__module__", None) != modname:
                continue
            if inspect.isclass(obj):
                yield f"{modname}.{name}", obj, vars(obj).get("__doc__")
                for attr, raw in vars(obj).items():
                    if attr.startswith("_") or isinstance(raw, property):
                        continue
                    if isinstance(raw, (classmethod, staticmethod)):
                        doc = raw.__func__.__doc__
                    elif callable(raw):
                        doc = raw.__doc__
                    else:
                        continue
                    yield f"{modname}.{name}.{attr}", getattr(obj, attr), doc
            elif callable(obj):
                yield f"{modname}.{name}", obj, obj.__doc__


CALLABLES = list(public_callables())


def python_twin_has_no_signature(cls):
    """A class statement with the same bases and no constructor of its own
    (a dict subclass, say) has no signature either."""
    twin = type("Twin", cls.__bases__, {})
    try:
        inspect.signature(twin)
    except ValueError:
        return True
    return False


def test_walk_reaches_every_module():
    modules = {label.rsplit(".", 1)[0] for label, _, _ in CALLABLES} | {
        label.rsplit(".", 2)[0] for label, _, _ in CALLABLES
    }
    assert set(MODULES) <= modules
    assert len(CALLABLES) > 100


@pytest.mark.parametrize("label, obj, doc", CALLABLES, ids=[c[0] for c in CALLABLES])
def test_signature_and_one_line_doc(label, obj, doc):
    assert doc and doc.strip().splitlines()[0].strip(), f"{label} has no doc"
    try:
        sig = inspect.signature(obj)
    except ValueError:
        # Only where a class statement would have none either.
        assert inspect.isclass(obj) and python_twin_has_no_signature(obj), label
        return
    # help() renders it: the name with its parameters, then the doc.
    text = pydoc.render_doc(obj, renderer=pydoc.plaintext)
    if not inspect.isclass(obj):
        # (3.13 lays a long signature out one parameter a line)
        flat = re.sub(r"\s+", "", text.replace("(...)", ""))
        assert re.sub(r"\s+", "", f"{label.rsplit('.', 1)[1]}{sig}") in flat
    assert doc.strip().splitlines()[0].strip() in text


def params(obj):
    return [(p.name, p.kind.name, p.default) for p in inspect.signature(obj).parameters.values()]


E = inspect.Parameter.empty


def test_signatures_name_parameters_and_defaults():
    from ombix.log import colour, utils, warnings as owarnings, zarvo
    from ombix.log.commands import archive, server

    handler = zarvo.TaskLogHandler
    assert params(handler.enableForked) == [("self", "POSITIONAL_OR_KEYWORD", E), ("consolidate", "POSITIONAL_OR_KEYWORD", False)]
    assert params(handler.disableForked) == [("self", "POSITIONAL_OR_KEYWORD", E)]
    assert params(handler.next_fork_logfile) == [
        ("self", "POSITIONAL_OR_KEYWORD", E),
        ("logfile", "POSITIONAL_OR_KEYWORD", E),
        ("consolidate", "POSITIONAL_OR_KEYWORD", None),
    ]
    assert params(handler.consolidate_next_forked_logfile) == [("self", "POSITIONAL_OR_KEYWORD", E)]
    assert params(handler.forked) == [("instance", "POSITIONAL_OR_KEYWORD", E)]
    assert params(handler.forked_finalizer)[1:] == [
        ("parent_logfile", "POSITIONAL_OR_KEYWORD", E),
        ("delete", "POSITIONAL_OR_KEYWORD", True),
    ]
    assert str(inspect.signature(handler)) == "(logfile, mode='a', encoding=None, coloured=False)"
    assert str(inspect.signature(zarvo.ScreenHandler)) == "(stream=None, coloured=True)"
    # Raw entry points declare theirs in the doc's first line.
    assert str(inspect.signature(zarvo.ScreenFormatter)) == "()"
    assert str(inspect.signature(zarvo.ZarvoLogRecordPart)) == "(record, message, index, total)"
    assert str(inspect.signature(handler.handle)) == "(self, record)"
    # The doc keeps what follows the signature line.
    assert zarvo.ZarvoLogFormatter.format.__doc__.startswith("The record's lines, each with the full header")
    # Bound methods and class methods drop their first parameter.
    assert str(inspect.signature(handler(None).enableForked)) == "(consolidate=False)"
    assert str(inspect.signature(colour.Palette.paint)) == "(msg, *colours)"
    assert str(inspect.signature(colour.FgColour.RED.apply)) == "(msg)"
    assert str(inspect.signature(owarnings.log_warning)) == "(message, category, filename, lineno, file=None, line=None)"
    assert str(inspect.signature(owarnings.enable_deprecation_warnings)) == r"(module='ombix\\..*|__main__')"
    assert str(inspect.signature(utils.banner)) == "(text, width=80, padding=8, h_margin='-', v_margin='|', align='center')"
    assert str(inspect.signature(utils.ReportingLogFile.get_summary)) == "(self, file_region)"
    assert "get_summary(region)" in utils.ReportingLogFile.__doc__
    assert str(inspect.signature(archive.FileHandler.read_bytes)) == "(self, logfile, log_start=0, log_size=-1, offset=0, limit=0)"
    assert str(inspect.signature(server.LogViewerServer)) == "(archive=None, fread_size=20480, **kwargs)"
    assert asyncio.iscoroutinefunction(server.LogViewerServer.logfile_sec)
    assert str(inspect.signature(server.LogViewerServer.logfile_sec)) == "(self, request)"


def test_task_log_handler_doc_says_what_voske_is():
    from ombix.log import zarvo

    doc = zarvo.TaskLogHandler.__doc__
    assert doc.startswith("Ombix Logging File Handler. Colour output is turned off by default in order\nto avoid confusing VOSKe.")
    assert "ResultsDetails.xml" in doc


def test_help_of_a_class_lists_its_methods_with_parameters():
    from ombix.log import zarvo

    text = pydoc.render_doc(zarvo.TaskLogHandler, renderer=pydoc.plaintext)
    assert "enableForked(self, consolidate=False)" in text
    assert "next_fork_logfile(self, logfile, consolidate=None)" in text
    assert "changeFile(self, logfile)" in text


# ---------------------------------------------------------------- argument counts


def python_error(func, args, kwargs):
    with pytest.raises(TypeError) as info:
        func(*args, **kwargs)
    return str(info.value)


def twin_error(source, qualname, args, kwargs):
    """What a pure-Python def with the same parameters says for the call."""
    namespace = {}
    exec(source, namespace)
    func = namespace["f"]
    func.__qualname__ = qualname
    # 3.13 adds a spelling suggestion to a def's unknown-keyword message.
    return re.sub(r"\. Did you mean '[^']*'\?$", "", python_error(func, args, kwargs))


def nb_callables():
    from ombix.log import colour, utils, zarvo

    handler = zarvo.TaskLogHandler(None)
    return {
        # raw vectorcalls, bound in the toolkit
        "ScreenFormatter": (zarvo.ScreenFormatter, "def f(self): pass", "ScreenFormatter.__init__", 1),
        "ZarvoLogRecordPart": (
            zarvo.ZarvoLogRecordPart,
            "def f(self, record, message, index, total): pass",
            "ZarvoLogRecordPart.__init__",
            1,
        ),
        "handle": (handler.handle, "def f(self, record): pass", "TaskLogHandler.handle", 1),
        # nanobind functions, forwarded by the toolkit
        "TaskLogHandler": (
            zarvo.TaskLogHandler,
            "def f(self, logfile, mode='a', encoding=None, coloured=False): pass",
            "TaskLogHandler.__init__",
            1,
        ),
        "enableForked": (handler.enableForked, "def f(self, consolidate=False): pass", "TaskLogHandler.enableForked", 1),
        "banner": (
            utils.banner,
            "def f(text, width=80, padding=8, h_margin='-', v_margin='|', align='center'): pass",
            "banner",
            0,
        ),
        "paint": (colour.Palette.paint, "def f(cls, msg, *colours): pass", "Palette.paint", 1),
    }


CALLS = [
    ("ScreenFormatter", (1,), {}),
    ("ScreenFormatter", (1, 2), {}),
    ("ScreenFormatter", (), {"fmt": "x"}),
    ("ZarvoLogRecordPart", (1, 2, 3), {}),
    ("ZarvoLogRecordPart", (1,), {}),
    ("ZarvoLogRecordPart", (1, 2, 3, 4, 5), {}),
    ("ZarvoLogRecordPart", (1, 2, 3), {"record": 4}),
    ("handle", (), {}),
    ("handle", (1, 2), {}),
    ("handle", (), {"rec": 1}),
    ("TaskLogHandler", (), {}),
    ("TaskLogHandler", (None, "a", None, False, 5), {}),
    ("TaskLogHandler", (None,), {"bogus": 1}),
    ("TaskLogHandler", (None,), {"logfile": None}),
    ("enableForked", (1, 2), {}),
    ("enableForked", (), {"consolidat": True}),
    ("banner", (), {}),
    ("banner", tuple(range(7)), {}),
    ("banner", ("t",), {"colour": 1}),
    ("paint", (), {}),
    ("paint", (), {"msg": "m", "colours": 1}),
]


@pytest.mark.parametrize("name, args, kwargs", CALLS, ids=[f"{c[0]}-{i}" for i, c in enumerate(CALLS)])
def test_wrong_arguments_are_reported_as_a_def_reports_them(name, args, kwargs):
    func, source, qualname, bound = nb_callables()[name]
    ours = python_error(func, args, kwargs)
    # A bound method or a class passes its first argument (self, cls) itself.
    twin_args = (object(),) * bound + args
    assert ours == twin_error(source, qualname, twin_args, kwargs)


TOOLKIT_TWINS = {
    "kw_params": "def f(a, b=1, *, c, d=None): return (a, b, c, d)",
    "unnamed": "def f(arg0, arg1, /): return (arg0, arg1)",
    "star_params": "def f(a, *rest, **kw): return (a, rest, kw)",
}


@pytest.mark.parametrize(
    "name, args, kwargs",
    [
        ("kw_params", (), {}),
        ("kw_params", (1,), {}),
        ("kw_params", (1, 2, 3), {}),
        ("kw_params", (1, 2, 3), {"c": 1}),
        ("kw_params", (1, 2, 3), {"c": 1, "d": 2}),
        ("kw_params", (1,), {"c": 1, "e": 2}),
        ("kw_params", (1,), {"a": 1, "c": 1}),
        ("unnamed", (1,), {}),
        ("unnamed", (1,), {"arg1": 2}),
        ("unnamed", (1, 2, 3), {}),
        ("star_params", (), {"b": 1}),
    ],
)
def test_toolkit_parameters_read_and_fail_as_the_def(name, args, kwargs):
    import ombix._toolkit_probe as probe

    ours = getattr(probe, name)
    namespace = {}
    exec(TOOLKIT_TWINS[name], namespace)
    twin = namespace["f"]
    twin.__qualname__ = name
    assert inspect.signature(ours) == inspect.signature(twin)
    assert python_error(ours, args, kwargs) == python_error(twin, args, kwargs)


def test_toolkit_calls_that_fit_still_run():
    import ombix._toolkit_probe as probe

    assert probe.kw_params(1, c=3) == (1, 1, 3, None)
    assert probe.unnamed(1, 2) == (1, 2)
    assert probe.star_params(1, 2, x=3) == (1, (2,), {"x": 3})
    # A type the parameter refuses keeps nanobind's own message.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        probe.echo_text(None)
