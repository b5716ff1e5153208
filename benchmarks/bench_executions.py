"""Benchmark of the execution scan: `LogSection.all_executions()` over a
large section log against `grep -c -E` of the command-header pattern on the
same file, measured in the same run.

The logs are generated into a temporary directory with the sample
generator's own task-log writer (tools/make_sample_archive.py): a block of
realistic records and device-command executions, repeated to the size asked
for.  "dense" has an execution every ~4 KB (~35 lines), "sparse" one every
~35 KB.
Each figure is the median of the timed rounds after one warm-up round; the
page cache holds the file for both sides.  Speeds are wall-clock; the ratio
is also given by processor time (user and system), which a loaded machine
disturbs less.  The scan's peak memory is the
growth of the process's resident set over one scan.

    PYTHONPATH=build/release/stage python benchmarks/bench_executions.py [--mb 500] [--rounds 5]
"""
import argparse
import gc
import importlib.util
import os
import sys
import random
import resource
import shutil
import statistics
import subprocess
import tempfile
import time
import weakref

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER_PATTERN = r"\+\+\+ [^ ]+: ((executing|execute|configure) command '.+'|config|ping) \+\+\+$"


def load_generator():
    """The sample-archive generator of tools/, imported as a module."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import make_sample_archive
    return make_sample_archive


def generate(gen, path, total_bytes, chatter, budget, seed):
    """A task log of about `total_bytes`: one generated block, repeated."""
    rng = random.Random(seed)
    builder = gen.JobBuilder(os.path.dirname(path), rng, 1, 1, 1, 1000)
    block_path = path + ".block"
    log = gen.PlainTaskLog(block_path, builder.clock)
    while log.tell() < 4 * 1024 * 1024:
        builder.chatter(log, "ombix.vetrix.testscript.bench", chatter)
        builder.execution(log, budget)
    log.record("ombix.vetrix.testscript.bench", 20, "block done")
    log.close()
    with open(block_path, "rb") as f:
        block = f.read()
    os.remove(block_path)
    with open(path, "wb") as f:
        for _ in range(max(1, total_bytes // len(block))):
            f.write(block)
    return os.path.getsize(path)


def peak_rss_kb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def reset_peak_rss():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def cpu_seconds(who):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def timed(fn, rounds, who, setup=lambda: None):
    """Medians of the wall-clock time and of the processor time (user and
    system, of this process or of its children) of `fn`."""
    setup()
    fn()  # warm-up
    wall, cpu = [], []
    for _ in range(rounds):
        setup()
        gc.collect()
        c0, t0 = cpu_seconds(who), time.perf_counter()
        fn()
        wall.append(time.perf_counter() - t0)
        cpu.append(cpu_seconds(who) - c0)
    return statistics.median(wall), statistics.median(cpu)


def bench(path, size, rounds):
    from ombix.log.commands.archive import FileHandler
    from ombix.log.commands.parser.base import LogSection

    gen_host = "lab-exec-07"
    handler = FileHandler(os.path.dirname(path))
    found = []

    record = {"log_file": os.path.basename(path), "log_start": 0, "log_size": -1, "section_id": "s"}
    sections = []

    def new_section():
        # A new section (no cached list); the process-wide cache would keep
        # every round's executions alive, so it is emptied first.
        sections.clear()
        LogSection.child_execute.fget.cache_clear()
        gc.collect()
        sections.append(LogSection(weakref.proxy(handler), record, gen_host))

    def scan():
        found.append(len(sections[0].all_executions()))

    def grep():
        out = subprocess.run(["grep", "-c", "-E", HEADER_PATTERN, path], check=True, capture_output=True,
                             env=dict(os.environ, LC_ALL="C")).stdout
        found.append(int(out))

    grep_s, grep_cpu = timed(grep, rounds, resource.RUSAGE_CHILDREN)
    headers = found[-1]
    scan_s, scan_cpu = timed(scan, rounds, resource.RUSAGE_SELF, new_section)
    executions = found[-1]
    new_section()
    measured = reset_peak_rss()
    before = peak_rss_kb()
    scan()
    grown = peak_rss_kb() - before if measured else None
    gb = size / 1e9
    return {"grep_s": grep_s, "scan_s": scan_s, "grep_gbs": gb / grep_s, "scan_gbs": gb / scan_s,
            "cpu_ratio": grep_cpu / scan_cpu,
            "headers": headers, "executions": executions, "rss_growth_mb": None if grown is None else grown / 1024}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mb", type=int, default=500, help="size of each generated log in MB (default 500)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds after the warm-up (default 5)")
    parser.add_argument("--workdir", default=None, help="where to generate the logs (default: a new tmp dir)")
    args = parser.parse_args()
    gen = load_generator()
    workdir = tempfile.mkdtemp(prefix="bench-executions.", dir=args.workdir)
    try:
        print("section log scan: all_executions() against grep -c -E of the header pattern (LC_ALL=C);"
              " medians of %d rounds after a warm-up" % args.rounds)
        print("| log | size | executions | grep GB/s | scan GB/s | scan / grep speed | same, by processor time"
              " | scan peak RSS growth |")
        print("|---|---|---|---|---|---|---|---|")
        for name, chatter, budget in (("dense", 12, 2500), ("sparse", 300, 600)):
            path = os.path.join(workdir, "TaskLog." + name)
            size = generate(gen, path, args.mb * 1_000_000, chatter, budget, seed=7)
            r = bench(path, size, args.rounds)
            rss = "n/a" if r["rss_growth_mb"] is None else "%.1f MB" % r["rss_growth_mb"]
            print("| %s | %.0f MB | %d (%d headers) | %.2f | %.2f | %.2fx | %.2fx | %s |" % (
                name, size / 1e6, r["executions"], r["headers"], r["grep_gbs"], r["scan_gbs"],
                r["grep_s"] / r["scan_s"], r["cpu_ratio"], rss), flush=True)
            os.remove(path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
