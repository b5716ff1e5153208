import textwrap

import pytest


def check(run_python, code, **kw):
    result = run_python(textwrap.dedent(code), **kw)
    assert result.returncode == 0, result.stderr
    return result


def test_import_installs_the_factory_and_builds_the_managed_pair(run_python, tmp_path):
    result = check(run_python, """
        import logging, os, sys
        before = {name: (lg.level, list(lg.handlers)) for name, lg in logging.root.manager.loggerDict.items()
                  if isinstance(lg, logging.Logger)}
        root = (logging.root.level, list(logging.root.handlers))
        from ombix.log import zarvo
        assert logging.getLogRecordFactory() is zarvo.ZarvoLogRecord
        assert type(logging.makeLogRecord({})) is zarvo.ZarvoLogRecord
        tasklog, screen = zarvo.managed_handlers.tasklog, zarvo.managed_handlers.screen
        assert list(zarvo.managed_handlers.values()) == [tasklog, screen]
        assert (tasklog.logfile, tasklog.name, tasklog.logdir) == ("", "TaskLog-", os.getcwd())
        assert tasklog.stream.name == os.devnull and not tasklog.forkRegistered
        assert type(tasklog.formatter) is zarvo.TaskLogFormatter
        assert screen.stream is sys.stdout and type(screen.formatter) is zarvo.ColouredScreenFormatter
        assert (logging.root.level, list(logging.root.handlers)) == root
        for name, (level, handlers) in before.items():
            lg = logging.getLogger(name)
            assert (lg.level, lg.handlers) == (level, handlers)
        assert zarvo.logger.name == "ombix.log.zarvo" and not zarvo.logger.handlers
        assert zarvo.closeManagedHandlers.__doc__ == "Internal function to clean up managed handlers resources."
        namespace = {}
        exec("from ombix.log.zarvo import *", namespace)
        assert sorted(k for k in namespace if k != "__builtins__") == sorted(
            ["ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler", "TaskLogFormatter",
             "TaskLogHandler", "managed_handlers"])
        for name in ("os", "sys", "copy", "atexit", "socket", "shutil", "logging", "threading", "contextlib",
                     "multiprocessing", "count", "defaultdict", "AttrDict", "get_time",
                     "ColouredLogLevelFormatter"):
            assert hasattr(zarvo, name), name
        print("ok")
    """, cwd=tmp_path)
    assert result.stdout == "ok\n" and result.stderr == ""


def test_exit_closes_the_file_handler_before_logging_shuts_down(run_python, tmp_path):
    result = check(run_python, """
        import atexit, logging, sys
        seen = []
        atexit.register(lambda: print("after hook: stream", seen[0].stream, flush=True))
        from ombix.log import zarvo
        tasklog = zarvo.managed_handlers.tasklog
        seen.append(tasklog)
        tasklog.changeFile("run.log")
        log = logging.getLogger("__main__")
        log.addHandler(tasklog)
        log.warning("last words")
    """, cwd=tmp_path)
    assert result.stdout == "after hook: stream None\n"
    line = (tmp_path / "run.log").read_text()
    assert line.endswith("]: last words\n") and ": %SCRIPT-4-WARNING: %[pid=" in line


def test_exit_hook_walks_the_current_mapping_and_skips_standard_streams(run_python, tmp_path):
    result = check(run_python, """
        import sys
        from ombix.log import zarvo
        closed = []

        class Probe:
            def __init__(self, name, stream, error=None):
                self.name, self.stream, self.error = name, stream, error
            def close(self):
                closed.append(self.name)
                if self.error:
                    raise self.error

        own = open("screen.txt", "w")
        screen = zarvo.ScreenHandler(own)
        zarvo.managed_handlers = {"a": Probe("stdout", sys.stdout), "b": Probe("stderr", sys.stderr),
                                  "c": Probe("fails", None, ValueError("x")), "d": Probe("oserror", 1, OSError()),
                                  "e": screen, "f": Probe("after", None)}
        zarvo.closeManagedHandlers()
        assert closed == ["fails", "oserror", "after"], closed
        assert not own.closed
        zarvo.managed_handlers = {"g": Probe("stop", None, KeyboardInterrupt()), "h": Probe("never", None)}
        try:
            zarvo.closeManagedHandlers()
        except KeyboardInterrupt:
            pass
        assert closed[-1] == "stop" and "never" not in closed, closed
        zarvo.managed_handlers = {}
        try:
            zarvo.closeManagedHandlers(1)
        except TypeError:
            print("ok")
    """, cwd=tmp_path)
    assert result.stdout == "ok\n"


def test_a_closed_task_log_handler_is_closed_again_at_exit_without_error(run_python, tmp_path):
    result = check(run_python, """
        from ombix.log import zarvo
        zarvo.managed_handlers.tasklog.close()
        zarvo.managed_handlers.screen.stream = open("s.txt", "w")
    """, cwd=tmp_path)
    assert result.stderr == ""


@pytest.mark.parametrize("setup, name", [
    ("sys.modules['ombix.datastructures'] = types.ModuleType('ombix.datastructures')", "AttrDict"),
    ("sys.modules['ombix.utils.utils'] = types.ModuleType('ombix.utils.utils')", "get_time"),
    ("import ombix.log.colour as c; del c.ColouredLogLevelFormatter", "ColouredLogLevelFormatter"),
])
def test_a_missing_outside_name_fails_the_import_with_an_import_error(run_python, tmp_path, setup, name):
    result = run_python(textwrap.dedent(f"""
        import sys, types
        {setup}
        try:
            from ombix.log import zarvo
        except ImportError as e:
            errors = [e, e.__cause__]
            assert any(isinstance(x, ImportError) and "cannot import name {name!r}" in str(x) for x in errors), \\
                errors
            print("ok")
    """), cwd=tmp_path)
    assert result.stdout == "ok\n", result.stderr
