"""Records per second through one stdlib Logger: the standard record,
formatter and file handler against ZarvoLogRecord, TaskLogFormatter and
TaskLogHandler, for one-line and three-line messages.

    PYTHONPATH=build/<kind>/stage python benchmarks/bench_zarvo.py [seconds per round] [rounds]
"""
import logging
import os
import sys
import tempfile
import time

from ombix.log import zarvo

STDLIB_FORMAT = ("%(process)s: %(name)s: %(asctime)s: %%%(name)s-%(levelno)s-%(levelname)s: "
                 "%(processName)s %(threadName)s: %(message)s")


def run(logger, message, seconds):
    info = logger.info
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(500):
            info(message)
        n += 500
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


def stdlib_setup(path):
    logging.setLogRecordFactory(logging.LogRecord)
    handler = logging.FileHandler(path)
    handler.setFormatter(logging.Formatter(STDLIB_FORMAT, datefmt="%Y-%m-%dT%H:%M:%S"))
    return handler


def zarvo_setup(path):
    handler = zarvo.TaskLogHandler(path)  # installs the ZarvoLogRecord factory
    assert logging.getLogRecordFactory() is zarvo.ZarvoLogRecord
    return handler


def measure(setup, path, message, seconds):
    logger = logging.getLogger("ombix.bench")
    logger.propagate = False
    logger.setLevel(logging.INFO)
    handler = setup(path)
    logger.addHandler(handler)
    try:
        run(logger, message, seconds / 4)  # warm up
        return run(logger, message, seconds)
    finally:
        logger.removeHandler(handler)
        handler.close()


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    cases = [("one-line", "step 42 finished: all checks passed"),
             ("three-line", "device answered:\n  interface up\n  counters cleared")]
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'message':<12}{'(a) stdlib rec/s':>20}{'(b) zarvo rec/s':>20}{'(b)/(a)':>10}")
        for label, message in cases:
            # Rounds alternate between the two set-ups; the best round of
            # each counts, which keeps a busy machine from deciding the ratio.
            a = b = 0.0
            for _ in range(rounds):
                a = max(a, measure(stdlib_setup, os.path.join(tmp, "a.log"), message, seconds))
                b = max(b, measure(zarvo_setup, os.path.join(tmp, "b.log"), message, seconds))
                for name in ("a.log", "b.log"):
                    os.remove(os.path.join(tmp, name))
            print(f"{label:<12}{a:>20,.0f}{b:>20,.0f}{b / a:>10.2f}")


if __name__ == "__main__":
    main()
