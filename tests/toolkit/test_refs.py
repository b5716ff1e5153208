"""Reference counts stay balanced over many calls of functions and coroutines."""
import asyncio
import gc
import json
import subprocess
import sys
import tracemalloc

import pytest

import ombix._toolkit_probe as probe

N = 1000


class Ready:
    """An awaitable that finishes at once with its value."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield  # makes __await__ a generator


class Holder:
    pass


def run_coroutine(c):
    try:
        while True:
            c.send(None)
    except StopIteration as stop:
        return stop.value


def drive_functions(obj):
    holder = Holder()
    holder.attr = obj
    for _ in range(N):
        assert probe.lookup(holder, "attr", None) is obj
        assert probe.lookup(holder, "absent", obj) is obj
        probe.raw_count(obj, key=obj)
        probe.Counter().count(obj)


def drive_failures(obj):
    exc = ValueError(obj)
    for _ in range(N):
        with pytest.raises(ValueError):
            probe.reraise(exc)
        with pytest.raises(ValueError):
            probe.raw_fail("value")
    exc.__traceback__ = None


def drive_coroutines(obj):
    log = []
    for _ in range(N):
        assert run_coroutine(probe.await_value(Ready(obj))) is obj
        assert run_coroutine(probe.catch_from(Ready(obj))) is not None
        probe.await_value(Ready(obj)).close()  # never started
        g = probe.twice([obj])  # dropped while suspended
        next(g)
        del g
        g = probe.managed(log, obj)
        next(g)
        g.close()
        log.clear()


def drive_async_iterators(obj):
    async def main():
        for _ in range(N // 10):
            it = probe.count(3, [])
            assert [i async for i in it] == [0, 1, 2]
            it = probe.count(3, [obj])
            await it.__anext__()
            await it.aclose()

    asyncio.run(main())


def measure(drive):
    """Reference count of the object passed through `drive`, before and after,
    and the traced memory growth of each round."""
    obj = object()
    drive(obj)  # warm up caches (imports, interned names, type slots)
    gc.collect()
    before = sys.getrefcount(obj)
    tracemalloc.start()
    try:
        # One-off growth (free lists, caches) settles in the first rounds; a
        # leak grows in every round.
        growth = []
        for _ in range(4):
            gc.collect()
            first = tracemalloc.get_traced_memory()[0]
            snapshot = tracemalloc.take_snapshot()
            drive(obj)
            gc.collect()
            growth.append(tracemalloc.get_traced_memory()[0] - first)
        top = tracemalloc.take_snapshot().compare_to(snapshot, "lineno")[:5]
    finally:
        tracemalloc.stop()
    return {"refs": [before, sys.getrefcount(obj)], "growth": growth, "top": [str(t) for t in top]}


DRIVES = [drive_functions, drive_failures, drive_coroutines, drive_async_iterators]


@pytest.mark.parametrize("drive", DRIVES, ids=lambda d: d.__name__)
def test_no_reference_or_memory_leak(drive):
    # Measured in a child interpreter of its own: what other tests leave
    # behind in this worker (caches, pending finalisers) must not count.
    done = subprocess.run([sys.executable, __file__, drive.__name__], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.splitlines()[-1])
    before, after = result["refs"]
    assert after == before
    # A leak of one small object per call would be tens of kilobytes per round.
    assert min(result["growth"]) < 16 * 1024, result


if __name__ == "__main__":
    print(json.dumps(measure(globals()[sys.argv[1]])))
