"""The times of a record under clocks moved far away or frozen: the same
created, msecs and relativeCreated as the interpreter's record, from the
interpreter's own clock or through the interpreter's initialiser."""
import datetime
import logging
import textwrap

import pytest
import time_machine

NS_MODE = isinstance(logging._startTime, int)  # 3.13 on: times in nanoseconds
TIMES = ("created", "msecs", "relativeCreated")
UTC = datetime.timezone.utc


def times(record):
    return {name: getattr(record, name) for name in TIMES}


class Kept(logging.Handler):
    def __init__(self):
        super().__init__()
        self.records = []

    def emit(self, record):
        self.records.append(record)


def logged(zarvo, factory):
    """The record one logger.info makes with `factory` as record factory."""
    logger = logging.Logger("ombix.clocks")
    kept = Kept()
    logger.addHandler(kept)
    before = logging.getLogRecordFactory()
    logging.setLogRecordFactory(factory)
    try:
        logger.info("step %d", 1)
    finally:
        logging.setLogRecordFactory(before)
    return kept.records[0]


# Instants past 64 bits of nanoseconds either way, a millisecond's last
# nanoseconds (where the seconds round up), and an ordinary one.
DESTINATIONS = {
    "after 2262": datetime.datetime(2300, 1, 1, 12, 0, 0, 500000, tzinfo=UTC),
    "long after 2262, last millisecond": datetime.datetime(9000, 6, 30, 23, 59, 59, 999999, tzinfo=UTC),
    "before 1677": datetime.datetime(1600, 3, 1, 8, 30, 0, 250000, tzinfo=UTC),
    "before 1677, last millisecond": datetime.datetime(1066, 10, 14, 9, 0, 0, 999999, tzinfo=UTC),
    "now-ish": datetime.datetime(2024, 2, 29, 23, 59, 59, 999000, tzinfo=UTC),
}


@pytest.mark.parametrize("destination", DESTINATIONS)
def test_records_made_centuries_away_have_the_interpreters_times(zarvo, destination):
    with time_machine.travel(DESTINATIONS[destination], tick=False):
        made = [zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None),
                logged(zarvo, zarvo.ZarvoLogRecord)]
        expected = [logging.LogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None),
                    logged(zarvo, logging.LogRecord)]
    assert [times(r) for r in made] == [times(r) for r in expected]
    assert int(made[0].created) == int(DESTINATIONS[destination].timestamp())


# A start of the clock past 64 bits of nanoseconds, or whose distance to now
# is (a float before 3.13).
STARTS = [2 ** 70, -2 ** 70, 2 ** 63, -2 ** 63 - 1, -9 * 10 ** 18]


@pytest.mark.parametrize("start", STARTS)
def test_a_start_time_far_away_gives_the_interpreters_relative_time(zarvo, monkeypatch, start):
    monkeypatch.setattr(logging, "_startTime", start if NS_MODE else start / 1e9)
    with time_machine.travel(datetime.datetime(2021, 7, 1, 10, 0, 0, 125000, tzinfo=UTC), tick=False):
        made = [zarvo.ZarvoLogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None),
                logged(zarvo, zarvo.ZarvoLogRecord)]
        expected = logging.LogRecord("ombix.x", logging.INFO, __file__, 1, "m", (), None)
    assert [times(r) for r in made] == [times(expected)] * 2


# --- the package imported while a clock is frozen ----------------------------------

# Run in the child: what `action` gives, and the names of the logging
# module's functions that ran meanwhile (none on the stock path).
LOGGING_CODE_RUN = """
def logging_code_run(action):
    ran = []
    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename == logging.__file__:
            ran.append(frame.f_code.co_name)
    sys.setprofile(profile)
    try:
        return action(), ran
    finally:
        sys.setprofile(None)
"""

FROZEN_IMPORT = """
import logging, logging.handlers, sys, time
sys.path.insert(0, {where!r})
import freezegun
import caller

logger = logging.getLogger("ombix.frozen")
logger.propagate = False
logger.setLevel(logging.INFO)
kept = logging.handlers.BufferingHandler(1 << 20)
logger.addHandler(kept)

{logging_code_run}
with freezegun.freeze_time("2001-02-03 04:05:06", ignore=["caller"]):
    from ombix.log import zarvo
    for factory in (zarvo.ZarvoLogRecord, logging.LogRecord):
        logging.setLogRecordFactory(factory)
        caller.outer(logger)
    frozen = [r.created for r in kept.buffer]

logging.setLogRecordFactory(zarvo.ZarvoLogRecord)
start = time.time()
interpreted = "__init__" in logging_code_run(lambda: caller.outer(logger))[1]
print(frozen, interpreted, start - 1 <= kept.buffer[-1].created <= time.time() + 1)
"""


def test_the_package_imported_during_a_freeze_takes_the_interpreters_clock(run_python, tmp_path):
    """freezegun gives the real time to callers within a few frames of its
    clock's caller that belong to ignored modules.  `caller.outer` is
    one frame beyond that window under the interpreter's record: its records
    get the frozen time on both paths.  After the freeze, the stock path
    runs (no logging code) with the real clock."""
    (tmp_path / "caller.py").write_text(textwrap.dedent("""
        import inner

        def outer(logger):
            inner.log(logger)
    """))
    (tmp_path / "inner.py").write_text(textwrap.dedent("""
        def log(logger):
            logger.info("frozen?")
    """))
    result = run_python(FROZEN_IMPORT.format(where=str(tmp_path), logging_code_run=LOGGING_CODE_RUN))
    assert result.returncode == 0, result.stderr
    frozen = datetime.datetime(2001, 2, 3, 4, 5, 6, tzinfo=UTC).timestamp()
    assert result.stdout.split() == [f"[{frozen},", f"{frozen}]", "False", "True"]


FROZEN_IMPORT_TIMESTAMPS = """
import logging, sys, time
import freezegun

{logging_code_run}
def record():
    return zarvo.ZarvoLogRecord("ombix.frozen", logging.INFO, "job.py", 1, "stamped", (), None)

with freezegun.freeze_time("2001-02-03 04:05:06"):
    from ombix.log import zarvo
    formatter = zarvo.managed_handlers.tasklog.formatter
    frozen = record()
    line = formatter.format(frozen)
    print(logging.Formatter.formatTime(formatter, frozen, formatter.datefmt) in line)

real = record()
line, ran = logging_code_run(lambda: formatter.format(real))
print(time.strftime(formatter.datefmt, time.localtime(real.created)) in line, ran)
"""


def test_timestamps_of_a_package_imported_during_a_freeze_take_the_stock_path_after_it(run_python):
    """The package imported while freezegun had replaced `time.strftime`:
    lines made during the freeze have the frozen time as `formatTime` gives
    it, and once the freeze ends the timestamps are made by the stock path
    (no logging code runs) with the interpreter's own `strftime`."""
    result = run_python(FROZEN_IMPORT_TIMESTAMPS.format(logging_code_run=LOGGING_CODE_RUN))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["True", "True []"]
