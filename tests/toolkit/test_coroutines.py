"""C++ coroutines run by asyncio, aiohttp and contextlib, and driven by hand."""
import asyncio
import contextlib
import gc
import inspect
import sys
import warnings
import weakref

import pytest

import ombix._toolkit_probe as probe


async def py_value(value):
    await asyncio.sleep(0)
    return value


async def py_raise(exc):
    await asyncio.sleep(0)
    raise exc


def test_marked_as_coroutine_functions():
    assert asyncio.iscoroutinefunction(probe.add_later)
    assert asyncio.iscoroutinefunction(probe.Service.handle)
    assert asyncio.iscoroutinefunction(probe.Service("x").handle)
    assert not asyncio.iscoroutinefunction(probe.greet)
    if sys.version_info >= (3, 12):
        assert inspect.iscoroutinefunction(probe.add_later)
    c = probe.add_later(1, 2)
    assert asyncio.iscoroutine(c) and inspect.isawaitable(c)
    c.close()


def test_arguments_reach_the_body():
    # Regression: the promise must not be initialised from the parameters.
    assert asyncio.run(probe.add_later(1, 2)) == 3
    assert asyncio.run(probe.add_later("a", "b")) == "ab"


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: asyncio.sleep(0, "slept"), "slept"),
        (lambda: py_value([1, 2]), [1, 2]),
        (lambda: probe.add_later(2, 3), 5),
        (lambda: probe.await_value(py_value("deep")), "deep"),
    ],
    ids=["sleep", "python-coroutine", "cpp-coroutine", "nested"],
)
def test_await_python_and_cpp_awaitables(make, expected):
    async def main():
        return await probe.await_value(make())

    assert asyncio.run(main()) == expected


def test_await_a_future_resolved_later():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(fut.set_result, (1, "x"))
        return await probe.await_value(fut)

    assert asyncio.run(main()) == (1, "x")


def test_awaiting_a_non_awaitable_is_a_type_error():
    with pytest.raises(TypeError, match="^object int can't be used in 'await' expression$"):
        asyncio.run(probe.await_value(3))


def test_exception_raised_in_cpp_reaches_python():
    with pytest.raises(ValueError, match="^broken$"):
        asyncio.run(probe.fail_later("broken"))


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: py_raise(ValueError("py bad")), "caught ValueError: py bad"),
        (lambda: probe.fail_later("cpp bad"), "caught ValueError: cpp bad"),
        (lambda: py_value(7), "got 7"),
    ],
)
def test_exception_from_an_awaited_coroutine_is_caught_in_cpp(make, expected):
    assert asyncio.run(probe.catch_from(make())) == expected


def test_exception_set_on_a_future_is_caught_in_cpp():
    async def main():
        fut = asyncio.get_running_loop().create_future()
        asyncio.get_running_loop().call_soon(fut.set_exception, ValueError("late"))
        return await probe.catch_from(fut)

    assert asyncio.run(main()) == "caught ValueError: late"


def test_uncaught_kind_propagates_out_of_cpp_unchanged():
    exc = KeyError("k")
    with pytest.raises(KeyError) as info:
        asyncio.run(probe.catch_from(py_raise(exc)))
    assert info.value is exc


def test_task_running_to_completion():
    log = []
    assert asyncio.run(probe.sleeper(log, 0)) is None
    assert log == ["start", "woke", "frame freed"]


def test_cancelling_a_task_throws_cancelled_error_in():
    log = []

    async def main():
        task = asyncio.create_task(probe.sleeper(log, 3600))
        await asyncio.sleep(0)
        assert log == ["start"]
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert log == ["start", "CancelledError", "frame freed"]


def test_wait_for_timeout_cancels_the_cpp_coroutine():
    log = []

    async def main():
        with pytest.raises((asyncio.TimeoutError, TimeoutError)):
            await asyncio.wait_for(probe.sleeper(log, 3600), 0.01)

    asyncio.run(main())
    assert log == ["start", "CancelledError", "frame freed"]


def test_generator_protocol_by_hand():
    log = []
    g = probe.twice(log)
    assert iter(g) is g
    assert next(g) == 1
    assert g.send("a") == 2
    with pytest.raises(StopIteration) as info:
        g.send("b")
    assert info.value.value == "end"
    assert log == ["a", "b", "twice freed"]
    # An ended iterator stays ended, as a generator does, so loops over it
    # (for, list(), PyIter_Next) simply stop; sending into it again is an error.
    with pytest.raises(StopIteration):
        next(g)
    assert list(g) == []
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        g.send(None)


def test_close_of_a_never_started_coroutine_runs_nothing():
    log = []
    g = probe.twice(log)
    assert g.close() is None
    assert log == []
    c = probe.sleeper(log, 3600)
    c.close()
    assert log == []
    g.close()  # closing again is harmless


def test_throw_into_a_never_started_coroutine_raises_without_running_it():
    log = []
    g = probe.twice(log)
    exc = ValueError("early")
    with pytest.raises(ValueError) as info:
        g.throw(exc)
    assert info.value is exc and log == []
    with pytest.raises(KeyError):
        g.throw(KeyError("after"))


def test_close_while_suspended_inside_a_delegate():
    log = []

    async def main():
        c = probe.sleeper(log, 3600)
        fut = c.send(None)  # the sleep's future, handed up through the C++ frame
        assert isinstance(fut, asyncio.Future)
        assert c.close() is None
        fut.cancel()

    asyncio.run(main())
    assert log == ["start", "GeneratorExit", "frame freed"]


def test_close_while_suspended_at_a_yield():
    log = []
    g = probe.twice(log)
    next(g)
    g.close()
    assert log == ["twice freed"]


def test_close_of_a_coroutine_that_ignores_generator_exit_is_an_error():
    log = []
    g = probe.stubborn(log)
    next(g)
    with pytest.raises(RuntimeError, match="ignored GeneratorExit"):
        g.close()
    assert log == ["GeneratorExit"]


def test_exception_thrown_in_and_swallowed_resumes_to_the_next_yield():
    log = []
    g = probe.stubborn(log)
    next(g)
    assert g.throw(ValueError("x")) == 2
    assert log == ["ValueError"]
    g.close()


class Box:
    pass


class Pending:
    """Awaiting it suspends once, handing the box up, and holds the box."""

    def __init__(self, box):
        self.box = box

    def __await__(self):
        return (yield self.box)


def cycle_through_a_parameter(box):
    box.coro = probe.await_value(Pending(box))  # never started


def cycle_through_a_pending_await(box):
    box.coro = probe.await_value(Pending(box))
    assert box.coro.send(None) is box


def cycle_through_a_traceback(box):
    # A handler's failure: the traceback holds this frame, whose local holds
    # the coroutine that keeps the exception.
    try:
        raise ValueError("handler failed")
    except ValueError as exc:
        box.coro = probe.await_value(exc)


def cycle_through_a_kept_failure(box):
    async def fails(holder=box):
        raise ValueError("kept")

    box.coro = probe.hold_failure(fails())
    assert isinstance(box.coro.send(None), ValueError)  # suspended holding it


def cycle_through_an_async_iterator(box):
    box.it = probe.count(3, [box])
    box.step = box.it.__anext__()
    assert box.step.send(None) is None  # suspended in asyncio.sleep(0)


@pytest.mark.parametrize(
    "build",
    [
        cycle_through_a_parameter,
        cycle_through_a_pending_await,
        cycle_through_a_traceback,
        cycle_through_a_kept_failure,
        cycle_through_an_async_iterator,
    ],
)
def test_reference_cycle_through_a_coroutine_is_collected(build):
    gc.disable()
    try:
        box = Box()
        build(box)
        ref = weakref.ref(box)
        del box
        assert ref() is not None  # only the cycle holds it
        gc.collect()
        assert ref() is None
    finally:
        gc.enable()


def test_the_collector_sees_what_the_frame_holds_and_no_more():
    awaitable = Pending(None)
    c = probe.await_value(awaitable)
    assert awaitable in gc.get_referents(c)
    c.close()

    failure = ValueError("kept")
    c = probe.hold_failure(py_raise(failure))
    assert c.send(None) is None  # inside asyncio.sleep(0)
    assert c.send(None) is failure
    assert failure in gc.get_referents(c)
    gc.collect()  # reached from here: left intact, and it runs on
    with pytest.raises(StopIteration) as info:
        c.send("done")
    assert info.value.value == "done"
    # Ended: its locals are gone, only the parameter copy and result remain.
    assert failure not in gc.get_referents(c)


def test_collections_while_bodies_run_and_wait_leave_them_intact():
    class Collecting:
        """Collects inside the await, while the C++ body is running, and again
        while it waits."""

        def __await__(self):
            gc.collect()
            yield
            gc.collect()
            return "done"

    async def main():
        got = [await probe.await_value(Collecting())]
        log = []
        async for i in probe.count(3, log):
            gc.collect()
            got.append(i)
        return got, log

    assert asyncio.run(main()) == (["done", 0, 1, 2], ["exhausted", "cleanup"])
    c = probe.hold_failure(Collecting())
    assert c.send(None) is None  # inside Collecting
    assert c.send(None) is None  # no failure: the local holds None
    gc.collect()
    with pytest.raises(StopIteration):
        c.send("end")


def test_dropping_a_suspended_coroutine_frees_its_frame():
    log = []
    g = probe.twice(log)
    next(g)
    del g
    assert log == ["twice freed"]


def test_dropping_a_suspended_coroutine_closes_it_first():
    # As with a generator, GeneratorExit reaches the suspension point, so the
    # body's handlers see it before the frame is freed.
    log = []
    g = probe.managed(log, 1)
    assert next(g) == 1
    del g
    assert log == ["enter", "propagate GeneratorExit", "finally"]


def test_a_dropped_coroutine_that_will_not_stop_is_reported_not_raised():
    import sys

    seen = []
    old, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        log = []
        g = probe.stubborn(log)
        next(g)
        del g
    finally:
        sys.unraisablehook = old
    assert log == ["GeneratorExit"]
    assert [type(u.exc_value) for u in seen] == [RuntimeError]


def test_throw_accepts_the_older_three_argument_form():
    log = []
    g = probe.twice(log)
    next(g)
    with pytest.raises(ValueError, match="^three$"):
        g.throw(ValueError, "three", None)
    with pytest.raises(TypeError):
        g.throw("not an exception")


def test_throw_reports_a_failing_class_check_of_the_value_as_the_interpreter_does():
    class RefusingCheck(type):
        def __subclasscheck__(cls, sub):
            raise LookupError("subclass check")

    class Odd(ValueError, metaclass=RefusingCheck):
        pass
    g = probe.twice([])
    next(g)
    with pytest.raises(LookupError, match="^subclass check$"):
        g.throw(Odd, ValueError("given"), None)


class TestContextManager:
    cm = staticmethod(contextlib.contextmanager(probe.managed))

    def test_wraps_keeps_the_names(self):
        assert self.cm.__name__ == "managed" and self.cm.__doc__ == "Hold a resource around a block."

    def test_normal_exit(self):
        log = []
        with self.cm(log, "res") as value:
            assert value == "res" and log == ["enter"]
        assert log == ["enter", "exit", "finally"]

    def test_exception_thrown_in_and_handled(self):
        log = []
        with self.cm(log):
            raise ValueError("inside")
        assert log == ["enter", "handled inside", "finally"]

    def test_exception_propagates_unchanged(self):
        log = []
        exc = KeyError("k")
        with pytest.raises(KeyError) as info:
            with self.cm(log):
                raise exc
        assert info.value is exc
        assert log == ["enter", "propagate KeyError", "finally"]

    def test_close(self):
        log = []
        gen = probe.managed(log)
        assert next(gen) is None
        gen.close()
        assert log == ["enter", "propagate GeneratorExit", "finally"]


class TestAsyncIterator:
    def test_async_for(self):
        log = []

        async def main():
            it = probe.count(3, log)
            got = [i async for i in it]
            with pytest.raises(StopAsyncIteration):
                await it.__anext__()  # an ended iterator stays ended
            return got

        assert asyncio.run(main()) == [0, 1, 2]
        assert log == ["exhausted", "cleanup"]

    def test_aclose_runs_the_cpp_cleanup(self):
        log = []

        async def main():
            it = probe.count(10, log)
            assert it.__aiter__() is it
            got = [await it.__anext__(), await it.__anext__()]
            await it.aclose()
            assert log == ["cleanup"]
            with pytest.raises(StopAsyncIteration):
                await it.__anext__()
            await it.aclose()  # a second close is harmless
            return got

        assert asyncio.run(main()) == [0, 1]
        assert log == ["cleanup"]

    def test_aclose_before_the_first_item(self):
        log = []

        async def main():
            await probe.count(3, log).aclose()

        asyncio.run(main())
        assert log == []

    def test_athrow_raises_inside_and_ends_the_iteration(self):
        log = []

        async def main():
            it = probe.count(5, log)
            await it.__anext__()
            with pytest.raises(ValueError, match="^stop$"):
                await it.athrow(ValueError("stop"))
            assert log == ["cleanup"]

        asyncio.run(main())

    def test_empty(self):
        log = []

        async def main():
            return [i async for i in probe.count(0, log)]

        assert asyncio.run(main()) == []
        assert log == ["exhausted", "cleanup"]


    @pytest.mark.parametrize(
        "second, message",
        [
            (lambda it: it.__anext__(), "anext"),
            (lambda it: it.asend(None), "anext"),
            (lambda it: it.athrow(ValueError("x")), "athrow"),
            (lambda it: it.aclose(), "aclose"),
        ],
        ids=["anext", "asend", "athrow", "aclose"],
    )
    def test_a_second_step_while_one_is_in_flight_is_refused(self, second, message):
        log = []
        it = probe.count(3, log)
        first = it.__anext__()
        assert first.send(None) is None  # suspended inside asyncio.sleep(0)
        other = second(it)
        with pytest.raises(RuntimeError, match=rf"^{message}\(\): asynchronous generator is already running$"):
            other.send(None)
        with pytest.raises(StopIteration) as stop:  # the first goes on undisturbed
            first.send(None)
        assert stop.value.value == 0
        assert log == []
        # Once the first has delivered, the refused step may run.
        step = second(it)
        try:
            while True:
                step.send(None)
        except StopIteration as e:
            result = e.value
        except ValueError:
            result = "thrown"
        assert result == {"anext": 1, "athrow": "thrown", "aclose": None}[message]

    def test_concurrent_anext_under_asyncio(self):
        log = []

        async def main():
            it = probe.count(3, log)
            first = asyncio.ensure_future(it.__anext__())
            await asyncio.sleep(0)  # first is now parked in the iterator's sleep
            with pytest.raises(RuntimeError, match="already running"):
                await it.__anext__()
            assert await first == 0
            return [i async for i in it]

        assert asyncio.run(main()) == [1, 2]
        assert log == ["exhausted", "cleanup"]

    def test_an_ended_or_closed_step_is_not_reused(self):
        it = probe.count(3, [])
        done = it.__anext__()
        done.send(None)
        with pytest.raises(StopIteration):
            done.send(None)
        with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited __anext__\(\)/asend\(\)$"):
            done.send(None)
        # A step closed part-way lets go of the iterator.
        dropped = it.__anext__()
        dropped.send(None)
        dropped.close()
        with pytest.raises(RuntimeError, match="cannot reuse already awaited"):
            dropped.send(None)
        with pytest.raises(StopIteration) as stop:  # resumes where the closed step left it
            it.__anext__().send(None)
        assert stop.value.value == 1
        # So does a step dropped part-way.
        step = it.__anext__()
        step.send(None)
        del step
        gc.collect()
        closing = it.aclose()
        with pytest.raises(StopIteration):
            closing.send(None)
        with pytest.raises(RuntimeError, match=r"^cannot reuse already awaited aclose\(\)/athrow\(\)$"):
            closing.send(None)


def test_a_reentrant_send_into_a_running_coroutine_is_refused():
    class SendsIntoItself:
        def __await__(self):
            box.coro.send(None)
            yield

    box = Box()
    box.coro = probe.catch_from(SendsIntoItself())
    with pytest.raises(StopIteration) as stop:
        box.coro.send(None)
    assert stop.value.value == "caught ValueError: coroutine already executing"


def test_aiohttp_route_handler_without_deprecation_warning():
    from aiohttp import web
    from aiohttp.test_utils import TestClient, TestServer

    service = probe.Service("hello")
    app = web.Application()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        app.router.add_get("/greet/{name}", service.handle)

    async def main():
        async with TestClient(TestServer(app, host="127.0.0.1")) as client:
            resp = await client.get("/greet/you")
            return resp.status, await resp.text()

    assert asyncio.run(main()) == (200, "hello you")
