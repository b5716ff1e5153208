"""Raising, translating and logging failures from C++."""
import logging

import pytest

import ombix._toolkit_probe as probe

# kind, exception type, exact message (str of the exception)
PY_KINDS = [
    ("value", ValueError, "bad value: 1"),
    ("type", TypeError, "expected text, got int"),
    ("key", KeyError, "'missing'"),
    ("index", IndexError, "index out of range"),
    ("not_implemented", NotImplementedError, "not here"),
    ("plain", Exception, "plain failure"),
    ("utf8", ValueError, "café → ok"),
    ("file", FileNotFoundError, "[Errno 2] No such file or directory: '/no/such'"),
    ("rethrow", LookupError, "pending lookup"),
    ("check", ValueError, "invalid literal for int() with base 10: 'zz'"),
    ("nb_value", ValueError, "nb value"),
    ("nb_key", KeyError, "'nb key'"),
]

# C++ exceptions: the same translation from nanobind-wrapped and raw entry
# points.  Only a plain runtime_error (this package's own) keeps its text; the
# runtime's texts ("std::bad_alloc", "stoi", "basic_string::substr: ...",
# "vector::reserve") never reach a message.
CPP_KINDS = [
    ("cpp_runtime", RuntimeError, "cpp runtime"),
    ("cpp_invalid", ValueError, "invalid value"),
    ("cpp_range", IndexError, "index out of range"),
    ("cpp_alloc", MemoryError, ""),
    ("cpp_stoi", ValueError, "invalid value"),
    ("cpp_substr", IndexError, "index out of range"),
    ("cpp_length", MemoryError, ""),
    ("cpp_system", FileNotFoundError, "[Errno 2] No such file or directory"),
]


@pytest.mark.parametrize("entry", [probe.fail, probe.raw_fail], ids=["wrapped", "raw"])
@pytest.mark.parametrize("kind, exc_type, message", PY_KINDS + CPP_KINDS)
def test_failures_arrive_as_the_standard_kinds(entry, kind, exc_type, message):
    with pytest.raises(exc_type) as info:
        entry(kind)
    assert type(info.value) is exc_type
    if message is not None:
        assert str(info.value) == message


def test_file_not_found_carries_its_fields():
    with pytest.raises(FileNotFoundError) as info:
        probe.fail("file")
    assert (info.value.errno, info.value.strerror, info.value.filename) == (2, "No such file or directory", "/no/such")


@pytest.mark.parametrize("entry", [probe.fail, probe.raw_fail], ids=["wrapped", "raw"])
def test_unknown_cpp_exception_is_a_system_error_not_a_crash(entry):
    with pytest.raises(SystemError, match="^unknown failure in an extension module$"):
        entry("cpp_unknown")
    assert entry("nothing") is None  # and the entry point still works afterwards


def test_raise_object_raises_that_very_instance():
    exc = KeyError("k")
    with pytest.raises(KeyError) as info:
        probe.reraise(exc)
    assert info.value is exc


def test_raw_entry_rejects_bad_arguments():
    with pytest.raises(TypeError, match=r"^raw_fail\(\) takes exactly one positional argument$"):
        probe.raw_fail()
    # A failed nb::cast inside the body: a TypeError without the runtime's text.
    with pytest.raises(TypeError, match="^an argument or result has an unsupported type$"):
        probe.raw_fail(3)


class Props:
    @property
    def broken(self):
        raise ValueError("from property")

    @property
    def missing(self):
        raise AttributeError("nope")

    present = 1


@pytest.mark.parametrize(
    "name, expected",
    [("present", 1), ("absent", "default"), ("missing", "default")],
)
def test_getattr_or_defaults_only_on_attribute_error(name, expected):
    assert probe.lookup(Props(), name, "default") == expected


@pytest.mark.parametrize("name, exc_type", [("broken", ValueError), (3, TypeError)])
def test_getattr_or_propagates_other_failures(name, exc_type):
    with pytest.raises(exc_type):
        probe.lookup(Props(), name, "default")


def test_log_traceback_writes_the_traceback_to_the_logger(caplog):
    logger = logging.getLogger("probe.tb")

    def boom():
        return 1 / 0

    with caplog.at_level(logging.DEBUG, logger="probe.tb"):
        assert probe.log_failure(logger, boom) is True
        assert probe.log_failure(logger, lambda: None) is False
        assert probe.log_failure(logger, boom, "error") is True
    assert [r.levelno for r in caplog.records] == [logging.DEBUG, logging.ERROR]
    text = caplog.records[0].getMessage()
    assert text.startswith("Traceback (most recent call last):\n")
    assert "in boom" in text and text.endswith("ZeroDivisionError: division by zero\n")
    assert caplog.records[0].args == ()  # one finished message, no logging arguments
