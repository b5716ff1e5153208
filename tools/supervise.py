"""Runs a command so that no process it starts outlives it (Linux).

    python tools/supervise.py [--tmpdir] [--grace SECONDS] -- COMMAND [ARG...]

`ombix.sh` runs its test runs through it, in the place of its own process,
so that a `kill` of the script, a closed terminal or a CI runner's cancel
reaches it.  It makes itself the child subreaper of the command: a process
of the run whose parent ends is handed to it rather than to init, so every
process of the run stays below it, in whatever process group or session.

The command runs in a process group of its own, as a job-control shell
runs a job, made the terminal's foreground group when this process's group
was (and given back when the command ends).  A signal sent to this
process's group (a CI runner's cancel) reaches this process alone, which
passes it on once; Ctrl-C at the terminal reaches the command alone.

- SIGTERM, SIGHUP or SIGINT sent to it goes to every process of the run;
  the command is given 10 seconds to end as it does on SIGINT or SIGHUP
  (pytest prints its summary on SIGINT), or less if another ending signal
  comes; what is left then gets SIGTERM, and SIGKILL after a grace period
  (3 seconds); then it ends by the signal it was sent.
- Ctrl-C at the terminal reaches the command's processes: the command ends
  as it does on Ctrl-C (pytest prints its summary).
- When the command has ended, the processes it left are ended the same way
  (SIGTERM, then SIGKILL), and the command's status is this program's,
  unless an ending signal came meanwhile: then it ends by that signal.
- When the command stops (Ctrl-Z, or reading the terminal in the
  background), this process stops too, so its shell sees the job stopped;
  continued, it continues the command (in the foreground when it is).

A signal ignored when it starts (SIGINT in a background job of a script,
SIGHUP under nohup) stays ignored, here and in the command.  With --tmpdir
the command gets a temporary directory of its own as TMPDIR, removed at the
end however the run ends.  No ending signal is lost, whenever it comes:
each waits until this process can take it.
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


class Terminal:
    """The controlling terminal, if any.  SIGTTOU stays blocked in this
    process: it hands the terminal on and takes it back from the
    background without being stopped."""

    def __init__(self):
        try:
            self.fd = os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY | os.O_CLOEXEC)
        except OSError:
            self.fd = None  # none: started by a CI runner, a service, setsid
        self.given = None  # the process group it was handed to

    def ours(self):
        """Whether this process's group is the terminal's foreground group
        (not when started as a background job)."""
        try:
            return self.fd is not None and os.tcgetpgrp(self.fd) == os.getpgrp()
        except OSError:
            return False

    def give(self, pgid):
        """Makes `pgid` the foreground group, if this process's group is."""
        if self.ours():
            self.given = pgid
            try:
                os.tcsetpgrp(self.fd, pgid)
            except OSError:
                pass  # the group has ended meanwhile

    def take_back(self):
        """Makes this process's group the foreground again, once it has
        handed the terminal on."""
        if self.given is not None:
            self.given = None
            try:
                os.tcsetpgrp(self.fd, os.getpgrp())
            except OSError:
                pass  # the terminal has gone (hung up)


def exec_command(command, env, mask, tty):
    """In the child: the command in a process group of its own (the
    terminal's foreground when `tty` is given), with the signal mask and
    dispositions this process had (bar the ones Python sets for itself)."""
    try:
        os.setpgid(0, 0)
        if tty is not None:
            try:
                os.tcsetpgrp(tty, os.getpid())
            except OSError:
                pass
        for signum in ENDING + (signal.SIGPIPE, signal.SIGXFSZ):
            if signum in (signal.SIGPIPE, signal.SIGXFSZ) or signal.getsignal(signum) != signal.SIG_IGN:
                signal.signal(signum, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        os.execvpe(command[0], command, env)
    except OSError as error:
        os.write(2, ("supervise: cannot run %s: %s\n" % (command[0], error.strerror or error)).encode())
    finally:
        os._exit(127)


class Run:
    """The command and the processes it starts."""

    def __init__(self, command, env, watched, mask, terminal):
        self.watched = watched
        self.terminal = terminal
        tty = terminal.fd if terminal.ours() else None
        self.pid = os.fork()
        if self.pid == 0:
            exec_command(command, env, mask, tty)
        try:
            os.setpgid(self.pid, self.pid)  # also here: signals sent from now on reach its group
        except OSError:
            pass  # it has done so and run the command already
        if tty is not None:
            terminal.given = self.pid  # whichever of the two makes it the foreground first
            terminal.give(self.pid)
        self.status = None
        self.stopped = None
        self.ended_by = None  # the first ending signal taken

    def take(self, signum):
        """Notes an ending signal: the first is the one this process ends by.
        Whether it is the first."""
        if self.ended_by is not None:
            return False
        self.ended_by = signum
        print("supervise: %s: ending every process of the run" % signal.Signals(signum).name,
              file=sys.stderr, flush=True)
        return True

    def reap(self):
        """Collects every child that has ended: the command, and the
        processes of the run handed over when their parent ended; notes
        the command stopped."""
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG | os.WUNTRACED)
            except ChildProcessError:
                return
            if pid == 0:
                return
            if pid == self.pid:
                if os.WIFSTOPPED(status):
                    self.stopped = os.WSTOPSIG(status)
                else:
                    self.status = status
                    self.terminal.take_back()

    def wait(self):
        """Waits until the command ends or an ending signal comes."""
        while self.status is None and self.ended_by is None:
            info = signal.sigwaitinfo(self.watched)
            if info.si_signo == signal.SIGCHLD:
                self.reap()
                if self.stopped is not None and self.status is None:
                    self.follow_stop()
            elif info.si_signo == signal.SIGINT and info.si_code == SI_KERNEL:
                # Ctrl-C at a terminal whose foreground is this process's
                # group, not the command's: the command takes it as its own.
                self.signal_group(signal.SIGINT)
            else:
                self.take(info.si_signo)

    def follow_stop(self):
        """The command has stopped: this process stops by the same signal,
        as its shell expects of a job, the terminal given back; once
        continued, it continues the command, in the foreground if this
        process is."""
        signum, self.stopped = self.stopped, None
        self.terminal.take_back()
        if signum not in (signal.SIGTSTP, signal.SIGTTIN, signal.SIGTTOU) \
                or signal.getsignal(signum) != signal.SIG_DFL:
            signum = signal.SIGSTOP
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signum])
        os.kill(os.getpid(), signum)  # stopped here until continued
        if signum == signal.SIGTTOU:
            signal.pthread_sigmask(signal.SIG_BLOCK, [signum])
        self.terminal.give(self.pid)
        self.signal_group(signal.SIGCONT)

    def signal_group(self, signum):
        try:
            os.killpg(self.pid, signum)
        except ProcessLookupError:
            pass  # the group has ended

    def wait_gone(self, seconds, command_only=False, until_signal=False):
        """Waits until no process of the run is left (or only until the
        command has ended, or another ending signal comes), for `seconds`
        at most.  Ending signals that come meanwhile are taken."""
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
            info = signal.sigtimedwait(self.watched, 0.05)
            if info is not None and info.si_signo != signal.SIGCHLD and not self.take(info.si_signo) \
                    and until_signal:
                return False

    def end(self, signum, grace):
        """Sends `signum` to every process of the run.  On SIGINT or SIGHUP
        the command is given OWN_ENDING_WAIT seconds (or `grace`, if longer)
        to end as it does on that signal (pytest prints its summary on
        SIGINT), unless another ending signal comes; what is left then gets
        SIGTERM and, after `grace` seconds, SIGKILL."""
        if signum != signal.SIGTERM:
            self.signal_all(signum)
            if self.wait_gone(max(grace, OWN_ENDING_WAIT), command_only=True, until_signal=True):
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
                if signum != signal.SIGKILL:
                    os.kill(pid, signal.SIGCONT)  # a stopped process takes it only once continued
            except ProcessLookupError:
                pass  # ended meanwhile


def supervise(command, env, watched, mask, grace, terminal):
    """Runs `command` to its end or to an ending signal: the command's exit
    status, or the negated number of the ending signal taken first."""
    run = Run(command, env, watched, mask, terminal)
    run.wait()
    if run.ended_by is None:
        run.end(signal.SIGTERM, grace)  # what the command left running
    else:
        run.end(run.ended_by, grace)
    if run.ended_by is not None:
        return -run.ended_by
    code = os.waitstatus_to_exitcode(run.status)
    return 128 - code if code < 0 else code  # a command ended by a signal, as a shell tells it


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
    # start to the exit: none can end this process before the run's
    # directory is gone, and none is lost.
    ending = [s for s in ENDING if signal.getsignal(s) != signal.SIG_IGN]
    watched = ending + [signal.SIGCHLD]
    signal.signal(signal.SIGCHLD, signal.SIG_DFL)
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, watched + [signal.SIGTTOU])
    become_subreaper()
    terminal = Terminal()
    env = dict(os.environ)
    tmp = None
    if args.tmpdir:
        tmp = tempfile.mkdtemp(prefix="ombix-run.")
        os.chmod(tmp, 0o755)  # open to the run's children that give up root, as the system's is
        env["TMPDIR"] = tmp
    try:
        status = supervise(command, env, watched, mask, args.grace, terminal)
    finally:
        terminal.take_back()
        if tmp:
            shutil.rmtree(tmp, ignore_errors=True)
            if os.path.lexists(tmp):
                print("supervise: could not remove all of %s" % tmp, file=sys.stderr)
    if status >= 0 and ending:
        late = signal.sigtimedwait(ending, 0)  # one that came during the removal
        if late is not None:
            status = -late.si_signo
    if status < 0:
        die_by(-status)
    return status


if __name__ == "__main__":
    sys.exit(main())
