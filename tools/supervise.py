"""Runs a command so that no process it starts outlives it (Linux).

    python tools/supervise.py [--tmpdir] [--grace SECONDS] -- COMMAND [ARG...]

`ombix.sh` runs its test runs through it, in the place of its own process,
so that a `kill` of the script, a closed terminal or a CI runner's cancel
reaches it.  It makes itself the child subreaper of the command: a process
of the run whose parent ends is handed to it rather than to init, so every
process of the run stays below it, in whatever process group or session.

- SIGTERM, SIGHUP or SIGINT sent to it goes to every process of the run;
  the command is given 10 seconds to end as it does on SIGINT or SIGHUP
  (pytest prints its summary on SIGINT); what is left then gets SIGTERM,
  and SIGKILL after a grace period (3 seconds); then it ends by the signal
  it was sent.
- Ctrl-C at the terminal reaches the command's processes by itself: the
  command ends as it does on Ctrl-C (pytest prints its summary).
- When the command has ended, the processes it left are ended the same way
  (SIGTERM, then SIGKILL), and the command's status is this program's.

A signal ignored when it starts (SIGINT in a background job of a script,
SIGHUP under nohup) stays ignored, here and in the command.  With --tmpdir
the command gets a temporary directory of its own as TMPDIR, removed at the
end however the run ends.
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile
import time

ENDING = (signal.SIGTERM, signal.SIGHUP, signal.SIGINT)
PR_SET_CHILD_SUBREAPER = 36
SI_KERNEL = 0x80  # the si_code of a signal the kernel sends: the terminal's Ctrl-C
KILL_WAIT = 10.0  # seconds to wait for processes killed by SIGKILL to go
# Seconds the command is given at the least to end as it does on SIGINT or
# SIGHUP: pytest's summary after Ctrl-C, its workers stopped, takes a few on
# a loaded machine.
OWN_ENDING_WAIT = 10.0


def become_subreaper():
    """Has the orphans of the run handed to this process; without that
    (a CPython built without ctypes), those are out of its reach."""
    try:
        import ctypes
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), os.strerror(ctypes.get_errno()))
    except (ImportError, OSError) as error:
        print("supervise: processes the run orphans cannot be followed: %s" % error, file=sys.stderr)


def descendants():
    """The pids of the live processes below this one (zombies left out)."""
    children = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name, "rb") as stream:
                    # pid (name) state ppid ...: the name may hold spaces and parentheses
                    fields = stream.read().rpartition(b")")[2].split()
            except OSError:
                continue  # ended meanwhile
            children.setdefault(int(fields[1]), []).append((int(name), fields[0]))
    found, stack = [], [os.getpid()]
    while stack:
        for pid, state in children.get(stack.pop(), ()):
            stack.append(pid)
            if state not in (b"Z", b"X"):
                found.append(pid)
    return found


class Run:
    """The command, started with the signal mask and dispositions this
    process had (bar the ones Python sets for itself)."""

    def __init__(self, command, env, mask):
        self.pid = os.posix_spawnp(command[0], command, env, setsigmask=mask,
                                   setsigdef=(signal.SIGPIPE, signal.SIGXFSZ))
        self.status = None

    def reap(self):
        """Collects every child that has ended: the command, and the
        processes of the run handed over when their parent ended."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.pid:
                self.status = status

    def wait_gone(self, seconds, command_only=False):
        """Waits until no process of the run is left (or only until the
        command has ended), for `seconds` at most."""
        deadline = time.monotonic() + seconds
        while True:
            self.reap()
            if not descendants():
                self.reap()  # those that ended since: zombies, whose children all came here
                return True
            if command_only and self.status is not None:
                return False
            if time.monotonic() >= deadline:
                return False
            signal.sigtimedwait([signal.SIGCHLD], 0.05)

    def end(self, signum, grace):
        """Sends `signum` to every process of the run.  On SIGINT or SIGHUP
        the command is given OWN_ENDING_WAIT seconds (or `grace`, if longer)
        to end as it does on that signal (pytest prints its summary on
        SIGINT); what is left then gets SIGTERM and, after `grace` seconds,
        SIGKILL."""
        if signum != signal.SIGTERM:
            self.signal_all(signum)
            if self.wait_gone(max(grace, OWN_ENDING_WAIT), command_only=True):
                return
        self.signal_all(signal.SIGTERM)
        if self.wait_gone(grace):
            return
        deadline = time.monotonic() + KILL_WAIT
        while time.monotonic() < deadline:
            self.signal_all(signal.SIGKILL)  # again and again, for any started meanwhile
            if self.wait_gone(0.5):
                return
        print("supervise: processes of the run could not be ended: %s"
              % " ".join(map(str, descendants())), file=sys.stderr)

    @staticmethod
    def signal_all(signum):
        for pid in descendants():
            try:
                os.kill(pid, signum)
            except ProcessLookupError:
                pass  # ended meanwhile


def supervise(command, env, watched, mask, grace):
    """Runs `command` to its end or to an ending signal: the command's exit
    status, or the negated number of the signal that ended the run."""
    try:
        run = Run(command, env, mask)
    except OSError as error:
        print("supervise: cannot run %s: %s" % (command[0], error.strerror or error), file=sys.stderr)
        return 127
    ended_by = None
    while run.status is None:
        info = signal.sigwaitinfo(watched)
        if info.si_signo == signal.SIGCHLD:
            run.reap()
        elif info.si_signo == signal.SIGINT and info.si_code == SI_KERNEL:
            pass  # Ctrl-C at the terminal: the command has it too and ends as it means to
        else:
            ended_by = info.si_signo
            break
    if ended_by is None:
        run.end(signal.SIGTERM, grace)  # what the command left running
        code = os.waitstatus_to_exitcode(run.status)
        return 128 - code if code < 0 else code  # a command ended by a signal, as a shell tells it
    print("supervise: %s: ending every process of the run" % signal.Signals(ended_by).name,
          file=sys.stderr, flush=True)
    run.end(ended_by, grace)
    return -ended_by


def die_by(signum):
    """Ends this process by `signum`, so that its parent sees it so."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
    os._exit(128 + signum)  # not reached


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = argparse.ArgumentParser(prog="supervise.py", description=__doc__.split("\n\n")[0],
                                     usage="%(prog)s [--tmpdir] [--grace SECONDS] -- COMMAND [ARG...]")
    parser.add_argument("--tmpdir", action="store_true",
                        help="give the command a temporary directory of its own as TMPDIR")
    parser.add_argument("--grace", type=float, default=3.0,
                        help="seconds given to the processes to end after a signal (default: 3)")
    split = argv.index("--") if "--" in argv else len(argv)
    args, command = parser.parse_args(argv[:split]), argv[split + 1:]
    if not command:
        parser.error("no command given after --")

    # The ending signals wait here until taken by sigwaitinfo, from the
    # start: none can end this process before the run's directory is gone.
    watched = [s for s in ENDING if signal.getsignal(s) != signal.SIG_IGN] + [signal.SIGCHLD]
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, watched)
    become_subreaper()
    env = dict(os.environ)
    tmp = None
    if args.tmpdir:
        tmp = tempfile.mkdtemp(prefix="ombix-run.")
        os.chmod(tmp, 0o755)  # open to the run's children that give up root, as the system's is
        env["TMPDIR"] = tmp
    try:
        status = supervise(command, env, watched, mask, args.grace)
    finally:
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
            if os.path.lexists(tmp):
                print("supervise: could not remove all of %s" % tmp, file=sys.stderr)
    if status < 0:
        die_by(-status)
    return status


if __name__ == "__main__":
    sys.exit(main())
