"""What loading ombix.log.utils does, each case in a fresh interpreter."""
import pytest


def check(run_python, code, **kw):
    result = run_python(code, **kw)
    assert result.returncode == 0, result.stderr
    return result


def test_load_on_linux(run_python):
    result = check(run_python, """
        import argparse, collections, logging, os, subprocess, sys
        root = (logging.root.level, list(logging.root.handlers))
        factory = logging.getLogRecordFactory()
        from ombix.log import utils
        assert utils.__doc__ == "Generic logging utilities"
        assert utils.DD_CMD_PAT == "wc -l {}"
        assert utils.__all__ == ["banner", "ExtendableFormatter", "title", "str_shortener", "get_file_length",
                                 "get_max_file_length", "ReportingLogFile"]
        namespace = {}
        exec("from ombix.log.utils import *", namespace)
        assert sorted(k for k in namespace if k != "__builtins__") == sorted(utils.__all__)
        assert (utils.os, utils.sys, utils.argparse, utils.logging) == (os, sys, argparse, logging)
        assert utils.namedtuple is collections.namedtuple and utils.OrderedDict is collections.OrderedDict
        assert utils.SubprocessError is subprocess.SubprocessError
        assert utils.FileLengths._fields == ("bytes", "lines")
        assert utils.FileRegion._fields == ("begin_bytes", "size_bytes", "begin_lines", "size_lines")
        for cls in (utils.FileLengths, utils.FileRegion):
            assert issubclass(cls, tuple) and cls.__module__ == "ombix.log.utils"
        assert utils.FileLengths(1, 2) == (1, 2) and hash(utils.FileLengths(1, 2)) == hash((1, 2))
        assert utils.logger is logging.getLogger("ombix.log.utils") and not utils.logger.handlers
        assert utils.ReportingLogFile.__bases__ == (object,)
        assert "a growing file for reporting purposes" in utils.ReportingLogFile.__doc__
        assert utils.ExtendableFormatter.__bases__ == (argparse.RawTextHelpFormatter,)
        doc = utils.ExtendableFormatter.__doc__
        assert "is designed to collect together usage/help details" in doc
        assert "to handle things like terminal width-driven help string line pagination" in doc
        assert utils.ExtendableFormatter.helps == [] and utils.ExtendableFormatter.usages == []
        for name in utils.__all__:
            obj = getattr(utils, name)
            assert obj.__name__ == name and obj.__module__ == "ombix.log.utils", name
        # Nothing else in the process changed.
        assert (logging.root.level, list(logging.root.handlers)) == root
        assert logging.getLogRecordFactory() is factory
        assert "ombix.log.zarvo" not in sys.modules
        import pickle
        assert pickle.loads(pickle.dumps(utils.FileRegion(1, 2, 3, 4))) == (1, 2, 3, 4)
        print("ok")
    """)
    assert result.stdout == "ok\n" and result.stderr == ""


@pytest.mark.parametrize("platform", ["win32", "cygwin", "freebsd13", "openbsd7", "Linux", "linux2", ""])
def test_load_refused_on_other_platforms(run_python, platform):
    check(run_python, f"""
        import sys
        sys.platform = {platform!r}
        try:
            import ombix.log.utils
        except NotImplementedError as e:
            assert str(e) == "Only supported on linux and darwin platforms.", str(e)
            assert type(e) is NotImplementedError
        else:
            raise AssertionError("loaded")
        assert "ombix.log.utils" not in sys.modules
        import ombix.log
        assert not hasattr(ombix.log, "utils")
    """)


def test_load_on_macos(run_python):
    check(run_python, """
        import sys
        sys.platform = "darwin"
        from ombix.log import utils
        assert utils.DD_CMD_PAT == "wc -l {}"
        print(utils.banner("mac", 9, 2))
    """)
