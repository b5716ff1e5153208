"""A run-info directory that grows, as a running job's does, to try the
viewer's live view on a machine without the framework.

    ./ombix.sh python tools/make_live_run.py [DIR] [--interval SECONDS]

makes DIR (default: live-run in the current directory) with a listening
`reporter.sock`, as a running job's live reporter has (the viewer looks for
it to find run-info directories, and the page to tell a live view from an
archive), and writes the job's task log `TaskLog.log` in it through the
package's `TaskLogHandler`: a record every second (a step, now and then a
record of several lines, a warning or a device command), until Ctrl-C,
SIGTERM or SIGHUP. Serve it meanwhile with

    ./ombix.sh view --liveview DIR

When it stops, the socket is removed, as a finished job's is, and the task
log stays.
"""
import argparse
import contextlib
import logging
import os
import signal
import socket
import sys
import time

from ombix.log.zarvo import TaskLogHandler

SOCKET = "reporter.sock"
TASK_LOG = "TaskLog.log"


def listen(rundir):
    """A unix socket listening at rundir/reporter.sock.  A socket's path has
    room for 107 bytes only: a longer one is bound from inside the directory."""
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    path = os.path.join(rundir, SOCKET)
    if len(os.fsencode(path)) < 100:
        server.bind(path)
    else:
        here = os.getcwd()
        os.chdir(rundir)
        try:
            server.bind(SOCKET)
        finally:
            os.chdir(here)
    server.listen()
    return server


def record(log, n):
    """The n-th record of the job: mostly steps, with some variety."""
    if n % 10 == 0:
        log.info("+++ router-%d: executing command 'show version' +++\nversion 7.%d\nuptime %d seconds",
                 n % 3 + 1, n % 5, n)
    elif n % 7 == 0:
        log.warning("step %d took longer than expected", n)
    elif n % 5 == 0:
        log.info("step %d passed\nchecked %d interfaces\nall of them up", n, n % 4 + 2)
    else:
        log.info("step %d passed", n)


class Stopped(BaseException):
    """SIGTERM or SIGHUP: the run stops as on Ctrl-C.  Not an Exception, as
    KeyboardInterrupt is not: landing inside a logging call, it is not taken
    for a failure of the record (reported and passed over) but ends the run."""


def main(argv=None):
    """Makes the run-info directory and writes its task log until stopped."""
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dir", nargs="?", default="live-run", help="the run-info directory to make (default: live-run)")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between records (default: 1)")
    args = parser.parse_args(argv)
    rundir = os.path.abspath(args.dir)
    os.makedirs(rundir, exist_ok=True)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(os.path.join(rundir, SOCKET))  # left by a run that was killed

    server = listen(rundir)
    handler = TaskLogHandler(os.path.join(rundir, TASK_LOG), mode="a", encoding="utf-8")
    log = logging.getLogger("__main__")
    log.setLevel(logging.INFO)
    log.propagate = False
    log.addHandler(handler)

    taken = [signum for signum in (signal.SIGTERM, signal.SIGHUP)
             if signal.getsignal(signum) == signal.SIG_DFL]  # an ignored one (nohup) stays ignored

    def stop(signum, frame):
        for other in taken:  # the first one stops the run; later ones do not cut its closing short
            signal.signal(other, signal.SIG_IGN)
        raise Stopped(signum)

    for signum in taken:
        signal.signal(signum, stop)
    n = 0
    try:
        print("Run-info directory: %s\nView it with: ./ombix.sh view --liveview %s\nCtrl-C stops the run."
              % (rundir, rundir), flush=True)
        log.info("Job started in %s", rundir)
        while True:
            n += 1
            record(log, n)
            time.sleep(args.interval)
    except (KeyboardInterrupt, Stopped):
        pass  # the run ends as a job's does
    finally:
        log.info("Job stopped after %d steps", n)
        log.removeHandler(handler)
        handler.close()
        server.close()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(rundir, SOCKET))
    print("Stopped after %d steps; the task log stays: %s" % (n, os.path.join(rundir, TASK_LOG)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
