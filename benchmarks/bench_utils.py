"""Measuring a log file: get_file_length (wc started with posix_spawn from
C++) against the same measurement through the interpreter's subprocess
module (subprocess.run of wc -l, then os.stat), for a small and a large log.

    PYTHONPATH=build/<kind>/stage python benchmarks/bench_utils.py [calls per round] [rounds]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

from ombix.log import utils


def reference(path):
    out = subprocess.run(["wc", "-l", path], stdout=subprocess.PIPE, text=True).stdout
    return os.stat(path).st_size, int(out.splitlines()[0].split()[0])


def per_call(fn, path, calls):
    start = time.perf_counter()
    for _ in range(calls):
        fn(path)
    return (time.perf_counter() - start) / calls


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    line = b"20200504T134510: ombix.step: %INFO-6-INFO: MainProcess: step 42 finished: all checks passed\n"
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'log':<10}{'(a) subprocess':>16}{'(b) utils':>12}{'(b)/(a)':>10}")
        for label, size in [("1 MB", 1 << 20), ("100 MB", 100 << 20)]:
            path = os.path.join(tmp, "task.log")
            with open(path, "wb") as f:
                f.write(line * (size // len(line)))
            assert tuple(utils.get_file_length(path)) == reference(path)
            a, b = [], []
            per_call(reference, path, calls // 4)  # warm up
            per_call(utils.get_file_length, path, calls // 4)
            for _ in range(rounds):  # alternating rounds; medians count
                a.append(per_call(reference, path, calls))
                b.append(per_call(utils.get_file_length, path, calls))
            ma, mb = statistics.median(a), statistics.median(b)
            print(f"{label:<10}{ma * 1e6:>13.0f} µs{mb * 1e6:>9.0f} µs{mb / ma:>10.2f}")


if __name__ == "__main__":
    main()
