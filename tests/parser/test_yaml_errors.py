"""Results files the YAML reader refuses, and the faulty ones it reads soundly."""
import pytest
import yaml

JOB = """\
report:
  name: n
  id: job-1234567
  submitter: s
  runtime: 1
  starttime: 2026-05-12 10:00:00
  stoptime: 2026-05-12 10:00:01
  ombixpath: p
  host: h
  summary: {passed: 1}
"""


def task(extra_lines=""):
    return JOB + """\
  tasks:
    - id: T1
      name: t
      type: Task
      testscript: t.py
      logfile: TaskLog.T1
      starttime: 2026-05-12 10:00:00
      stoptime: 2026-05-12 10:00:01
      runtime: 1
      summary: {passed: 1}
""" + extra_lines


def test_null_extra_does_not_stop_reading(read_yaml):
    reader = read_yaml(JOB + "  extra: null\n")
    assert reader.meta["testbed"] is None and reader.meta["extra"] is None
    assert reader.meta["result_id"] == "1234567"


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("report: [unclosed\n", yaml.YAMLError, 'in "results.yaml", line 1, column 9'),
        ("", AttributeError,
         "results.yaml: the document is empty, where a mapping with the key 'report' is expected"),
        ("- a\n- b\n", AttributeError,
         "results.yaml: the document is a list, where a mapping with the key 'report' is expected"),
        ("just text\n", AttributeError,
         "results.yaml: the document is a str, where a mapping with the key 'report' is expected"),
        ("other: 1\n", KeyError, "results.yaml, line 1: report: missing key 'name'"),
        ("report: 5\n", TypeError, "results.yaml, line 1: report: 'int' object is not subscriptable"),
        (JOB.replace("  host: h\n", ""), KeyError, "results.yaml, line 2: report: missing key 'host'"),
        (JOB.replace("  summary: {passed: 1}\n", ""), KeyError, "results.yaml, line 2: report: missing key 'summary'"),
        (JOB.replace("2026-05-12 10:00:00", "'2026-05-12 10:00:00'"), AttributeError,
         "results.yaml, line 6: report.starttime: 'str' object has no attribute 'strftime'"),
        (JOB + "  extra: [lab]\n", AttributeError, "results.yaml, line 11: report.extra: 'list' object has no attribute 'get'"),
        (JOB + "  tasks: 3\n", TypeError, "results.yaml, line 11: report.tasks: 'int' object is not iterable"),
        (JOB + "  tasks: [3]\n", TypeError, "results.yaml, line 11: report.tasks[0]: 'int' object is not subscriptable"),
        (JOB + "  plugins: null\n", TypeError, "results.yaml, line 11: report.plugins: 'NoneType' object is not iterable"),
        (JOB + "  plugins: {pre: [{type: PrePlugin}]}\n", KeyError,
         "results.yaml, line 11: report.plugins.pre[0]: missing key 'name'"),
        (JOB.replace("summary: {passed: 1}", "summary: {passed: one}"), TypeError,
         "results.yaml, line 10: report.summary: unsupported operand type(s) for +: 'int' and 'str'"),
        (task().replace("      summary: {passed: 1}\n", ""), KeyError, "results.yaml, line 12: report.tasks[0]: missing key 'summary'"),
        (task().replace("      logfile: TaskLog.T1\n", ""), KeyError, "results.yaml, line 12: report.tasks[0]: missing key 'logfile'"),
        (task().replace("stoptime: 2026-05-12 10:00:01\n      runtime", "stoptime: soon\n      runtime"),
         AttributeError, "results.yaml, line 18: report.tasks[0].stoptime: 'str' object has no attribute 'strftime'"),
        (task("      sections:\n        - {type: Section, name: x, starttime: 2026-05-12, stoptime: 2026-05-12,"
              " runtime: 1, logs: {begin: 0}}\n"), KeyError,
         "results.yaml, line 22: report.tasks[0].sections[0].logs: missing key 'file'"),
        (task("      sections:\n        - " + "{type: Section, name: x, starttime: 2026-05-12, stoptime: 2026-05-12,"
              " runtime: 1, logs: {file: L}, sections: [{type: Step, name: y}]}\n"), KeyError,
         "results.yaml, line 22: report.tasks[0].sections[0].sections[0]: missing key 'starttime'"),
        (task("      processors: {post: [{logs: {size: 3}}]}\n"), KeyError,
         "results.yaml, line 21: report.tasks[0].processors.post[0].logs: missing key 'file'"),
        # log windows are read as numbers only when the records are registered
        (task("      sections:\n        - {type: Section, name: x, starttime: 2026-05-12, stoptime: 2026-05-12,"
              " runtime: 1, logs: {file: L, begin: x}}\n"), ValueError,
         "results.yaml, line 22: report.tasks[0].sections[0].logs.begin: invalid literal for int() with base 10: 'x'"),
        (task("      processors: {pre: [{logs: {file: L, size: big}}]}\n"), ValueError,
         "results.yaml, line 21: report.tasks[0].processors.pre[0].log_size: invalid literal for int() with base 10: 'big'"),
    ],
)
def test_malformed_results_fail_with_a_clear_error(read_yaml, archive, text, error, message):
    """The kind of each failure is kept; its message names the results file,
    where in it the fault lies and on which line (of the deepest part of that
    place the file holds), never the temporary extraction path."""
    with pytest.raises(error) as info:
        read_yaml(text)
    told = info.value.args[0] if error is KeyError else str(info.value)
    assert message in told
    assert str(archive.dir) not in told
    assert archive.results is None


def test_missing_results_file(archive):
    from ombix.log.commands.parser import YamlResultParser

    with pytest.raises(FileNotFoundError):
        archive.open_reader(YamlResultParser)


@pytest.mark.parametrize(
    "text",
    # Deep enough that composing it unguarded overflows the machine stack.
    ["[" * 100000 + "]" * 100000, "a:\n" + "".join(" " * i + "- \n" for i in range(1, 1100))],
    ids=["flow", "block"],
)
def test_deeply_nested_document_is_refused_without_crashing(read_yaml, text):
    with pytest.raises(RecursionError, match="results.yaml: the document nests its data"):
        read_yaml(text)


def step(name, extra=""):
    return ("{type: Step, name: %s, starttime: 2026-05-12, stoptime: 2026-05-12, runtime: 1,"
            " logs: {file: TaskLog.T1}%s}" % (name, extra))


@pytest.mark.parametrize("text", [
    task("""\
      sections:
        - &loop
          type: Section
          name: loop
          starttime: 2026-05-12 10:00:00
          stoptime: 2026-05-12 10:00:01
          runtime: 1
          logs: {file: TaskLog.T1}
          sections: [*loop]
"""),
    task("      sections:\n        - &loop " + step("outer", ", sections: [" + step("inner", ", sections: [*loop]") + "]")
         + "\n"),
    JOB + """\
  plugins:
    pre:
      - &p {type: PrePlugin, name: p, starttime: 2026-05-12, stoptime: 2026-05-12, runtime: 1, sections: [*p]}
""",
    # pass-through data, which the viewer would answer as JSON
    JOB.replace("  summary: {passed: 1}\n", "  summary: {passed: 1}\n  extra: &x {testbed: t, again: *x}\n"),
    task("      params: &l [1, [2, *l]]\n"),
], ids=["section", "section-two-levels-down", "plugin", "job-extra", "task-params"])
def test_data_that_contains_itself_is_refused(read_yaml, archive, text):
    with pytest.raises(ValueError, match=r"results.yaml: the document holds data that contains itself: the alias \*\w+ lies inside"):
        read_yaml(text)
    assert archive.results is None


def test_sections_nested_too_deeply_through_aliases_are_refused(read_yaml):
    # Each section holds the one before: shallow text, 500 levels of sections.
    lines = ["      other:", "        - &s0 " + step("s0")]
    for i in range(1, 500):
        lines.append("        - &s%d %s" % (i, step("s%d" % i, ", sections: [*s%d]" % (i - 1))))
    lines.append("      sections: [*s499]")
    with pytest.raises(RecursionError, match=r"results.yaml, line \d+: report.tasks\[0\](\.sections\[0\]){4}\.\.\.\(\d+ more steps\)\.\.\.(\.sections\[0\]){6}: "
                       "sections are nested too deeply"):
        read_yaml(task("\n".join(lines) + "\n"))


def test_aliased_summary_totals_once(read_yaml):
    text = JOB.replace("  summary: {passed: 1}\n", "  summary: &s {passed: 2, failed: 1}\n") + """\
  tasks:
    - {id: T1, name: t, type: Task, testscript: t.py, logfile: L, starttime: 2026-05-12, stoptime: 2026-05-12,
       runtime: 1, summary: *s}
"""
    reader = read_yaml(text)
    assert reader.summary["total_tasks"] == 3 and reader.scripts[0]["summary"]["total_tasks"] == 3


def alias_fan(levels, width=2):
    """Anchors that each hold the one before `width` times: a few lines standing for width**levels nodes."""
    lines = ["fan:", "  l0: &l0 [x, x]"]
    for i in range(1, levels):
        lines.append("  l%d: &l%d [%s]" % (i, i, ", ".join(["*l%d" % (i - 1)] * width)))
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("levels, refused", [(40, True), (23, True), (10, False)])
def test_aliases_that_expand_without_bound_are_refused(read_yaml, levels, refused):
    text = alias_fan(levels) + task()
    if refused:
        with pytest.raises(ValueError, match="results.yaml: the document expands through its aliases to more than"):
            read_yaml(text)
    else:
        assert read_yaml(text).scripts


def test_sections_reused_through_aliases_many_times_are_refused(read_yaml):
    # Each level's section lists the one before twice: 2**30 sections from a few lines.
    sections = ["      sections:", "        - &s0 {type: Step, name: s0, starttime: 2026-05-12, stoptime: 2026-05-12,"
                " runtime: 1, logs: {file: TaskLog.T1}}"]
    for i in range(1, 30):
        sections.append("        - &s%d {type: Step, name: s%d, starttime: 2026-05-12, stoptime: 2026-05-12,"
                        " runtime: 1, logs: {file: TaskLog.T1}, sections: [*s%d, *s%d]}" % (i, i, i - 1, i - 1))
    with pytest.raises(ValueError, match="expands through its aliases"):
        read_yaml(task("\n".join(sections) + "\n"))


class _CollectorProbe:
    """A safe loader that notes whether the cyclic collector runs while the
    document's mappings are made, and can fail inside the load."""

    def __init__(self, fail=False):
        import gc

        self.seen = []
        probe = self

        class Loader(yaml.CSafeLoader):
            pass

        def mapping(loader, node):
            probe.seen.append(gc.isenabled())
            if fail:
                raise RuntimeError("failure inside the load")
            return loader.construct_mapping(node)

        Loader.add_constructor("tag:yaml.org,2002:map", mapping)
        self.loader = Loader


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_is_paused_while_reading_and_its_state_kept(read_yaml, monkeypatch, enabled):
    """Loading results.yaml and building the records make many containers and
    no cycle: the collector is paused meanwhile, and left as it was on every
    way out: a normal return, a YAML error, a failure inside the load, a
    failure while the records are built."""
    import gc

    from ombix.log.commands.parser import YamlResultParser

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        probe = _CollectorProbe()
        monkeypatch.setattr(yaml, "CSafeLoader", probe.loader)
        read_yaml(task())
        assert probe.seen and not any(probe.seen)
        assert gc.isenabled() is enabled

        with pytest.raises(yaml.YAMLError):
            read_yaml("report: [unclosed\n")
        assert gc.isenabled() is enabled

        monkeypatch.setattr(yaml, "CSafeLoader", _CollectorProbe(fail=True).loader)
        with pytest.raises(RuntimeError, match="failure inside the load"):
            read_yaml(task())
        assert gc.isenabled() is enabled
        monkeypatch.undo()

        states = []

        def failing_job(self, report):
            states.append(gc.isenabled())
            raise LookupError("failure while the records are built")

        monkeypatch.setattr(YamlResultParser, "_parse_job", failing_job)
        with pytest.raises(LookupError, match="failure while the records are built"):
            read_yaml(task())
        assert states == [False] and gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
