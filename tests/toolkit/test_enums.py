"""Enumerations built in C++ through the interpreter's enum machinery."""
import copy
import enum
import pickle

import pytest

import ombix._toolkit_probe as probe

Level, Tone = probe.Level, probe.Tone


def test_members_order_and_aliases():
    assert [m.name for m in Level] == ["LOW", "MEDIUM", "HIGH"]
    assert [m.value for m in Level] == [1, 2, 3]
    assert len(Level) == 3
    # A repeated value is an alias, as in a class statement.
    assert Level.NORMAL is Level.MEDIUM
    assert list(Level.__members__) == ["LOW", "MEDIUM", "HIGH", "NORMAL"]


def test_lookup_by_value_and_name_gives_the_same_object():
    assert Level(3) is Level.HIGH is Level["HIGH"]
    assert Tone("soft") is Tone.SOFT
    with pytest.raises(ValueError, match="^4 is not a valid Level$"):
        Level(4)
    with pytest.raises(KeyError):
        Level["high"]


def test_class_and_member_identity():
    assert isinstance(Level.LOW, Level) and isinstance(Level.LOW, probe.Describe)
    assert type(Level) is enum.EnumType
    assert Level.__mro__[1:3] == (probe.Describe, enum.Enum)
    assert Level.__module__ == "ombix._toolkit_probe" and Level.__qualname__ == "Level"
    assert Level.__doc__ == "Levels of the probe."
    assert repr(Level.HIGH) == "<Level.HIGH: 3>"
    assert Level.LOW != 1  # plain Enum: not equal to its value
    with pytest.raises(AttributeError):
        Level.LOW.value = 5
    with pytest.raises(TypeError, match="extend"):

        class More(Level):
            EXTRA = 9


def test_mixin_methods_and_properties_reach_the_members():
    assert Level.HIGH.describe() == "HIGH=3"
    assert Level.LOW.label == "low"
    assert probe.Describe.describe.__doc__ == "Name and value."


def test_data_type_mixin():
    assert Tone.LOUD == "loud" and isinstance(Tone.LOUD, str)
    assert Tone.LOUD.upper() == "LOUD"
    assert [t.value for t in Tone] == ["soft", "loud"]


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("member", [Level.LOW, Level.HIGH, Tone.LOUD])
def test_members_pickle_to_themselves(member, protocol):
    assert pickle.loads(pickle.dumps(member, protocol)) is member
    assert copy.deepcopy(member) is member


def test_classes_pickle_by_reference():
    assert pickle.loads(pickle.dumps(Level)) is Level


def test_members_read_through_module_globals_at_call_time(monkeypatch):
    assert probe.level_named("LOW") is Level.LOW
    Other = enum.Enum("Other", "LOW")
    monkeypatch.setattr(probe, "Level", Other)
    assert probe.level_named("LOW") is Other.LOW
