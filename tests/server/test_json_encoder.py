"""The answers' JSON encoder against json.dumps on the same values."""
import collections
import datetime
import decimal
import enum
import json
import pathlib
import random
import sys

import pytest

P = "/private/v1/standalone"


def text_form(value):
    """What json.dumps is given for values JSON has no form for."""
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    return str(value)


def reference(value):
    return json.dumps(value, default=text_form)


class Colour(enum.IntEnum):
    RED = 1


class Text(str):
    def __str__(self):
        return "not this"


class Number(float):
    def __repr__(self):
        return "not this"


class Items(dict):
    def items(self):
        return [("only", "this")]


class Day(datetime.date):
    def isoformat(self):
        return "day " + super().isoformat()


UTC = datetime.timezone.utc
PLUS = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

VALUES = {
    "scalars": [None, True, False, 0, -1, 2 ** 63 - 1, -2 ** 63, 2 ** 64, -(10 ** 40), 0.0, -0.0, 0.1, 1e300,
                -1e-300, 1.5e16, 123456789.125, float("nan"), float("inf"), float("-inf")],
    "text": ["", "plain", 'quote " backslash \\ / \t\n\r\b\f \x00 \x1f \x7f', "\u00e9\u00ff \u2713 \uffff",
             "\U0001f680 \U0010ffff", "lone \ud800 surrogate", "x" * 10000, "\u00e9" * 5000],
    "containers": [[], {}, (), [[]], [{}], {"a": []}, (1, (2, (3,))), [1, "a", None, [True, {"k": 0.5}]],
                   {"z": 1, "a": 2, "m": {"nested": [1, 2, {"deep": "yes"}]}}],
    "keys": [{1: "int", 2.5: "float", True: "true", False: "false", None: "null", "s": "str",
              2 ** 70: "big", float("inf"): "inf"}],
    "dates": [datetime.date(2026, 3, 9), datetime.date(1, 1, 1), datetime.date(999, 12, 31),
              datetime.datetime(2026, 3, 9, 7, 30), datetime.datetime(2026, 3, 9, 7, 30, 5, 42),
              datetime.datetime(9999, 12, 31, 23, 59, 59, 999999), datetime.time(0, 0), datetime.time(7, 8, 9, 10),
              datetime.datetime(2026, 3, 9, 7, 30, tzinfo=UTC), datetime.datetime(2026, 3, 9, 7, 30, tzinfo=PLUS),
              datetime.time(7, 8, tzinfo=PLUS), Day(2026, 1, 2)],
    "unusual": [Colour.RED, Text("shown as text"), Number(2.5), Items(a=1), collections.OrderedDict(b=1, a=2),
                collections.Counter("aab"), b"bytes \x00\xff", {1, 2, 3}, frozenset(), pathlib.PurePosixPath("/a b"),
                decimal.Decimal("1.10"), complex(1, 2), object.__new__(type("Thing", (), {"__str__": lambda s: "t"})),
                range(3), ["mixed", {"when": datetime.date(2026, 1, 1), "blob": b"\x01"}]],
}


@pytest.mark.parametrize("group", sorted(VALUES))
def test_encoder_writes_what_json_dumps_writes(server_module, group):
    for value in VALUES[group]:
        assert server_module._json_dumps(value) == reference(value), repr(value)
    # All of them in one tree, too.
    tree = {"group": group, "values": VALUES[group], "tuple": tuple(VALUES[group])}
    assert server_module._json_dumps(tree) == reference(tree)


def test_keys_json_has_no_form_for_are_written_as_text(server_module):
    # json.dumps refuses these keys; a results file's mapping may hold them
    # (YAML reads a date key as a date).
    value = {datetime.date(2026, 3, 9): "passed", (1, 2): "pair", datetime.datetime(2026, 3, 9, 1, 2): "x"}
    with pytest.raises(TypeError):
        json.dumps(value, default=text_form)
    assert json.loads(server_module._json_dumps(value)) == {"2026-03-09": "passed", "(1, 2)": "pair",
                                                             "2026-03-09T01:02:00": "x"}


def test_encoder_failures_are_those_of_json_dumps(server_module):
    looped = {"a": [1]}
    looped["a"].append(looped)
    with pytest.raises(ValueError, match="Circular reference detected"):
        server_module._json_dumps(looped)
    # Nesting deeper than json.dumps takes (beyond the recursion limit; from
    # 3.13 on, the interpreter's own limit for C code).
    deep, depth = [], 0
    for target in (sys.getrecursionlimit() + 100, 20000, 50000):
        for _ in range(target - depth):
            deep = [deep]
        depth = target
        try:
            json.dumps(deep)
        except RecursionError:
            break
    with pytest.raises(RecursionError):
        json.dumps(deep)
    with pytest.raises(RecursionError):
        server_module._json_dumps(deep)
    # The same object twice, side by side, is no loop.
    shared = {"k": [1, 2]}
    assert server_module._json_dumps([shared, shared]) == json.dumps([shared, shared])


def test_a_dictionary_changed_by_a_text_form_fails_cleanly(server_module):
    changed = {}

    class Changer:
        def __str__(self):
            changed.update(("k%d" % i, i) for i in range(100))
            return "changed"

    changed.update(a=Changer(), b=1)
    with pytest.raises(RuntimeError, match="changed size"):
        server_module._json_dumps(changed)


def test_the_sample_tree_through_the_encoder(server_module, run):
    reader = run.reader
    for value in (reader.meta, reader.scripts, reader.summary, reader.plugins, reader.get_task_names(),
                  [s.data for s in reader.sections_dict.values()],
                  run.section(run.with_executions).all_executions()):
        assert server_module._json_dumps(value) == reference(value)


def test_answers_through_a_replaced_encoder_are_the_same(server_module, run_viewer, run, fetch, monkeypatch):
    # The interpreter's way (a replaced _json_dumps, through the web
    # library's json_response) answers the same bytes as the C++ way.
    routes = [P + "/results", P + "/metadata", P + "/tasks", P + "/sections/" + run.with_executions,
              P + "/sections/%s/log?offset=0&limit=5000" % run.with_executions, P + "/sections/nope"]
    fast = fetch(run_viewer, *routes)
    calls = []

    def replaced(value):
        calls.append(1)
        return reference(value)

    monkeypatch.setattr(server_module, "_json_dumps", replaced)
    slow = fetch(server_module.LogViewerServer(run.archive), *routes)
    assert len(calls) == len(routes)
    for a, b in zip(fast, slow):
        assert (a.status, a.headers["Content-Type"], a.body) == (b.status, b.headers["Content-Type"], b.body)


def test_random_texts_are_written_as_json_dumps_writes_them(server_module):
    """Seeded texts of every str width (runs around the vector widths, every
    kind of escape, characters beyond the BMP), as keys and values."""
    rng = random.Random(99)
    alphabets = ["abc xyz", "\x00\x1f\x7f\"\\\n\t", "\u00e9\u00ff\u0080", "\u2028\u63a5\uffff",
                 "\U0001f680\U0010ffff"]
    for _ in range(5000):
        chars = "".join(rng.choice(alphabets[:rng.randrange(1, 6)]) for _ in range(rng.randrange(1, 10)))
        text = "".join(rng.choice(chars) * rng.choice([1, 1, 3, 15, 17, 31, 33]) for _ in range(rng.randrange(40)))
        value = {"k": text, text: [text]}
        assert server_module._json_dumps(value) == json.dumps(value), repr(text)
