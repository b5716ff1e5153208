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
        ("report: [unclosed\n", yaml.YAMLError, None),
        ("", AttributeError, None),
        ("- a\n- b\n", AttributeError, None),
        ("other: 1\n", KeyError, "name"),
        (JOB.replace("  host: h\n", ""), KeyError, "host"),
        (JOB.replace("  summary: {passed: 1}\n", ""), KeyError, "summary"),
        (JOB.replace("2026-05-12 10:00:00", "'2026-05-12 10:00:00'"), AttributeError, None),
        (JOB + "  extra: [lab]\n", AttributeError, None),
        (JOB + "  tasks: 3\n", TypeError, None),
        (JOB + "  plugins: null\n", TypeError, None),
        (task().replace("      summary: {passed: 1}\n", ""), KeyError, "summary"),
        (task().replace("      logfile: TaskLog.T1\n", ""), KeyError, "logfile"),
        (task("      sections:\n        - {type: Section, name: x, starttime: 2026-05-12, stoptime: 2026-05-12,"
              " runtime: 1, logs: {begin: 0}}\n"), KeyError, "file"),
    ],
)
def test_malformed_results_fail_with_a_clear_error(read_yaml, archive, text, error, message):
    with pytest.raises(error) as info:
        read_yaml(text)
    if message is not None:
        assert info.value.args == (message,)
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
    with pytest.raises(RecursionError, match="results.yaml nests its data"):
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
    with pytest.raises(ValueError, match=r"results.yaml holds data that contains itself: the alias \*\w+ lies inside"):
        read_yaml(text)
    assert archive.results is None


def test_sections_nested_too_deeply_through_aliases_are_refused(read_yaml):
    # Each section holds the one before: shallow text, 500 levels of sections.
    lines = ["      other:", "        - &s0 " + step("s0")]
    for i in range(1, 500):
        lines.append("        - &s%d %s" % (i, step("s%d" % i, ", sections: [*s%d]" % (i - 1))))
    lines.append("      sections: [*s499]")
    with pytest.raises(RecursionError, match="sections of results.yaml are nested too deeply"):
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
        with pytest.raises(ValueError, match="results.yaml expands through its aliases to more than"):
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
