"""Generate a realistic results archive of a test job, for tests and benchmarks.

The archive holds `results.yaml` and the job's task logs.  The job has several
scripts with common setup, test cases, nested sections and steps, pre- and
post-processors, task-level plugins and job-level pre/post plugins; every one
of them points at the byte range of a task log it wrote.  Most test cases
pass; some fail, end in an error, are skipped or are blocked, as in real runs,
and the summaries count them.  Task logs are in the task-log line format, with
device-command executions (raw device output), and with non-ASCII text in some
messages and some device output.

With --xml-out, the same run (the same task logs, sections, steps and log
windows) is also written as an archive holding the older XML results file
ResultsDetails.xml, which has no processors and no plugins.

Beside the archive a ground-truth file (<archive stem>.truth.json) lists every
log window: kind, section_id or name, file, start, size, and the expected text
(or its SHA-256 for windows too large to keep).

    python tools/make_sample_archive.py --out samples/sample-run.zip --size small \
        --xml-out samples/sample-run-xml.zip
    python tools/make_sample_archive.py --out /tmp/big.zip --size 1gb
    python tools/make_sample_archive.py --out /tmp/x.zip --log-bytes 3000000
"""
import argparse
import datetime
import hashlib
import json
import logging
import os
import random
import shutil
import socket
import sys
import tempfile
import xml.etree.ElementTree as ET
import zipfile

import yaml

PRESETS = {
    # name: (tasks, test cases per task, steps per section, total log bytes)
    "small": (3, 3, 2, 120_000),
    "medium": (5, 12, 4, 20_000_000),
    "1gb": (3, 4, 3, 1_100_000_000),
}
# Above this many bytes, the logs' bulk goes into one huge step (a collected
# tech-support dump), so that one task log exceeds the whole budget's size.
BULK_THRESHOLD = 256 * 1024 * 1024
# Ground truth keeps the text of windows up to this size, a digest otherwise.
TRUTH_TEXT_LIMIT = 16 * 1024
EXEC_HOST = "lab-exec-07"
BASE_TIME = datetime.datetime(2026, 3, 9, 7, 30, 0)
LEVELS = {logging.DEBUG: (7, "DEBUG"), logging.INFO: (6, "INFO"),
          logging.WARNING: (4, "WARNING"), logging.ERROR: (3, "ERROR")}

NON_ASCII = [
    "Vérification du débit sur la liaison Zürich — Genève ✓",
    "接口状态正常，邻居已建立",
    "Ünïcödé interface description: «backbone» → core-2",
    "Напряжение питания в норме (12.1 В)",
    "🚀 traffic generator started: 10 Gb/s, ±0.5 %",
    "Temperatur: 41 °C, Lüfter: 3 000 U/min",
]
COMMANDS = ["show version", "show ip bgp summary", "show interfaces brief",
            "show ip route", "show running-config | section router bgp",
            "show logging | last 20", "show platform health"]
DEVICES = ["R1", "R2", "core-sw1", "pe-edge-3"]

# Results of sections, as a run reports them, and the summary counts of each.
OUTCOMES = ["passed", "failed", "errored", "skipped", "blocked"]
REASONS = {"passed": "all steps passed", "failed": "neighbor count below expectation",
           "errored": "exception raised in step", "skipped": "precondition not met",
           "blocked": "blocked by an earlier failure"}
NOT_RUN = {"skipped": "the testbed has no second route reflector, nothing to test",
           "blocked": "blocked: common setup of a dependent test case failed"}
ERROR_TRACEBACK = """Caught an exception while running the step:
Traceback (most recent call last):
  File "/ws/tests/%s.py", line 212, in check_counters
    delta = counters["rx"] - baseline["rx"]
KeyError: 'rx'"""


def testcase_outcome(number):
    """The result of the job's test case `number` (counted over all tasks):
    mostly passed, with one failed, errored, skipped and blocked case in
    every seven."""
    return {2: "failed", 4: "errored", 5: "skipped", 6: "blocked"}.get(number % 7, "passed")


def summary_of(counts):
    total = sum(counts.values())
    summary = dict(counts)
    summary["success_rate"] = round(100.0 * counts["passed"] / total, 1) if total else 0.0
    return summary


class Clock:
    """The simulated time of the job: every record moves it forward a little."""

    def __init__(self, rng):
        self.now = BASE_TIME
        self.rng = rng

    def tick(self, low=0.0, high=2.0):
        self.now += datetime.timedelta(seconds=self.rng.uniform(low, high))
        return self.now


class PlainTaskLog:
    """Writes a task log in the task-log line format without the logging module.

    Each record line is "seqnum: host: timestamp: %APP-sev-LEVEL: tags: message";
    a message of several lines gives one line per message line, each with its
    own header and a part tag, as the task-log formatter writes them.
    """

    seq = 0  # one sequence counter per process, as the record factory keeps

    def __init__(self, path, clock):
        self.path = path
        self.clock = clock
        self.host = EXEC_HOST
        self.stream = open(path, "w", encoding="utf-8", newline="\n")

    def _header(self, seqnum, name, level, tags):
        sev, levelname = LEVELS[level]
        app = name.split(".")[1].upper() if name.startswith("ombix.") else name.split(".")[0].upper()
        if name.startswith("ombix.vetrix.testscript.") or name == "__main__":
            app = "SCRIPT"
        ts = self.clock.now.strftime("%Y-%m-%dT%H:%M:%S")
        tag_text = "%" + "".join("[%s=%s]" % kv for kv in sorted(tags.items())) + ": "
        return "%d: %s: %s: %%%s-%d-%s: %s" % (seqnum, self.host, ts, app, sev, levelname, tag_text)

    def record(self, name, level, message):
        self.clock.tick(0.0, 0.4)
        tags = {"pid": 4242, "pname": "MainProcess"}
        lines = message.splitlines() or [""]
        first = PlainTaskLog.seq
        PlainTaskLog.seq += 1
        if len(lines) == 1:
            self.stream.write(self._header(first, name, level, tags) + message + "\n")
            return
        for index, line in enumerate(lines, 1):
            seqnum = first if index == 1 else PlainTaskLog.seq
            if index > 1:
                PlainTaskLog.seq += 1
            part = dict(tags, part="%d.%d/%d" % (first, index, len(lines)))
            self.stream.write(self._header(seqnum, name, level, part) + line + "\n")

    def raw(self, text):
        self.stream.write(text)

    def tell(self):
        self.stream.flush()
        return os.path.getsize(self.path)

    def close(self):
        self.stream.close()


class ZarvoTaskLog:
    """Writes a task log through the package's own task-log handler.

    A filter on the handler stamps each record with the job's simulated time
    and execution host, so that the log agrees with the results file.
    """

    def __init__(self, path, clock):
        from ombix.log.zarvo import TaskLogHandler

        self.path = path
        self.clock = clock
        self.host = EXEC_HOST
        self.handler = TaskLogHandler(path, mode="w", encoding="utf-8")
        self.handler.addFilter(self._stamp)

    def _stamp(self, record):
        record.created = self.clock.now.timestamp()
        record.msecs = 0.0
        record.hostname = self.host
        return True

    def record(self, name, level, message):
        self.clock.tick(0.0, 0.4)
        logger = logging.getLogger(name)
        logger.propagate = False
        logger.handlers = [self.handler]
        logger.setLevel(logging.DEBUG)
        logger.log(level, message)

    def raw(self, text):
        self.handler.flush()
        self.handler.stream.write(text)

    def tell(self):
        self.handler.flush()
        return os.path.getsize(self.path)

    def close(self):
        self.handler.close()


# The writer of every task log: the package's task-log handler.
TaskLogWriter = ZarvoTaskLog


def pick_writer():
    """TaskLogWriter, or the plain writer when ombix.log.zarvo is not importable
    (no built stage tree on the path)."""
    if TaskLogWriter is ZarvoTaskLog:
        try:
            import ombix.log.zarvo  # noqa: F401
        except ImportError as exc:
            print("note: %s; writing task logs with the plain writer" % exc, file=sys.stderr)
            return PlainTaskLog
    return TaskLogWriter


class JobBuilder:
    def __init__(self, workdir, rng, tasks, testcases, steps, log_bytes):
        self.workdir = workdir
        self.rng = rng
        self.clock = Clock(rng)
        self.n_tasks = tasks
        self.n_testcases = testcases
        self.n_steps = steps
        self.truth = []
        self.counter = 0
        self.bulk = log_bytes >= BULK_THRESHOLD
        n_leaves = tasks * (testcases * (steps + 1) + 2 * steps)
        self.step_budget = 0 if self.bulk else max(0, log_bytes // max(1, n_leaves) - 1500)
        self.bulk_bytes = log_bytes if self.bulk else 0
        self.host = None
        self.writer = pick_writer()

    # -- log content ------------------------------------------------------

    def uid(self, prefix):
        self.counter += 1
        return "%s-%03d" % (prefix, self.counter)

    def chatter(self, log, name, count):
        for _ in range(count):
            roll = self.rng.random()
            if roll < 0.2:
                log.record(name, logging.INFO, self.rng.choice(NON_ASCII))
            elif roll < 0.3:
                log.record(name, logging.DEBUG, "Parameters:\n  retries: %d\n  timeout: %d s\n  label: «%s»"
                           % (self.rng.randint(1, 5), self.rng.randint(10, 600), self.rng.choice(DEVICES)))
            elif roll < 0.4:
                log.record(name, logging.WARNING, "Retrying after transient error (attempt %d)"
                           % self.rng.randint(1, 3))
            else:
                log.record(name, logging.INFO, "Checked %d counters on %s, all within limits"
                           % (self.rng.randint(1, 500), self.rng.choice(DEVICES)))

    def device_output(self, lines):
        out = []
        for i in range(lines):
            roll = self.rng.random()
            if roll < 0.05:
                out.append("  description %s\n" % self.rng.choice(NON_ASCII))
            else:
                out.append("Gi0/%d/%d   10.%d.%d.%d   up   up   %8d pkts in  %8d pkts out\n"
                           % (i % 8, i % 48, self.rng.randint(0, 255), self.rng.randint(0, 255),
                              self.rng.randint(1, 254), self.rng.randint(0, 10**8), self.rng.randint(0, 10**8)))
        return "".join(out)

    def execution(self, log, budget):
        device = self.rng.choice(DEVICES)
        kind = self.rng.random()
        if kind < 0.15:
            log.record("ombix.devices." + device, logging.INFO, "+++ %s: ping +++" % device)
            log.raw("Type escape sequence to abort.\nTarget IP address: 10.%d.1.1\n" % self.rng.randint(0, 9))
            log.raw("!!!!!\nSuccess rate is 100 percent (5/5), round-trip min/avg/max = 1/2/4 ms\n")
            return
        if kind < 0.3:
            log.record("ombix.devices." + device, logging.INFO, "+++ %s: config +++" % device)
            log.raw("router bgp 65001\n neighbor 10.0.0.2 remote-as 65002\n description Liaison Zürich–Genève\n")
            return
        command = self.rng.choice(COMMANDS)
        log.record("ombix.devices." + device, logging.INFO, "+++ %s: executing command '%s' +++" % (device, command))
        log.raw(self.device_output(max(3, budget // 80)))

    def bulk_dump(self, log, name, total):
        # A collected tech-support archive: the same block of device output
        # over and over, with a progress record between blocks.
        block = self.device_output(12_000)
        data = block.encode("utf-8")
        written = 0
        log.record("ombix.devices.core-sw1", logging.INFO,
                   "+++ core-sw1: executing command 'show tech-support' +++")
        while written < total:
            log.raw(block)
            written += len(data)
            if (written // len(data)) % 64 == 0:
                log.record(name, logging.DEBUG, "collected %d bytes of tech-support" % written)

    # -- nodes -------------------------------------------------------------

    def window(self, kind, log, begin, match, size=None):
        size = log.tell() - begin if size is None else size
        entry = {"kind": kind, "file": os.path.basename(log.path), "start": begin, "size": size}
        entry.update(match)
        self.truth.append(entry)
        return {"file": os.path.basename(log.path), "begin": begin, "size": size}

    def times(self, start):
        stop = self.clock.now
        return {"starttime": start, "stoptime": stop, "runtime": round((stop - start).total_seconds(), 2)}

    def processor(self, log, name, kind, when):
        begin, start = log.tell(), self.clock.tick()
        log.record("ombix.vetrix.processors", logging.INFO, "Running %s-processor %s" % (when, name))
        self.chatter(log, "ombix.vetrix.processors", 2)
        self.execution(log, min(self.step_budget, 4000))
        log.record("ombix.vetrix.processors", logging.INFO, "%s-processor %s returned: passed" % (when, name))
        item = {"type": kind, "name": name}
        item.update(self.times(start))
        item["logs"] = self.window("processor", log, begin, {"name": name})
        item["result"] = {"value": "passed", "reason": None, "data": {"checked": self.rng.randint(1, 9)}}
        item["returned"] = None
        item["details"] = ["processor finished in time"]
        item["extra"] = {"owner": "qa-infra"}
        return item

    def step(self, log, script, label, bulk=0, outcome="passed"):
        sid = self.uid("step")
        name = "%s %s" % (label, self.rng.choice(["verify neighbors", "check routes", "compare counters",
                                                   "ping peers", "collect logs"]))
        begin, start = log.tell(), self.clock.tick()
        logger = "ombix.vetrix.testscript." + script
        log.record(logger, logging.INFO, "Starting STEP %s: %s" % (sid, name))
        self.chatter(log, logger, 2)
        if bulk:
            self.bulk_dump(log, logger, bulk)
        else:
            spent = 0
            while True:
                self.execution(log, max(200, min(self.step_budget - spent, 40_000)))
                spent = log.tell() - begin
                if spent >= self.step_budget:
                    break
        if outcome == "failed":
            log.record(logger, logging.ERROR, "Expected 4 established neighbors on %s, found 3" % script)
        elif outcome == "errored":
            log.record(logger, logging.ERROR, ERROR_TRACEBACK % script)
        log.record(logger, logging.INFO, "The result of STEP %s: %s is => %s" % (sid, name, outcome.upper()))
        node = {"type": "Step", "name": name, "id": sid}
        node.update(self.times(start))
        node["result"] = {"value": outcome}
        node["logs"] = self.window("step", log, begin, {"section_id": sid})
        return node

    def section(self, log, script, kind, label, children, processors=False, outcome="passed"):
        sid = self.uid(label.lower().replace(" ", "_"))
        begin, start = log.tell(), self.clock.tick()
        logger = "ombix.vetrix.testscript." + script
        log.record(logger, logging.INFO, "Starting section %s (%s)" % (sid, kind))
        if outcome in NOT_RUN:
            # Nothing of the section runs: its log says why.
            children, processors = [], False
            log.record(logger, logging.WARNING, "Section %s %s: %s" % (sid, outcome, NOT_RUN[outcome]))
        node = {"type": kind, "name": "%s %s" % (label, sid), "id": sid,
                "description": "%s of %s — vérifie l’état" % (label, script)}
        if processors:
            node["processors"] = {"pre": [self.processor(log, self.uid("pre-check"), "PreProcessor", "pre")],
                                  "post": []}
        self.chatter(log, logger, 3)
        node["sections"] = [make(log) for make in children]
        if processors:
            node["processors"]["post"] = [self.processor(log, self.uid("post-check"), "PostProcessor", "post")]
        log.record(logger, logging.INFO, "The result of section %s is => %s" % (sid, outcome.upper()))
        node.update(self.times(start))
        node["result"] = {"value": outcome, "reason": REASONS[outcome], "data": None}
        node["logs"] = self.window("section", log, begin, {"section_id": sid})
        node["xref"] = {"file": "/ws/tests/%s.py" % script, "line": self.rng.randint(20, 900)}
        node["details"] = None
        node["extra"] = {"ticket": "QA-%d" % self.rng.randint(1000, 9999)}
        return node

    def plugin(self, log, kind, name):
        begin, start = log.tell(), self.clock.tick()
        logger = "ombix.vetrix.plugins"
        log.record(logger, logging.INFO, "Plugin %s starting" % name)

        def plugin_section(log, label=name):
            sid = self.uid("plugin-section")
            b, s = log.tell(), self.clock.tick()
            log.record(logger, logging.INFO, "Plugin %s: %s — collecte des journaux" % (label, sid))
            self.chatter(log, logger, 2)
            self.execution(log, min(self.step_budget, 3000))
            node = {"type": "PluginSection", "name": "%s section %s" % (label, sid), "id": sid}
            node.update(self.times(s))
            node["logs"] = self.window("plugin_section", log, b, {"section_id": sid})
            return node

        sections = [plugin_section(log), plugin_section(log)]
        plugin = {"type": kind, "name": name}
        plugin.update(self.times(start))
        plugin["summary"] = {"passed": 2}
        plugin["extra"] = {"version": "2.4.1"}
        plugin["sections"] = sections
        del begin
        return plugin

    def task(self, index, bulk):
        script = ["bgp_sanity", "ospf_convergence", "interface_flaps", "qos_policing", "mpls_l3vpn"][index % 5]
        if index >= 5:
            script += "_%d" % index
        logfile = "TaskLog.%s" % script
        log = self.writer(os.path.join(self.workdir, logfile), self.clock)
        self.host = log.host
        start = self.clock.tick()
        logger = "ombix.vetrix.testscript." + script
        log.record(logger, logging.INFO, "Starting task Task-%d: %s" % (index + 1, script))
        task = {"id": "Task-%d" % (index + 1), "name": script, "type": "Task",
                "testscript": "/ws/tests/%s/%s.py" % (script.split("_")[0], script),
                "logfile": logfile, "description": "Regression of %s — nightly" % script,
                "params": {"testbed": "tb-north", "iterations": 2}, "extra": {"owner": "qa-north"}}
        task["plugins"] = {"pre": [self.plugin(log, "PrePlugin", "TaskHealthCheck-%d" % (index + 1))]}
        processors = {"pre": [self.processor(log, self.uid("task-pre"), "PreProcessor", "pre")]}

        def steps(label, count, big=0, outcome="passed"):
            out = []
            for n in range(count):
                size = big if (big and n == 0) else 0
                # A failing or erroring section fails in its last step.
                last = outcome if n == count - 1 else "passed"
                out.append(lambda log, n=n, size=size, last=last: self.step(
                    log, script, "%s.%d" % (label, n + 1), size, last))
            return out

        children = [lambda log: self.section(log, script, "CommonSetup", "Common Setup",
                                             steps("setup", self.n_steps))]
        counts = dict.fromkeys(OUTCOMES, 0)
        counts["passed"] = 2   # common setup and cleanup
        for tc in range(self.n_testcases):
            big = bulk if tc == 0 else 0
            outcome = testcase_outcome(index * self.n_testcases + tc) if not big else "passed"
            counts[outcome] += 1
            inner = [lambda log, tc=tc: self.section(log, script, "TestSection", "Subsection %d" % (tc + 1),
                                                     steps("tc%d.sub" % (tc + 1), 1))]
            children.append(lambda log, tc=tc, big=big, inner=inner, outcome=outcome: self.section(
                log, script, "Testcase", "Testcase %d" % (tc + 1),
                steps("tc%d" % (tc + 1), self.n_steps, big, outcome) + inner, processors=(tc % 2 == 0),
                outcome=outcome))
        children.append(lambda log: self.section(log, script, "CommonCleanup", "Common Cleanup",
                                                 steps("cleanup", self.n_steps)))
        task["sections"] = [make(log) for make in children]
        processors["post"] = [self.processor(log, self.uid("task-post"), "PostProcessor", "post")]
        task["processors"] = processors
        verdict = next((o for o in ("errored", "failed", "blocked") if counts[o]), "passed")
        log.record(logger, logging.INFO, "Task Task-%d finished: %s" % (index + 1, verdict.upper()))
        task.update(self.times(start))
        task["summary"] = summary_of(counts)
        self.window("script", log, 0, {"section_id": task["id"]}, size=-1)
        log.close()
        return task

    def job(self):
        job_log = self.writer(os.path.join(self.workdir, "TaskLog.__job__"), self.clock)
        start = self.clock.now
        pre = [self.plugin(job_log, "PrePlugin", "EnvironmentCheck"),
               self.plugin(job_log, "PrePlugin", "DeviceInventory")]
        tasks = [self.task(i, self.bulk_bytes if i == 0 else 0) for i in range(self.n_tasks)]
        post = [self.plugin(job_log, "PostPlugin", "CollectCores")]
        job_log.close()
        stop = self.clock.tick()
        report = {
            "name": "nightly-regression", "id": "ombix-job-20260309-0042137",
            "submitter": "jdoe", "runtime": round((stop - start).total_seconds(), 2),
            "starttime": start, "stoptime": stop, "ombixpath": "/opt/ombix/releases/24.3",
            "host": self.host,
            "extra": {"testbed": "tb-north", "comment": "sample run — généré"},
            "tasks": tasks,
            "summary": summary_of({o: sum(t["summary"][o] for t in tasks) for o in OUTCOMES}),
            "plugins": {"pre": pre, "post": post},
        }
        return {"version": 3, "report": report}


def fill_truth(truth, workdir):
    for entry in truth:
        path = os.path.join(workdir, entry["file"])
        with open(path, "rb") as f:
            f.seek(entry["start"])
            size = entry["size"] if entry["size"] > 0 else os.path.getsize(path) - entry["start"]
            if size > TRUTH_TEXT_LIMIT:
                digest = hashlib.sha256()
                left = size
                while left:
                    chunk = f.read(min(left, 1 << 22))
                    digest.update(chunk)
                    left -= len(chunk)
                entry["sha256"] = digest.hexdigest()
            else:
                entry["text"] = f.read(size).decode("utf-8")


# -- the XML form of the run -------------------------------------------------

def results_namespace():
    """The namespace of XML results files, as the package's XML reader reads it."""
    try:
        from ombix.log.commands.parser.xml import VOSKeXMLResultParser
    except ImportError as exc:
        raise SystemExit("writing the XML form needs the built package on the path (%s)" % exc)
    return VOSKeXMLResultParser.NS["x"]


def xml_time(when):
    return when.strftime("%Y-%m-%dT%H:%M:%S")


class XmlResults:
    """Writes the run as the older XML results file (ResultsDetails.xml): the
    same scripts, sections, steps and log windows as results.yaml; the XML
    form has no processors and no plugins.  Run times are written as a time
    difference prints them (hours:minutes:seconds with microseconds)."""

    def __init__(self, ns):
        self.ns = ns

    def el(self, parent, tag, text=None, **attributes):
        element = ET.SubElement(parent, "{%s}%s" % (self.ns, tag), {k: str(v) for k, v in attributes.items()})
        if text is not None:
            element.text = str(text)
        return element

    def times(self, parent, node):
        self.el(parent, "starttime", xml_time(node["starttime"]))
        self.el(parent, "stoptime", xml_time(node["stoptime"]))
        self.el(parent, "runtime", str(node["stoptime"] - node["starttime"]))

    def location(self, parent, node, source):
        logs = node["logs"]
        self.el(parent, "logfile", logs["file"], begin=logs["begin"], size=logs["size"])
        xref = self.el(parent, "xref")
        self.el(xref, "file", source[0])
        self.el(xref, "line", source[1])

    def identity(self, parent, node):
        self.el(parent, "name", node["name"])
        self.el(parent, "id", name=node["id"])
        if node.get("description"):
            self.el(parent, "description", node["description"])

    def steps(self, parent, node, source):
        for n, child in enumerate(c for c in node.get("sections") or [] if c["type"] == "Step"):
            step = self.el(parent, "step")
            self.el(step, "id", child["id"])
            self.el(step, "name", child["name"])
            self.times(step, child)
            self.el(step, "result", child["result"]["value"])
            self.location(step, child, (source[0], source[1] + n + 1))

    def section(self, parent, tag, node, initinfo=False):
        """A section element; with `initinfo`, its identity, log, source and
        steps go into its initinfo child (test cases and subtests)."""
        element = self.el(parent, tag)
        self.el(element, "result", node["result"]["value"])
        self.times(element, node)
        info = self.el(element, "initinfo") if initinfo else element
        self.identity(info, node)
        source = (node["xref"]["file"], node["xref"]["line"])
        self.location(info, node, source)
        self.steps(info, node, source)
        return element

    def summary(self, parent, counts):
        summary = self.el(parent, "summary")
        for name, key in (("pass", "passed"), ("fail", "failed"), ("error", "errored"), ("skip", "skipped"),
                          ("block", "blocked")):
            self.el(summary, name, counts[key])
        self.el(summary, "total", sum(counts[o] for o in OUTCOMES))
        self.el(summary, "success_rate", counts["success_rate"])

    def task(self, parent, task):
        script = self.el(parent, "testscript")
        info = self.el(script, "initinfo")
        self.el(info, "taskid", task["id"])
        names = self.el(info, "script")
        self.el(names, "name", os.path.basename(task["testscript"]))
        self.el(names, "path", os.path.dirname(task["testscript"]))
        self.el(info, "logfile", task["logfile"])
        self.el(info, "description", task["description"])
        self.times(script, task)
        kinds = {"CommonSetup": "commonSetup", "CommonCleanup": "commonCleanup"}
        testcases = 0
        for node in task["sections"]:
            if node["type"] in kinds:
                self.section(script, kinds[node["type"]], node)
                continue
            testcase = self.section(script, "testcase", node, initinfo=True)
            # A test case's inner sections: subtests in odd test cases,
            # testsections of the test case itself in even ones.
            for inner in (c for c in node.get("sections") or [] if c["type"] != "Step"):
                if testcases % 2:
                    self.section(testcase, "subtest", inner, initinfo=True)
                else:
                    self.section(testcase, "testsection", inner)
            testcases += 1
        self.summary(script, task["summary"])

    def document(self, report):
        root = ET.Element("{%s}results" % self.ns)
        suite = self.el(root, "testsuite")
        info = self.el(suite, "initinfo")
        self.el(info, "name", report["name"])
        self.el(info, "jobid", report["id"])
        self.el(info, "submitter", report["submitter"])
        self.el(info, "testbed", report["extra"]["testbed"])
        self.el(info, "host", report["host"])
        self.el(self.el(info, "zub"), "path", report["ombixpath"])
        self.times(suite, report)
        execution = self.el(suite, "jobexecution")
        for task in report["tasks"]:
            self.task(execution, task)
        self.summary(suite, report["summary"])
        ET.indent(root)
        return ET.ElementTree(root)


XML_KINDS = {"script", "section", "step"}


def write_zip(out, workdir, names):
    # Written beside the target and renamed once whole; a failed write
    # leaves neither a partial archive nor its remains.
    tmp_out = out + ".part"
    try:
        with zipfile.ZipFile(tmp_out, "w", compression=zipfile.ZIP_DEFLATED) as zf:
            for name in names:
                info = zipfile.ZipInfo(name, date_time=(2026, 3, 9, 9, 0, 0))
                info.compress_type = zipfile.ZIP_DEFLATED
                info.external_attr = 0o644 << 16
                with open(os.path.join(workdir, name), "rb") as src, \
                        zf.open(info, "w", force_zip64=True) as dst:
                    shutil.copyfileobj(src, dst, 1 << 20)
        os.replace(tmp_out, out)
    except BaseException:
        if os.path.exists(tmp_out):
            os.remove(tmp_out)
        raise


def write_truth(out, host, windows):
    truth_path = truth_path_for(out)
    with open(truth_path, "w", encoding="utf-8") as f:
        json.dump({"archive": os.path.basename(out), "host": host, "windows": windows},
                  f, ensure_ascii=False, indent=1)
    return truth_path


def generate(out, size="small", log_bytes=None, seed=7, xml_out=None, shape=None):
    """Write the archive `out` (results.yaml) and its ground truth; returns the
    truth path.  With `xml_out`, also write the XML form of the same run
    (ResultsDetails.xml with the same task logs) there, with its own truth.
    `shape` = (tasks, test cases per task, steps per section) overrides the
    preset's."""
    tasks, testcases, steps, preset_bytes = PRESETS[size]
    if shape is not None:
        tasks, testcases, steps = shape
    budget = log_bytes if log_bytes is not None else preset_bytes
    ns = results_namespace() if xml_out is not None else None
    rng = random.Random(seed)
    PlainTaskLog.seq = 0
    workdir = tempfile.mkdtemp(prefix="ombix-sample.", dir=os.path.dirname(os.path.abspath(out)))
    try:
        builder = JobBuilder(workdir, rng, tasks, testcases, steps, budget)
        document = builder.job()
        class Dumper(getattr(yaml, "CSafeDumper", yaml.SafeDumper)):
            def ignore_aliases(self, data):  # the results writer repeats values, never aliases them
                return True

        with open(os.path.join(workdir, "results.yaml"), "w", encoding="utf-8") as f:
            yaml.dump(document, f, Dumper=Dumper, sort_keys=False, allow_unicode=True, width=120)
        fill_truth(builder.truth, workdir)
        logs = sorted(n for n in os.listdir(workdir) if n != "results.yaml")
        write_zip(out, workdir, sorted(logs + ["results.yaml"]))
        truth_path = write_truth(out, builder.host, builder.truth)
        if xml_out is not None:
            # The results namespace as the document's default namespace.
            ET.register_namespace("", ns)
            XmlResults(ns).document(document["report"]).write(
                os.path.join(workdir, "ResultsDetails.xml"), encoding="UTF-8", xml_declaration=True)
            write_zip(xml_out, workdir, sorted(logs + ["ResultsDetails.xml"]))
            write_truth(xml_out, builder.host, [w for w in builder.truth if w["kind"] in XML_KINDS])
        return truth_path
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def truth_path_for(archive):
    stem = archive[:-4] if archive.endswith(".zip") else archive
    return stem + ".truth.json"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", required=True, help="path of the zip file to write")
    parser.add_argument("--size", choices=sorted(PRESETS), default="small")
    parser.add_argument("--log-bytes", type=int, default=None, help="total task-log bytes (overrides --size)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--xml-out", help="also write the XML form of the same run (ResultsDetails.xml) here")
    parser.add_argument("--shape", type=int, nargs=3, metavar=("TASKS", "TESTCASES", "STEPS"),
                        help="tasks, test cases per task and steps per section (overrides --size's)")
    args = parser.parse_args(argv)
    truth = generate(args.out, args.size, args.log_bytes, args.seed, args.xml_out, args.shape)
    print("wrote %s (%d bytes) and %s" % (args.out, os.path.getsize(args.out), truth))
    if args.xml_out:
        print("wrote %s (%d bytes) and %s" % (args.xml_out, os.path.getsize(args.xml_out),
                                             truth_path_for(args.xml_out)))


if __name__ == "__main__":
    sys.exit(main())
