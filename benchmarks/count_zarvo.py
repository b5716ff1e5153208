"""N records logged through a Logger whose only handler is a TaskLogHandler
(one or three lines each), or N ZarvoLogRecords created alone: a fixed
workload for counting instructions per record with callgrind.

    PYTHONHASHSEED=0 PYTHONPATH=build/prof/stage valgrind --tool=callgrind \\
        .venv/bin/python benchmarks/count_zarvo.py one|three|create N

Run it for N = 12000 and N = 2000: the difference of the two totals over
10,000 is the cost of one record, start-up left out.
"""
import logging
import os
import sys
import tempfile

from ombix.log import zarvo

MESSAGES = {"one": "step 42 finished: all checks passed",
            "three": "device answered:\n  interface up\n  counters cleared"}


def main():
    """Runs the workload named on the command line."""
    kind, n = sys.argv[1], int(sys.argv[2])
    if kind == "create":
        args = ("ombix.bench", logging.INFO, __file__, 42, "step 42 finished", (), None, "main", None)
        cls = zarvo.ZarvoLogRecord
        for _ in range(n):
            cls(*args)
        return
    with tempfile.TemporaryDirectory() as tmp:
        logger = logging.getLogger("ombix.bench")
        logger.propagate = False
        logger.setLevel(logging.INFO)
        handler = zarvo.TaskLogHandler(os.path.join(tmp, "b.log"))
        logger.addHandler(handler)
        info, message = logger.info, MESSAGES[kind]
        for _ in range(n):
            info(message)
        logger.removeHandler(handler)
        handler.close()


if __name__ == "__main__":
    main()
