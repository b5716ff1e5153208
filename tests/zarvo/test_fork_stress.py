"""Threads logging while consolidating and non-consolidating children fork
and exit together, in a child interpreter of its own: every line is whole
and written exactly once, and no child hangs."""
import collections
import json
import os
import re
import subprocess
import sys

SCRIPT = r'''
import json, logging, multiprocessing, os, sys, threading, time
from ombix.log import zarvo

ROUNDS, MERGED_LINES, OWN_LINES, THREADS, THREAD_LINES = 8, 300, 50, 3, 4000
PAD = "x" * 150
fork = multiprocessing.get_context("fork")
log = logging.getLogger("stress")
log.setLevel(logging.INFO)
log.propagate = False
handler = zarvo.TaskLogHandler("run.log")
log.addHandler(handler)
module_logger = logging.getLogger("ombix.log.zarvo")
module_logger.setLevel(logging.INFO)
module_logger.addHandler(handler)


def child(tag, count):
    for i in range(count):
        log.info(f"{tag} {os.getpid()} line {i} {PAD}")


stop = threading.Event()
written = [0] * THREADS


def thread_logs(t):
    while not stop.is_set() and written[t] < THREAD_LINES:
        log.info(f"thread {t} line {written[t]} {PAD}")
        written[t] += 1


threads = [threading.Thread(target=thread_logs, args=(t,)) for t in range(THREADS)]
for t in threads:
    t.start()
merged, own, hung, codes = [], [], [], []
deadline = time.monotonic() + 150
for _ in range(ROUNDS):
    procs = []
    with handler.consolidate_next_forked_logfile():
        for _ in range(2):
            p = fork.Process(target=child, args=("merged", MERGED_LINES))
            p.start()
            procs.append(p)
            merged.append(p.pid)
    with handler.next_fork_logfile(None):
        for _ in range(2):
            p = fork.Process(target=child, args=("own", OWN_LINES))
            p.start()
            procs.append(p)
            own.append(p.pid)
    for p in procs:
        p.join(max(1.0, deadline - time.monotonic()))
        if p.exitcode is None:
            hung.append(p.pid)
            p.kill()
            p.join()
        codes.append(p.exitcode)
stop.set()
for t in threads:
    t.join()
handler.close()
print(json.dumps(dict(merged=merged, own=own, hung=hung, codes=codes, written=written)))
'''

LINE = re.compile(r"\d+: [^:]+: \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d: %[A-Z]+-6-INFO: "
                  r"%\[pid=\d+\]\[pname=[^\]]+\](?:\[tid=\d+\]\[tname=[^\]]+\])?: (.*)")
PAD = "x" * 150


def test_threads_and_forked_children_lose_split_and_repeat_no_line(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", SCRIPT], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=240)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout)
    assert result["hung"] == [] and set(result["codes"]) == {0}, done.stderr

    def messages(path):
        with open(path) as f:
            lines = f.read().splitlines()
        found = [LINE.fullmatch(line) for line in lines]
        assert [line for line, m in zip(lines, found) if not m] == []
        return collections.Counter(m.group(1) for m in found)

    run_log = str(tmp_path / "run.log")
    expected = collections.Counter()
    for t, count in enumerate(result["written"]):
        expected.update(f"thread {t} line {i} {PAD}" for i in range(count))
    for pid in result["merged"]:
        child_file = f"{run_log}:pid-{pid}"
        expected.update(f"merged {pid} line {i} {PAD}" for i in range(300))
        expected.update([f">>>> Begin child log {child_file}", f"<<<< End child log {child_file}"])
        assert not os.path.exists(child_file)
    for pid in result["own"]:
        child_file = f"{run_log}:pid-{pid}"
        expected[f"Forked process {pid} started, log: {child_file}"] += 1
        assert messages(child_file) == collections.Counter(f"own {pid} line {i} {PAD}" for i in range(50))
    assert messages(run_log) == expected
