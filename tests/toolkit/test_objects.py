"""Truth values, membership and the `with` statement from C++, each checked
against the interpreter doing the same."""
import sys

import pytest

import ombix._toolkit_probe as probe


class Boom(Exception):
    pass


class Exit(BaseException):
    """Outside the Exception family, as KeyboardInterrupt is."""


class BadBool:
    def __bool__(self):
        raise Boom("no truth")


class NegativeLen:
    def __len__(self):
        return -1


class Membership:
    def __init__(self, answer):
        self.answer = answer

    def __contains__(self, item):
        if isinstance(self.answer, Exception):
            raise self.answer
        return self.answer


class Iterable:
    def __iter__(self):
        return iter([1, 2])


def outcome(fn, *args):
    try:
        return ("value", fn(*args))
    except BaseException as exc:
        return ("raise", type(exc), str(exc))


@pytest.mark.parametrize("obj", [0, 1, 0.0, "", "x", [], [0], {}, None, (), Iterable(), BadBool(), NegativeLen(),
                                 Membership(True)])
def test_truth_is_bool(obj):
    assert outcome(probe.truth, obj) == outcome(bool, obj)


@pytest.mark.parametrize("container, item", [
    ("abc", "b"), ("abc", "abc"), ("abc", "d"), ("abc", 1),
    ([1, 2], 2), ([1, 2], 3), ({"k": 1}, "k"), ({"k": 1}, 1), ({"k": 1}, []),
    (frozenset({1}), 1), (Iterable(), 2), (Iterable(), 3), (5, 1),
    (Membership("yes"), 0), (Membership(0), 0), (Membership(Boom("no")), 0), (Membership(BadBool()), 0),
])
def test_contains_is_in(container, item):
    assert outcome(probe.contains, container, item) == outcome(lambda c, i: i in c, container, item)


# -- with ------------------------------------------------------------------------


class Manager:
    """Records what the statement does with it; `exit_does` is what __exit__
    returns, or an exception it raises."""

    def __init__(self, exit_does=None, enter_fails=False):
        self.exit_does = exit_does
        self.enter_fails = enter_fails
        self.events = []

    def __enter__(self):
        self.events.append("enter")
        if self.enter_fails:
            raise Boom("enter failed")
        return "value"

    def __exit__(self, kind, exc, tb):
        handled = sys.exc_info()[1]
        self.events.append(("exit", kind, repr(exc), tb is not None, handled is exc))
        if isinstance(self.exit_does, BaseException):
            raise self.exit_does
        return self.exit_does


class StaticExit(Manager):
    @staticmethod
    def __exit__(*args):
        return len(args) == 3  # called without the manager: suppresses


class NoExit:
    def __enter__(self):
        return self


class NoEnter:
    def __exit__(self, *args):
        return None


def with_statement(manager, body):
    with manager as value:
        return body(value)


def returns(value):
    return ("body", value)


def raises(exc):
    def body(value):
        raise exc
    return body


def run(runner, make, body):
    manager = make()
    try:
        result = ("value", runner(manager, body), sys.exc_info())
    except BaseException as exc:
        context = exc.__context__
        result = ("raise", type(exc), str(exc), type(context), str(context) if context else None)
    return result, getattr(manager, "events", None)


def instance_enter():
    manager = NoEnter()
    manager.__enter__ = lambda: "instance"  # the statement looks on the type only
    return manager


@pytest.mark.parametrize("make, body", [
    (Manager, returns),
    (lambda: Manager(exit_does=True), returns),
    (Manager, raises(Boom("body failed"))),
    (lambda: Manager(exit_does=1), raises(Boom("suppressed"))),
    (lambda: Manager(exit_does=""), raises(Boom("falsy: not suppressed"))),
    (lambda: Manager(exit_does=True), raises(Exit("outside Exception, suppressed"))),
    (Manager, raises(Exit("outside Exception"))),
    (lambda: Manager(exit_does=KeyError("exit failed")), raises(Boom("body failed"))),
    (lambda: Manager(exit_does=KeyError("exit failed")), returns),
    (lambda: Manager(exit_does=BadBool()), raises(Boom("body failed"))),
    (lambda: Manager(enter_fails=True), returns),
    (StaticExit, raises(Boom("static"))),
    (NoExit, returns),
    (NoEnter, returns),
    (instance_enter, returns),
    (lambda: 5, returns),
])
def test_with_context_is_the_with_statement(make, body):
    assert run(probe.run_with, make, body) == run(with_statement, make, body)


def test_with_context_passes_cpp_failures_to_exit():
    for exit_does, expected in [(None, pytest.raises(ValueError, match="^invalid value$")), (True, None)]:
        manager = Manager(exit_does=exit_does)
        if expected is None:
            assert probe.run_with_cpp_failure(manager) is None
        else:
            with expected:
                probe.run_with_cpp_failure(manager)
        assert manager.events == ["enter", ("exit", ValueError, "ValueError('invalid value')", False, True)]
    assert sys.exc_info() == (None, None, None)
