"""Runs `logs view` on the archive argv[1] in this process once for every
line of zipfile's code that opening the archive passes through, with
Ctrl-C's SIGINT sent to the process as that line is reached: the signal
lands at each place of the extraction in turn.  Each run must end in
KeyboardInterrupt with the extraction directory gone (TMPDIR left empty).
Prints the number of runs; what goes wrong is raised, and anything printed
on the way (a finaliser's "Exception ignored", a ResourceWarning for a file
left open) is for the caller to check.

The archive holds no results file: a run that the signal did not stop ends
in FileNotFoundError once extracted instead of serving."""
import argparse
import gc
import os
import signal
import sys
import tempfile
import zipfile

from ombix.log.commands import logs
from ombix.log.commands.archive import Archive

ZIPFILE = zipfile.__file__


def trace_zipfile_lines(at_line):
    """Calls at_line() at each line of zipfile's code run from now on, until
    it returns False."""
    def local(frame, event, arg):
        if event == "line" and not at_line():
            sys.settrace(None)
            return None
        return local

    def tracer(frame, event, arg):
        return local if frame.f_code.co_filename == ZIPFILE else None

    sys.settrace(tracer)


def lines_in_opening(archive):
    """The number of lines of zipfile's code that entering the archive runs."""
    count = 0

    def counted():
        nonlocal count
        count += 1
        return True

    opened = Archive(archive)
    trace_zipfile_lines(counted)
    try:
        with opened:
            raise AssertionError("the archive opened without a results file")
    except FileNotFoundError:
        pass  # no results file: what was extracted is removed with the failure
    finally:
        sys.settrace(None)
    return count


def main():
    archive = sys.argv[1]
    tmpdir = tempfile.gettempdir()
    signal.signal(signal.SIGINT, signal.default_int_handler)  # Python's own, whatever was inherited
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGINT])
    lines_in_opening(archive)  # what is loaded on first use is loaded now
    lines = lines_in_opening(archive)
    assert lines > 0
    view = logs.ViewSubcommand(prog="logs view")
    args = argparse.Namespace(archive=archive, host="127.0.0.1", port=0, reuse_port=False, open_browser=False,
                              liveview=False, keepalive=False)
    gc.freeze()  # the collections after each run look only at what the runs made
    for line in range(1, lines + 1):
        reached = 0

        def at_line():
            nonlocal reached
            reached += 1
            if reached < line:
                return True
            os.kill(os.getpid(), signal.SIGINT)
            return False

        trace_zipfile_lines(at_line)
        try:
            view.run(args)
        except KeyboardInterrupt:
            pass
        else:
            raise AssertionError("the run with Ctrl-C at line %d of %d was not interrupted" % (line, lines))
        finally:
            sys.settrace(None)
        gc.collect()  # finalisers of what the interruption left run now
        left = os.listdir(tmpdir)
        assert not left, "Ctrl-C at line %d of %d left %s" % (line, lines, left)
    print("runs:", lines)


if __name__ == "__main__":
    main()
