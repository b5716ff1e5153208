"""Every public function and method of the package's modules, called with
hostile arguments (absurd sizes, negative sizes, huge integers, odd types,
undecodable text): whatever fails must fail with the interpreter's kinds and
wording.  No message may carry the C++ runtime's own texts ("std::bad_alloc",
"basic_string::_M_create", "vector::_M_realloc_insert", "stoi", ...), and
no call may end in a SystemError.

The calls run in a child interpreter of their own (working directory a
temporary one), so the state they leave behind (handlers, warning filters,
files) reaches no other test."""
import json
import os
import subprocess
import sys
import textwrap

FUZZ = textwrap.dedent(r'''
    import importlib, itertools, json, logging, os, re, signal, sys

    CPP_TEXT = re.compile(r"std::|basic_string|_M_[a-z]|vector::|\bsto(i|l|ll|ul|ull|f|d)\b|bad_alloc|bad_cast|"
                          r"bad_function_call|bad_variant|length_error|out_of_range|__cxa|nanobind|C\+\+")
    HOSTILE = [10**12, sys.maxsize, -sys.maxsize - 1, 2**64, -(2**64), 10**100, -1, 0, None, "",
               "\udcff\x00\U0010ffff", b"\xff\xfe", 1e308, float("nan"), [], {}, object()]
    MODULES = ["ombix.log.colour", "ombix.log.warnings", "ombix.log.zarvo", "ombix.log.utils",
               "ombix.log.commands.parser.base", "ombix.log.commands.parser.yaml",
               "ombix.log.commands.parser.xml", "ombix.log.commands.parser.live",
               "ombix.log.commands.archive", "ombix.log.commands.server", "ombix.log.commands.logs"]
    # Commands that would parse this process's command line or start serving.
    NOT_CALLED = {"LogsCommand", "ListSubcommand", "ViewSubcommand"}
    # Functions with keywords, each keyword given every hostile value beside
    # a sound first argument.
    KEYWORDS = [
        ("ombix.log.utils", "banner", "text", ["width", "padding", "h_margin", "v_margin", "align"]),
        ("ombix.log.utils", "title", "text", ["width", "padding", "margin", "align"]),
        ("ombix.log.utils", "str_shortener", "some text to shorten", ["limit", "subst"]),
    ]
    found, calls = [], 0

    def messages(exc, seen=()):
        if exc is None or exc in seen:
            return []
        texts = [str(exc)] + [str(a) for a in exc.args]
        return texts + messages(exc.__cause__, seen + (exc,)) + messages(exc.__context__, seen + (exc,))

    def call(name, f, *args, **kwargs):
        global calls
        calls += 1
        signal.alarm(10)
        try:
            result = f(*args, **kwargs)
            close = getattr(result, "close", None)
            if close is not None and hasattr(result, "send"):
                close()
        except Exception as exc:
            texts = messages(exc)
            if isinstance(exc, SystemError) or any(CPP_TEXT.search(t) for t in texts):
                found.append([name, repr(args)[:120], repr(kwargs)[:120], type(exc).__name__, texts[0][:300]])
        finally:
            signal.alarm(0)

    for module_name in MODULES:
        module = importlib.import_module(module_name)
        for name in sorted(vars(module)):
            obj = getattr(module, name)
            if name.startswith("__") or name in NOT_CALLED or not callable(obj):
                continue
            if getattr(obj, "__module__", None) != module_name:
                continue
            for n in range(3):
                for args in itertools.product(HOSTILE, repeat=n):
                    call(module_name + "." + name, obj, *args)

    for module_name, name, first, keywords in KEYWORDS:
        f = getattr(importlib.import_module(module_name), name)
        for keyword in keywords:
            for value in HOSTILE:
                call(name, f, first, **{keyword: value})
        for a, b in itertools.product(HOSTILE, repeat=2):
            call(name, f, first, a, b)

    from ombix.log import colour, utils, zarvo
    from ombix.log.commands import archive
    from ombix.log.commands.parser import live
    with open("a.log", "w") as stream:
        stream.write("first\nsecond\n")
    instances = [
        zarvo.ScreenFormatter(), zarvo.TaskLogFormatter(), zarvo.TaskLogHandler("task.log"), zarvo.ScreenHandler(),
        zarvo.ZarvoLogRecord("fuzz", logging.INFO, "p.py", 1, "message", None, None),
        colour.ColourizingFormatter(), colour.ColouredLogLevelFormatter(),
        archive.FileHandler("."), archive.RunInfoFileHandler("."), archive.Archive("missing.zip"),
        live.SectionHandler(), utils.ReportingLogFile(open("a.log")),
    ]
    for instance in instances:
        for name in sorted(dir(instance)):
            if name.startswith("__") or name in ("close", "closeFile"):
                continue
            try:
                method = getattr(instance, name)
            except Exception:
                continue
            if not callable(method):
                continue
            for n in range(3):
                for args in itertools.product(HOSTILE, repeat=n):
                    call(type(instance).__name__ + "." + name, method, *args)

    # Methods with keywords, on a real file.
    handler = archive.FileHandler(".")
    path = os.path.abspath("a.log")
    for method, first, keywords in [
        (handler.read_bytes, (path,), ["log_start", "log_size", "offset", "limit"]),
        (handler.read_lines, (path,), ["start_line", "end_line", "log_start", "log_size"]),
        (handler.listdir, (), ["folder", "_depth", "_parent_id"]),
        (handler.read_file, (), ["filename"]),
    ]:
        for keyword in keywords:
            for value in HOSTILE:
                call(method.__name__, lambda *a, **k: list(method(*a, **k)) if method.__name__ == "listdir"
                     else method(*a, **k), *first, **{keyword: value})

    with open("report.json", "w") as stream:
        json.dump({"calls": calls, "found": found}, stream)
''')


def test_no_failure_speaks_the_cpp_runtime(tmp_path):
    run = subprocess.run([sys.executable, "-c", FUZZ], cwd=tmp_path, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONWARNINGS="ignore"), timeout=900)
    assert run.returncode == 0, run.stderr[-3000:]
    report = json.loads((tmp_path / "report.json").read_text())
    assert report["calls"] > 40_000
    assert report["found"] == []
