"""`python -m ombix logs view` ended by a signal, as a service manager
(SIGTERM), `kill` or a closed terminal or dropped ssh session (SIGHUP) ends
it: the process ends, by that signal, and leaves nothing of its own behind:
no extraction directory (also when the signal lands while the archive is
being extracted) and no `tail` child of live mode.  Ctrl-C ends it as it
always has.  Nothing it prints then is a traceback or an error in a
finalizer, nor, once it has served, a warning about a connection or socket
left open: also with requests in flight -- a connection kept alive, a
download that its client stopped reading, a client connecting just as the
signal lands."""
import http.client
import os
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.request
import zipfile

import pytest

from .conftest import SAMPLE, Viewer, with_signals

P = "/private/v1/standalone"
PREFIX = "ombix.logviewer."

# signal: (exit status, whether "Bye..." ends the output) once serving ended
SERVING_ENDS = {
    signal.SIGTERM: (-signal.SIGTERM, False),
    signal.SIGHUP: (-signal.SIGHUP, False),
    signal.SIGINT: (0, True),
}
# signal: exit status once extraction was interrupted (Ctrl-C: the
# driver's "ombix: interrupted")
EXTRACTION_ENDS = {
    signal.SIGTERM: -signal.SIGTERM,
    signal.SIGHUP: -signal.SIGHUP,
    signal.SIGINT: 130,
}


def named(signum):
    return signal.Signals(signum).name


# The environment of viewers ended while serving: their ResourceWarnings (a
# connection or socket left open) are shown, and so fail assert_clean.
WARNINGS_SHOWN = dict(os.environ, PYTHONWARNINGS="always::ResourceWarning")


def assert_clean(output):
    """Nothing in a viewer's output says its ending went wrong."""
    for sign in ("Traceback", "Exception ignored", "ResourceWarning"):
        assert sign not in output, output


def state(pid):
    with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as stream:
        stat = stream.read()
    return stat[stat.rindex(")") + 2:].split()[0]


def stop(proc):
    """Stops the process (SIGSTOP) and waits until it is stopped."""
    proc.send_signal(signal.SIGSTOP)
    while state(proc.pid) != "T":
        time.sleep(0.001)


def request(port, path):
    return b"GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % (path.encode(), port)


def end_as_a_client_connects(viewer, *signums):
    """Sends `signums` while the viewer is stopped, as a new client connects
    and sends its request: when the viewer goes on, the connection waits to
    be accepted just as the signals end serving.  The exit status and all
    the output."""
    stop(viewer.proc)
    with socket.create_connection(("127.0.0.1", viewer.port), timeout=30) as late:
        late.sendall(request(viewer.port, P + "/archive_name"))
        for signum in signums:
            viewer.proc.send_signal(signum)
        return viewer.interrupt(signal.SIGCONT)


@pytest.fixture
def serving(tmp_path):
    """The viewer serving the sample run, answering on a connection that it
    keeps alive, and the directory that is its TMPDIR."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    viewer = Viewer(SAMPLE, tmpdir, env=WARNINGS_SHOWN)
    kept = http.client.HTTPConnection("127.0.0.1", viewer.port, timeout=30)
    try:
        kept.request("GET", P + "/archive_name")
        answer = kept.getresponse()
        assert (answer.status, answer.read()) == (200, b'{"archive_name": "sample-run.zip"}')
        assert not answer.will_close
        yield viewer, tmpdir
    finally:
        kept.close()
        viewer.kill()


@pytest.mark.parametrize("signum", SERVING_ENDS, ids=named)
def test_a_signal_while_serving_an_archive(serving, signum):
    code, bye = SERVING_ENDS[signum]
    viewer, tmpdir = serving
    assert [n for n in os.listdir(tmpdir) if n.startswith(PREFIX)]
    ended, output = end_as_a_client_connects(viewer, signum)
    assert ended == code, output
    assert os.listdir(tmpdir) == []
    assert output.rstrip().endswith("Bye...") == bye, output
    assert_clean(output)


def send_buffer_limit():
    """The most a TCP socket's send buffer grows to here."""
    try:
        with open("/proc/sys/net/ipv4/tcp_wmem", encoding="ascii") as limits:
            return int(limits.read().split()[2])
    except OSError:
        return 4 << 20


# A file of the download archive far larger than what the socket buffers
# hold on the way to a client that reads nothing: serving it, the viewer is
# left blocked writing.
LARGE = "attachments/large.bin"
LARGE_SIZE = max(32 << 20, 4 * send_buffer_limit())


@pytest.fixture(scope="module")
def download_archive(tmp_path_factory):
    """The sample run with a large (well compressed) attachment added."""
    path = tmp_path_factory.mktemp("download") / "download-run.zip"
    with zipfile.ZipFile(SAMPLE) as sample, \
            zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for info in sample.infolist():
            archive.writestr(info, sample.read(info))
        archive.writestr(LARGE, bytes(LARGE_SIZE))
    return path


def unsent(server_port, client_port):
    """The bytes the viewer has written on its connection to the client's
    port and the client has not taken (/proc/net/tcp's tx_queue of the
    viewer's end); None while that connection is not listed."""
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for row in table:
            fields = row.split()
            local, remote = (int(address.split(":")[1], 16) for address in fields[1:3])
            if (local, remote) == (server_port, client_port):
                return int(fields[4].split(":")[0], 16)
    return None


def stalled_download(port):
    """A client that asks the viewer for the large file, reads the start of
    the answer and then nothing: once this returns, the viewer is provably
    in the middle of writing the answer (bytes of it wait to be sent, and
    the file is far larger than the socket buffers hold)."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # the window stays small
        client.settimeout(30)
        client.connect(("127.0.0.1", port))
        client.sendall(request(port, P + "/download/" + LARGE))
        head = client.recv(1024)
        assert head.startswith(b"HTTP/1.1 200 "), head
        client_port = client.getsockname()[1]
        deadline = time.monotonic() + 60
        while not unsent(port, client_port):
            assert time.monotonic() < deadline, "the viewer never had bytes of the answer waiting"
            time.sleep(0.01)
        return client
    except BaseException:
        client.close()
        raise


@pytest.mark.parametrize("signum", SERVING_ENDS, ids=named)
def test_a_signal_while_a_download_is_stalled(tmp_path, download_archive, signum):
    """The viewer is writing a download that its client stopped reading when
    the signal lands (and a client connects): the download is cut after a
    short grace, rather than waited for, and the viewer ends as always."""
    code, bye = SERVING_ENDS[signum]
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    viewer = Viewer(str(download_archive), tmpdir, env=WARNINGS_SHOWN)
    try:
        with stalled_download(viewer.port):
            ended, output = end_as_a_client_connects(viewer, signum)
    finally:
        viewer.kill()
    assert ended == code, output
    assert os.listdir(tmpdir) == []
    assert output.rstrip().endswith("Bye...") == bye, output
    assert_clean(output)


# signals that land together while serving
TOGETHER = {
    "Ctrl-C and SIGHUP": (signal.SIGINT, signal.SIGHUP),
    "Ctrl-C and SIGTERM": (signal.SIGINT, signal.SIGTERM),
    "SIGTERM and SIGHUP": (signal.SIGTERM, signal.SIGHUP),
}


@pytest.mark.parametrize("case", TOGETHER)
def test_signals_that_land_together_while_serving(serving, case):
    """A second signal is handled while the first one's shutdown runs: the
    shutdown is not cut short, and the process ends as the one it took
    first says."""
    viewer, tmpdir = serving
    # Sent while the viewer is stopped, so both are pending when it goes on.
    ended, output = end_as_a_client_connects(viewer, *TOGETHER[case])
    assert ended in [SERVING_ENDS[signum][0] for signum in TOGETHER[case]], output
    assert output.rstrip().endswith("Bye...") == (ended == 0), output
    assert os.listdir(tmpdir) == []
    assert_clean(output)


@pytest.fixture(scope="module")
def big_archive(tmp_path_factory):
    """The sample run with tens of thousands of small files added, so its
    extraction can be caught half done.  It is a whole run: the viewer
    serves it once extraction is over."""
    path = tmp_path_factory.mktemp("big") / "big-run.zip"
    with zipfile.ZipFile(SAMPLE) as sample, zipfile.ZipFile(path, "w") as big:
        for info in sample.infolist():
            big.writestr(info, sample.read(info))
        for i in range(40000):
            big.writestr("attachments/%03d/%05d.txt" % (i // 500, i), "x")
    return path


def files_in(tmpdir):
    """Files extracted so far: those in the viewer's extraction directories
    (not the probe file that tempfile makes and removes in TMPDIR when it
    first looks for a temporary directory)."""
    return sum(len(files) for extraction in tmpdir.glob("ombix.logviewer.*")
               for _, _, files in os.walk(extraction))


def stop_while_extracting(tmpdir, proc):
    """Stops the viewer (SIGSTOP) as soon as its extraction directory has
    started filling; the number of files extracted by then."""
    deadline = time.monotonic() + 120
    while not files_in(tmpdir):
        if proc.poll() is not None:
            raise AssertionError("the viewer ended before extracting:\n" + proc.communicate()[0])
        if time.monotonic() > deadline:
            raise AssertionError("extraction never started")
        time.sleep(0.005)
    proc.send_signal(signal.SIGSTOP)
    while state(proc.pid) not in ("T", "Z"):  # stopped, or ended on its own (told by the caller's checks)
        time.sleep(0.005)
    return files_in(tmpdir)


def start_viewer(archive, tmpdir, ignored=()):
    """The viewer of `archive` with TMPDIR `tmpdir`, started without waiting
    for it to serve; the signals in `ignored` ignored, the other ending
    signals at their default action."""
    env = dict(os.environ, TMPDIR=str(tmpdir), PYTHONUNBUFFERED="1")
    env.pop("DISPLAY", None)
    command = [sys.executable, "-m", "ombix", "logs", "view", str(archive), "--port", "0", "--no-browser"]
    return subprocess.Popen(with_signals(command, ignored), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True, env=env)


@pytest.mark.parametrize("signum", EXTRACTION_ENDS, ids=named)
def test_a_signal_during_extraction(tmp_path, big_archive, signum):
    with zipfile.ZipFile(big_archive) as archive:
        members = len(archive.infolist())
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    proc = start_viewer(big_archive, tmpdir)
    try:
        extracted = stop_while_extracting(tmpdir, proc)
        # Delivered while the viewer is stopped, so it lands where it stopped.
        proc.send_signal(signum)
        proc.send_signal(signal.SIGCONT)
        output, _ = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    if extracted < members:
        assert proc.returncode == EXTRACTION_ENDS[signum], output
    else:  # stopped only once every member was out: reading the results, or serving
        assert proc.returncode in (EXTRACTION_ENDS[signum], SERVING_ENDS[signum][0]), output
    assert os.listdir(tmpdir) == []
    assert_clean(output)


@pytest.fixture(scope="module")
def small_archive(tmp_path_factory):
    """An archive of a folder and two files, one stored and one compressed,
    and no results file."""
    path = tmp_path_factory.mktemp("small") / "small-run.zip"
    with zipfile.ZipFile(path, "w") as small:
        small.writestr("logs/", "")
        small.writestr("logs/stored.txt", "stored\n" * 100)
        small.writestr("logs/compressed.log", "compressed\n" * 100, compress_type=zipfile.ZIP_DEFLATED)
    return path


def test_ctrl_c_at_every_line_of_the_extraction(tmp_path, small_archive):
    """Ctrl-C lands at each line of zipfile's code that the extraction runs
    in turn (one run of the viewer for each, in one process): every run is
    interrupted and leaves nothing, and no object of zipfile's is left half
    made to fail in its finaliser or to leave a file open."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    driver = os.path.join(os.path.dirname(__file__), "ctrl_c_everywhere.py")
    env = dict(os.environ, TMPDIR=str(tmpdir), PYTHONWARNINGS="always::ResourceWarning")
    done = subprocess.run([sys.executable, driver, str(small_archive)], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, env=env, timeout=300)
    assert done.returncode == 0, done.stdout
    assert done.stdout.startswith("runs: "), done.stdout
    assert_clean(done.stdout)
    assert os.listdir(tmpdir) == []


HUGE = "attachments/huge.bin"
HUGE_SIZE = 200 << 20


@pytest.fixture(scope="module")
def huge_member_archive(tmp_path_factory):
    """The sample run with a member of 200 MB (zeros, compressed to little)."""
    path = tmp_path_factory.mktemp("huge") / "huge-run.zip"
    with zipfile.ZipFile(SAMPLE) as sample, \
            zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
        for info in sample.infolist():
            archive.writestr(info, sample.read(info))
        zeros = bytes(1 << 20)
        with archive.open(HUGE, "w") as member:
            for _ in range(HUGE_SIZE // len(zeros)):
                member.write(zeros)
    return path


def size_of(path):
    """The size of the file at `path` (None: there is none)."""
    try:
        return os.stat(path).st_size
    except FileNotFoundError:
        return None


@pytest.mark.parametrize("signum", EXTRACTION_ENDS, ids=named)
def test_a_signal_while_a_huge_member_is_unpacked(tmp_path, huge_member_archive, signum):
    """The signal lands while a member of 200 MB is written: the viewer
    stops writing it at once, rather than at the member's end, and ends
    soon, leaving nothing."""
    for attempt in range(TRIES):
        tmpdir = tmp_path / ("tmp%d" % attempt)
        tmpdir.mkdir()
        proc = start_viewer(huge_member_archive, tmpdir)
        try:
            huge = []

            def writing():
                huge[:] = tmpdir.glob(PREFIX + "*/" + HUGE)
                return huge and size_of(huge[0])

            assert stop_when(proc, writing, "the huge member"), proc.communicate()[0]
            at_signal = size_of(huge[0])
            proc.send_signal(signum)
            signalled = time.monotonic()
            proc.send_signal(signal.SIGCONT)
            most = at_signal
            while proc.poll() is None and time.monotonic() - signalled < 60:
                most = max(most, size_of(huge[0]) or 0)
                time.sleep(0.001)
            ended = time.monotonic() - signalled
            output, _ = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert proc.returncode == EXTRACTION_ENDS[signum], output
        assert ended < 5, "the viewer took %.1f s to end" % ended
        assert os.listdir(tmpdir) == []
        assert_clean(output)
        if at_signal < HUGE_SIZE:
            # The copy goes on a chunk or so, not to the member's end.
            assert most - at_signal < 32 << 20, (at_signal, most)
            return
    pytest.fail("the huge member was out each time before the viewer could be stopped")


def folders_in(path):
    """The number of folders in `path`, from its link count (-1: gone)."""
    try:
        return os.stat(path).st_nlink - 2
    except FileNotFoundError:
        return -1


def attachments_in(tmpdir):
    """The attachments folder of the viewer's extraction (None: not made yet)."""
    found = list(tmpdir.glob(PREFIX + "*/attachments"))
    return found[0] if found else None


def stop_when(proc, ready, what):
    """Stops the viewer (SIGSTOP) as soon as `ready()` holds; whether it was
    stopped before it ended."""
    deadline = time.monotonic() + 120
    while not ready():
        if proc.poll() is not None:
            return False
        if time.monotonic() > deadline:
            raise AssertionError(what + " never came")
        time.sleep(0.001)
    proc.send_signal(signal.SIGSTOP)
    while state(proc.pid) not in ("T", "Z"):
        time.sleep(0.001)
    return state(proc.pid) == "T"


def stop_while_removing(proc, attachments):
    """Lets the viewer go on (SIGCONT) and stops it again once the removal
    of its extraction is under way (a folder of attachments gone); whether
    it was stopped with the removal unfinished."""
    most = folders_in(attachments)

    def removing():
        nonlocal most
        now = folders_in(attachments)
        most = max(most, now)
        return now < most

    proc.send_signal(signal.SIGCONT)
    return stop_when(proc, removing, "the removal") and folders_in(attachments) > 0


def written_so_far(proc):
    """What the stopped viewer has written to its output and this test has
    not read yet."""
    fd = proc.stdout.fileno()
    chunks = []
    while select.select([fd], [], [], 0)[0]:
        chunk = os.read(fd, 65536)
        if not chunk:
            break
        chunks.append(chunk)
    return b"".join(chunks).decode("utf-8", "replace")


def end_during_removal(proc, attachments, first):
    """Sends `first`, then every ending signal once the removal that it
    starts is under way; all the output, whether they landed before the
    removal was over, and (if they did) the output written before then."""
    proc.send_signal(first)
    caught = stop_while_removing(proc, attachments)
    early = written_so_far(proc) if caught else ""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        proc.send_signal(signum)
    proc.send_signal(signal.SIGCONT)
    output, _ = proc.communicate(timeout=120)
    return early + output, caught, early


def check_announced(output, caught, early, extraction):
    """The removal of the large `extraction` was announced, before it
    began when the viewer was caught in the middle of it."""
    announcement = "Removing %s ..." % extraction
    assert announcement in output, output
    if caught:
        assert announcement in early, (early, output)


# Tries of a case whose signals are to land while the extraction is being
# removed, which takes a fraction of a second: should the removal be over
# before the viewer could be stopped, the case is tried again.
TRIES = 3


@pytest.mark.parametrize("first", SERVING_ENDS, ids=named)
def test_signals_during_the_removal_after_serving(tmp_path, big_archive, first):
    """Ctrl-C twice, Ctrl-C then SIGHUP, SIGTERM then Ctrl-C...: once
    serving ended, no signal cuts the removal of the extraction short, and
    the process ends as the first signal says."""
    code, bye = SERVING_ENDS[first]
    for attempt in range(TRIES):
        tmpdir = tmp_path / ("tmp%d" % attempt)
        tmpdir.mkdir()
        viewer = Viewer(str(big_archive), tmpdir, env=WARNINGS_SHOWN)
        try:
            attachments = attachments_in(tmpdir)
            proc = viewer.proc
            proc.send_signal(signal.SIGSTOP)
            output, caught, early = end_during_removal(proc, attachments, first)
            output = "".join(viewer.output) + output
        finally:
            viewer.kill()
        assert os.listdir(tmpdir) == [], output
        assert proc.returncode == code, output
        assert output.rstrip().endswith("Bye...") == bye, output
        assert_clean(output)
        check_announced(output, caught, early, attachments.parent)
        if caught:
            return
    pytest.fail("the removal was over each time before the viewer could be stopped")


@pytest.mark.parametrize("first", EXTRACTION_ENDS, ids=named)
def test_signals_during_the_removal_after_extraction_was_interrupted(tmp_path, big_archive, first):
    """A signal during extraction has the half-made extraction removed at
    once, announced as the removal after serving is; no further signal cuts
    that short."""
    for attempt in range(TRIES):
        tmpdir = tmp_path / ("tmp%d" % attempt)
        tmpdir.mkdir()
        proc = start_viewer(big_archive, tmpdir)
        try:
            # Half the folders of attachments out: the removal takes a while.
            assert stop_when(proc, lambda: folders_in(attachments_in(tmpdir) or tmpdir / "none") >= 40,
                             "the extraction"), proc.communicate()[0]
            attachments = attachments_in(tmpdir)
            output, caught, early = end_during_removal(proc, attachments, first)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert os.listdir(tmpdir) == [], output
        assert proc.returncode == EXTRACTION_ENDS[first], output
        assert ("ombix: interrupted" in output) == (first == signal.SIGINT), output
        assert_clean(output)
        # Half the folders of attachments: 20,000 files or so, a large one.
        check_announced(output, caught, early, attachments.parent)
        if caught:
            return
    pytest.fail("the removal was over each time before the viewer could be stopped")


def signals_of(pid, field):
    """The signals in a field (SigIgn, ShdPnd) of /proc/<pid>/status."""
    with open("/proc/%d/status" % pid, encoding="ascii") as stream:
        for line in stream:
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {signum for signum in range(1, 65) if mask >> (signum - 1) & 1}
    raise AssertionError("no %s in the status of %d" % (field, pid))


def stays_ignored(proc, signum):
    """Whether the stopped viewer ignores `signum`: it is in its ignored
    set, and sent to it, it is not even kept pending."""
    if signum not in signals_of(proc.pid, "SigIgn"):
        return False
    proc.send_signal(signum)
    return signum not in signals_of(proc.pid, "ShdPnd") | signals_of(proc.pid, "SigPnd")


# the signal ignored when the viewer starts: the signal that then ends it
IGNORED = {signal.SIGINT: signal.SIGTERM, signal.SIGTERM: signal.SIGINT, signal.SIGHUP: signal.SIGTERM}


@pytest.mark.parametrize("ignored", IGNORED, ids=named)
def test_a_signal_ignored_at_start_stays_ignored(tmp_path, big_archive, ignored):
    """A background job of a non-interactive shell ignores SIGINT, nohup
    SIGHUP: the viewer goes on ignoring it while it extracts and while it
    serves, and ends on another signal as it always does."""
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    viewer = Viewer(str(big_archive), tmpdir, env=WARNINGS_SHOWN, ignored=(ignored,), wait=False)
    try:
        proc = viewer.proc
        assert stop_when(proc, lambda: files_in(tmpdir), "the extraction"), proc.communicate()[0]
        assert stays_ignored(proc, ignored)
        proc.send_signal(signal.SIGCONT)
        viewer.wait_ready()
        proc.send_signal(signal.SIGSTOP)
        while state(proc.pid) != "T":
            time.sleep(0.001)
        assert stays_ignored(proc, ignored)
        proc.send_signal(signal.SIGCONT)
        assert viewer.json(P + "/archive_name") == {"archive_name": "big-run.zip"}
        ended, output = end_as_a_client_connects(viewer, IGNORED[ignored])
    finally:
        viewer.kill()
    code, bye = SERVING_ENDS[IGNORED[ignored]]
    assert ended == code, output
    assert output.rstrip().endswith("Bye...") == bye, output
    assert os.listdir(tmpdir) == []
    assert_clean(output)


def tail_children(pid):
    """The pids of the `tail` processes whose parent is `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, encoding="utf-8", errors="replace") as stream:
                stat = stream.read()
        except OSError:
            continue  # ended meanwhile
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "tail" and ppid == pid:
            found.append(int(entry))
    return found


def running(pid):
    """Whether process `pid` still runs (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="utf-8", errors="replace") as stream:
            stat = stream.read()
    except OSError:
        return False
    return stat[stat.rindex(")") + 2:].split()[0] != "Z"


# signal: exit status in live mode (Ctrl-C: serving returns, and so does the command)
LIVE_ENDS = {signal.SIGTERM: -signal.SIGTERM, signal.SIGHUP: -signal.SIGHUP, signal.SIGINT: 0}


@pytest.mark.parametrize("signum", LIVE_ENDS, ids=named)
def test_a_signal_in_live_mode_leaves_no_tail(tmp_path, signum):
    run = tmp_path / "runinfo" / "job"
    run.mkdir(parents=True)
    (run / "reporter.sock").write_bytes(b"")
    log = run / "TaskLog.log"
    log.write_text("the job started\n", encoding="utf-8")
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    viewer = Viewer(str(run), tmpdir, command=[sys.executable, "-m", "ombix", "logs", "view", "--liveview"],
                    env=WARNINGS_SHOWN)
    try:
        with urllib.request.urlopen(viewer.base + "/private/v1/live/follow/TaskLog.log", timeout=30) as stream:
            assert stream.readline() == b"the job started\n"
            with open(log, "a", encoding="utf-8") as more:
                more.write("a step passed\n")
            assert stream.readline() == b"a step passed\n"
            tails = tail_children(viewer.proc.pid)
            assert len(tails) == 1
            ended, output = end_as_a_client_connects(viewer, signum)
    finally:
        viewer.kill()
    assert ended == LIVE_ENDS[signum], output
    assert not [pid for pid in tails if running(pid)]
    assert os.listdir(tmpdir) == []
    assert_clean(output)


# Folders of attachments in the archives below, of 500 files each.
FOLDERS = 40


def add_attachments(archive):
    for i in range(FOLDERS * 500):
        archive.writestr("attachments/%03d/%05d.txt" % (i // 500, i), "x")


@pytest.fixture(scope="module")
def failing_archives(tmp_path_factory):
    """Archives whose entering fails in an ordinary way once 20,000 files
    are out, each with the start of the failure's message: one without a
    results file, and one whose last member is damaged (its data no longer
    matches its CRC)."""
    folder = tmp_path_factory.mktemp("failing")
    no_results = folder / "no-results-run.zip"
    with zipfile.ZipFile(no_results, "w") as archive:
        add_attachments(archive)
    damaged = folder / "damaged-run.zip"
    with zipfile.ZipFile(damaged, "w") as archive:
        add_attachments(archive)
        archive.writestr("results.yaml", "report: {}\n" * 100)
    raw = bytearray(damaged.read_bytes())
    raw[raw.rindex(b"report: {}")] ^= 0xFF
    damaged.write_bytes(bytes(raw))
    return {"no results file": (no_results, "FileNotFoundError: [Errno 2] No results file in the archive"),
            "damaged last member": (damaged, "BadZipFile: %s is a damaged zip archive: Bad CRC-32" % damaged)}


# Attempts at landing a signal inside the removal after a failed entering,
# which a busy machine may let pass unseen.
TRIES_AFTER_A_FAILURE = 6

# case: (archive, signal sent while its extraction is removed)
AFTER_A_FAILURE = {
    "no results file, Ctrl-C": ("no results file", signal.SIGINT),
    "no results file, SIGTERM": ("no results file", signal.SIGTERM),
    "no results file, SIGHUP": ("no results file", signal.SIGHUP),
    "damaged last member, SIGTERM": ("damaged last member", signal.SIGTERM),
}


@pytest.mark.parametrize("case", AFTER_A_FAILURE)
def test_a_signal_during_the_removal_after_a_failed_entering(tmp_path, failing_archives, case):
    """Entering fails once everything is out; a signal lands while the
    extraction is being removed: the removal is not cut short (nothing left,
    no finaliser's "Exception ignored"), the failure is told, and the
    process ends as the signal says."""
    kind, signum = AFTER_A_FAILURE[case]
    path, failure = failing_archives[kind]
    for attempt in range(TRIES_AFTER_A_FAILURE):
        tmpdir = tmp_path / ("tmp%d" % attempt)
        tmpdir.mkdir()
        proc = start_viewer(path, tmpdir)
        try:
            # Watched from the start, the viewer is stopped as soon as a
            # folder of attachments is gone: the removal is under way.  On a
            # busy machine the whole entering and removal may pass while
            # this test is not running: then the attempt counts for nothing.
            attachments, most = None, 0

            def removing():
                nonlocal attachments, most
                attachments = attachments or attachments_in(tmpdir)
                now = folders_in(attachments) if attachments else 0
                most = max(most, now)
                return now < most

            caught = stop_when(proc, removing, "the removal") and folders_in(attachments) > 0
            proc.send_signal(signum)
            proc.send_signal(signal.SIGCONT)
            output, _ = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert os.listdir(tmpdir) == [], output
        assert_clean(output)
        if not caught:
            continue  # the removal was over before the viewer could be stopped
        assert proc.returncode == EXTRACTION_ENDS[signum], output
        assert failure in output, output
        assert ("ombix: interrupted" in output) == (signum == signal.SIGINT), output
        assert "Removing %s ..." % attachments.parent in output, output
        return
    pytest.fail("the removal was over each time before the viewer could be stopped")
