"""Time per record through one stdlib Logger: the standard LogRecord,
Formatter and FileHandler (a) against ZarvoLogRecord, TaskLogFormatter and
TaskLogHandler (b), for messages of one, three and twenty lines; and the record
alone, LogRecord against ZarvoLogRecord.  Each figure is the median of
several rounds after a warm-up, the two sides alternating round by round;
the ratio is (b)'s time over (a)'s.

    PYTHONPATH=build/<kind>/stage python benchmarks/bench_zarvo.py [records per round] [rounds]
"""
import logging
import os
import statistics
import sys
import tempfile
import time

from ombix.log import zarvo

STDLIB_FORMAT = "%(process)d: %(name)s: %(asctime)s: %(levelname)s: %(message)s"
CASES = [("one line", "step 42 finished: all checks passed"),
         ("three lines", "device answered:\n  interface up\n  counters cleared"),
         ("twenty lines", "\n".join("Gi0/0/%d   10.0.0.%d   up   up   %d pkts in" % (i, i, 1000 * i) for i in range(20)))]


def stdlib_setup(path):
    logging.setLogRecordFactory(logging.LogRecord)
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter(STDLIB_FORMAT))
    return handler


def zarvo_setup(path):
    handler = zarvo.TaskLogHandler(path)  # installs the ZarvoLogRecord factory
    assert logging.getLogRecordFactory() is zarvo.ZarvoLogRecord
    return handler


def pipeline_round(setup, path, message, count):
    """Seconds per record of `count` records through a fresh handler."""
    logger = logging.getLogger("ombix.bench")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = setup(path)
    logger.addHandler(handler)
    info = logger.info
    try:
        start = time.perf_counter()
        for _ in range(count):
            info(message)
        return (time.perf_counter() - start) / count
    finally:
        logger.removeHandler(handler)
        handler.close()
        os.remove(path)


def creation_round(cls, count):
    args = ("ombix.bench", logging.INFO, __file__, 42, "step 42 finished", (), None, "main", None)
    start = time.perf_counter()
    for _ in range(count):
        cls(*args)
    return (time.perf_counter() - start) / count


def compare(name, a, b, rounds):
    a()
    b()  # warm-up
    ta, tb = [], []
    for _ in range(rounds):
        ta.append(a())
        tb.append(b())
    ma, mb = statistics.median(ta), statistics.median(tb)
    print(f"{name:<26}{ma * 1e6:>14.2f}{mb * 1e6:>14.2f}{mb / ma:>10.2f}")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    rounds = max(5, int(sys.argv[2]) if len(sys.argv) > 2 else 7)
    print(f"{'':<26}{'(a) stdlib µs':>14}{'(b) zarvo µs':>14}{'(b)/(a)':>10}")
    with tempfile.TemporaryDirectory() as tmp:
        a_path, b_path = os.path.join(tmp, "a.log"), os.path.join(tmp, "b.log")
        for label, message in CASES:
            compare(f"pipeline, {label}", lambda: pipeline_round(stdlib_setup, a_path, message, count),
                    lambda: pipeline_round(zarvo_setup, b_path, message, count), rounds)
    compare("record creation", lambda: creation_round(logging.LogRecord, count * 2),
            lambda: creation_round(zarvo.ZarvoLogRecord, count * 2), rounds)


if __name__ == "__main__":
    main()
