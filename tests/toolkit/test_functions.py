"""The toolkit's function type: names, binding, calls, globals, pickling, GC."""
import copy
import gc
import pickle

import pytest

import ombix._toolkit_probe as probe


def test_module_function_names_and_doc():
    f = probe.greet
    assert (f.__name__, f.__qualname__, f.__module__) == ("greet", "greet", "ombix._toolkit_probe")
    assert f.__doc__ == "Greet someone."
    assert probe.fail.__doc__ is None
    assert repr(f) == "<function greet>"
    assert type(f).__name__ == "Function"
    f_dict = vars(f)
    assert f_dict["__name__"] == "greet"


def test_call_forms():
    assert probe.greet() == "hello, world"
    assert probe.greet("you") == "hello, you"
    assert probe.greet(name="me") == "hello, me"
    with pytest.raises(TypeError):
        probe.greet("a", "b")
    with pytest.raises(TypeError):
        probe.greet(nom="x")


def test_module_globals_are_read_at_call_time(monkeypatch):
    monkeypatch.setattr(probe, "GREETING", "hi")
    assert probe.greet("x") == "hi, x"
    monkeypatch.undo()
    assert probe.greet("x") == "hello, x"


def test_function_binds_as_a_method_on_any_class():
    class Name(str):
        hello = probe.greet

    class Number(int):
        add_ten = probe.make_adder(10)

    assert Name("bob").hello() == "hello, bob"
    n = Number(5)
    assert n.add_ten() == 15 and n.add_ten.__self__ is n
    assert Name.__dict__["hello"].__get__(None, Name) is probe.greet
    assert probe.Fmt.format is probe.Fmt.__dict__["format"]  # no unbound wrapper


def test_function_dict_is_open_and_functools_wraps_copies_it():
    import functools

    f = probe.make_adder(1)
    f.tag = "x"
    assert f(1) == 2 and f.tag == "x"

    @functools.wraps(f)
    def wrapper(*a):
        return f(*a)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.tag) == ("add", "make_adder.<locals>.add", "x")


def test_raw_functions():
    assert probe.raw_count() == (0, 0, "tagged")
    assert probe.raw_count(1, 2, a=3) == (2, 1, "tagged")
    c = probe.Counter()
    assert c.count(1, b=2) == (2, 1, "")  # self arrives as the first positional
    assert probe.Counter.count.__doc__ == "Count the arguments."
    assert probe.Counter.count.__qualname__ == "Counter.count"


@pytest.mark.parametrize(
    "func", [probe.greet, probe.Fmt.format, probe.Fmt.double, probe.raw_fail, probe.Describe.describe]
)
def test_functions_pickle_and_copy_by_reference(func):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, protocol)) is func
    assert copy.copy(func) is func and copy.deepcopy(func) is func


def test_bound_methods_pickle():
    assert pickle.loads(pickle.dumps(probe.Fmt.create)) == probe.Fmt.create


def test_local_functions_do_not_pickle():
    with pytest.raises((pickle.PicklingError, AttributeError)):
        pickle.dumps(probe.make_adder(1))


def test_function_in_a_reference_cycle_is_collected():
    freed = []

    class Marker:
        def __del__(self):
            freed.append(True)

    f = probe.make_adder(1)
    f.marker = Marker()
    f.self = f
    del f
    gc.collect()
    assert freed == [True]

