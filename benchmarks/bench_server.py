"""The log viewer under load on loopback, against bare aiohttp handlers
measured in the same run, and its JSON encoder against json.dumps.

Starts `python -m ombix logs view` on a generated archive with about 1 GB of
task logs, and a bare aiohttp application (`_bare_baseline.py`) answering a
20 KB JSON body shaped as a section log page: once from memory as it stands
(the bound of one event loop), once through web.json_response of the same
object.  After a warm-up, every round drives each request with wrk (Debian's
`wrk`) in turn; the figures are medians over the rounds, and each ratio is
the median of the ratios measured within one round, so that load on the
machine weighs on both sides alike.

Then, in this process, the encoder of the viewer's answers against
json.dumps of the same plain data (the sample run's results tree and task
list), medians of timed rounds after a warm-up.

    ./ombix.sh python benchmarks/bench_server.py [--archive PATH] [--rounds 5] [--seconds 3]

The archive is generated once into /tmp/ombix-bench/ (a few minutes).

With --instructions, instead: the instructions the viewer runs per request
of the task list, the summary, the results tree and a section log page
(20480 B from the middle of the largest section), by callgrind, on the
sample run unless --archive is given.  The viewer runs under callgrind
twice per route, answering a warm-up and then 500 or 500 + --requests
requests in turn on one kept-alive connection; the difference of the two
totals over --requests is the cost of one request, start-up and ending
left out.  Each request is sent --pause seconds after the answer before it
(20 ms), once the viewer waits for it: a request that comes while the
viewer is still finishing the one before takes another number of turns of
its event loop, and the counts then vary by 1 % from run to run.  --stage (repeatable) counts the package of each importable tree
given (build/release/stage of a checkout, made for the same interpreter)
in the same run:

    ./ombix.sh python benchmarks/bench_server.py --instructions \\
        --stage /tmp/before/build/release/stage --stage build/release/stage

With --stage and without --instructions: wrk's rates of the section page,
the results tree, the task list and the summary on the viewer of each tree
given (all serving the archive at once), each tree in turn within a round,
against the first tree's in the same round.
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BENCH_DIR = "/tmp/ombix-bench"
SAMPLE = os.path.join(ROOT, "samples", "sample-run.zip")
ADDRESS = re.compile(r"http://[^\s:/]+:(\d+)/")
PREFIX = "/private/v1/standalone"


def ensure_archive(path):
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        print("generating %s ..." % path, flush=True)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_sample_archive.py"),
                        "--out", path, "--size", "1gb"], check=True)
    return path


def start(cmd, pattern, env=None):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
    for line in proc.stdout:
        match = pattern.search(line)
        if match:
            return proc, int(match.group(1))
    raise RuntimeError("server did not start: %s" % " ".join(cmd))


def wrk(url, seconds, connections):
    """(requests per second, median latency in ms) of one wrk run."""
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError("%s answered %s errors" % (url, errors.group(1)))
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    median = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[median.group(2)]
    return rps, float(median.group(1)) * scale


def largest_section(base):
    """(id, size) of the largest section of the served run."""
    scripts = json.load(urllib.request.urlopen(base + PREFIX + "/results"))
    best, stack = None, [scripts]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            if "id" in node and isinstance(node.get("log_size"), int):
                if best is None or node["log_size"] > best[1]:
                    best = (node["id"], node["log_size"])
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    return best


def timed_rounds(function, rounds, number):
    """Median time of one call (µs) over `rounds` rounds of `number` calls,
    after a warm-up round."""
    function()
    times = []
    for _ in range(rounds + 1):
        start = time.perf_counter()
        for _ in range(number):
            function()
        times.append((time.perf_counter() - start) / number * 1e6)
    return statistics.median(times[1:])


def encoder_figures(rounds):
    from ombix.log.commands import server
    from ombix.log.commands.archive import Archive

    rows = []
    with Archive(SAMPLE) as archive:
        reader = archive.results
        for name, value, number in (("results tree", reader.scripts, 200),
                                    ("task list", reader.get_task_names(), 20000),
                                    ("one section's executions",
                                     max((s.all_executions() for s in reader.sections_dict.values()), key=len), 2000)):
            plain = json.loads(json.dumps(value, default=str))
            assert server._json_dumps(value) == json.dumps(plain)
            ours = timed_rounds(lambda: server._json_dumps(value), rounds, number)
            theirs = timed_rounds(lambda: json.dumps(plain), rounds, number)
            rows.append((name, len(json.dumps(plain)), ours, theirs))
    return rows


def handler_figures(archive_path, rounds):
    """(µs of one section log page in the handler, µs of the read of its
    UTF-8 bytes that the handler makes, µs of the section's own read_logs of
    that page as text), in this process, medians of rounds."""
    import asyncio

    from aiohttp.test_utils import make_mocked_request

    from ombix.log.commands import server
    from ombix.log.commands.archive import Archive
    from ombix.log.commands.parser.base import _read_log_utf8

    with Archive(archive_path) as archive:
        viewer = server.LogViewerServer(archive)
        rid, section = max(archive.results.sections_dict.items(), key=lambda kv: kv[1].log_size)
        offset = (section.log_size // 2) // 20480 * 20480
        request = make_mocked_request("GET", "%s/sections/%s/log?offset=%d&limit=20480" % (PREFIX, rid, offset),
                                      app=viewer)
        async def pages(number):
            for _ in range(number):
                await viewer.logfile_sec(request)

        loop = asyncio.new_event_loop()
        try:
            request._match_info = loop.run_until_complete(viewer.router.resolve(request))
            # One loop run per 2000 pages, so that the figure is the handler's.
            page = timed_rounds(lambda: loop.run_until_complete(pages(2000)), rounds, 1) / 2000
        finally:
            loop.close()
        raw = timed_rounds(lambda: _read_log_utf8(section, offset, 20480), rounds, 2000)
        read = timed_rounds(lambda: section.read_logs(offset, 20480), rounds, 2000)
    return page, raw, read


# (name, path) of the requests whose instructions are counted; the section
# page's path is found in the served run (section ids are made as it is
# entered).
COUNTED = [("task list", PREFIX + "/tasks"), ("summary", PREFIX + "/summary"),
           ("results tree", PREFIX + "/results"), ("section log page", None)]


def section_page(base):
    """The path of a page of 20480 B from the middle of the largest section."""
    section, size = largest_section(base)
    return "%s/sections/%s/log?offset=%d&limit=20480" % (PREFIX, section, (size // 2) // 20480 * 20480)


def callgrind_total(stage, archive, path, requests, warm_up=100, pause=0.02):
    """The instructions of one run of the viewer under callgrind that
    answers `warm_up` + `requests` requests for `path` (None: the section
    page)."""
    env = dict(stage_env(stage), PYTHONHASHSEED="0")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        proc = subprocess.Popen(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, sys.executable,
                                 "-m", "ombix", "logs", "view", archive, "--port", "0", "--no-browser"],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        try:
            port = None
            for line in proc.stdout:
                match = ADDRESS.search(line)
                if match:
                    port = int(match.group(1))
                    break
            if port is None:
                raise RuntimeError("the viewer did not start under callgrind")
            if path is None:
                path = section_page("http://127.0.0.1:%d" % port)
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
            for _ in range(warm_up + requests):
                connection.request("GET", path)
                answer = connection.getresponse()
                answer.read()
                if answer.status != 200:
                    raise RuntimeError("%s answered %d" % (path, answer.status))
                if pause:
                    time.sleep(pause)
            connection.close()
            proc.send_signal(2)
            proc.communicate(timeout=600)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        with open(out, encoding="ascii") as stream:
            totals = [line.split()[1] for line in stream if line.startswith(("summary:", "totals:"))]
        return int(totals[-1])


def instruction_figures(args):
    if not shutil.which("valgrind"):
        sys.exit("valgrind is needed: apt-get install valgrind")
    archive = args.archive or SAMPLE
    routes = COUNTED
    stages = args.stage or [None]
    runs = [(stage, name, path, n) for stage in stages for name, path in routes
            for n in (500, 500 + args.requests)]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        totals = dict(zip(runs, pool.map(lambda run: callgrind_total(run[0], archive, run[2], run[3],
                                                                      pause=args.pause), runs)))
    print("instructions per request by callgrind (%s, %d requests %g s apart, PYTHONHASHSEED=0)"
          % (os.path.basename(archive), args.requests, args.pause))
    print("%-20s" % "request" + "".join("%16s" % ("stage %d" % (i + 1)) for i in range(len(stages))))
    for name, path in routes:
        per = [(totals[(stage, name, path, 500 + args.requests)] - totals[(stage, name, path, 500)]) / args.requests
               for stage in stages]
        print("%-20s" % name + "".join("%16.0f" % p for p in per)
              + ("" if len(per) < 2 else "   " + " ".join("%.4fx" % (p / per[0]) for p in per[1:])))
    for i, stage in enumerate(stages):
        print("stage %d: %s" % (i + 1, stage or "the package this interpreter imports"))


def stage_env(stage):
    env = dict(os.environ)
    if stage:
        env["PYTHONPATH"] = os.path.abspath(stage)
    return env


def compare_figures(args, archive):
    """wrk's rates of the small routes and the section page on the viewer of
    each stage given, side by side, against the first stage's."""
    viewers = []
    bare, bport = start([sys.executable, os.path.join(HERE, "_bare_baseline.py")], re.compile(r"port (\d+)"))
    try:
        for stage in args.stage:
            viewers.append(start([sys.executable, "-m", "ombix", "logs", "view", archive, "--port", "0",
                                  "--no-browser"], ADDRESS, env=stage_env(stage)))
        bases = ["http://127.0.0.1:%d" % port for _, port in viewers]
        routes = [("section log page", [base + section_page(base) for base in bases]),
                  ("results tree", [base + PREFIX + "/results" for base in bases]),
                  ("task list", [base + PREFIX + "/tasks" for base in bases]),
                  ("summary", [base + PREFIX + "/summary" for base in bases])]
        bare_url = "http://127.0.0.1:%d/page" % bport
        for _, urls in routes:  # warm-up
            for url in urls:
                wrk(url, 1, args.connections)
        wrk(bare_url, 1, args.connections)
        runs = {(name, i): [] for name, _ in routes for i in range(len(bases))}
        bare_runs = []
        for round_number in range(args.rounds):
            bare_runs.append(wrk(bare_url, args.seconds, args.connections)[0])
            for name, urls in routes:
                # Each stage in turn, the first one moving round by round.
                order = list(range(len(urls)))
                order = order[round_number % len(order):] + order[:round_number % len(order)]
                for i in order:
                    runs[(name, i)].append(wrk(urls[i], args.seconds, args.connections)[0])
            print("round %d of %d done" % (round_number + 1, args.rounds), file=sys.stderr, flush=True)
    finally:
        for proc in [bare] + [proc for proc, _ in viewers]:
            proc.send_signal(2)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()

    print("%d rounds of %d s per request, %d connections (medians; ratios: medians of the ratios within a round)"
          % (args.rounds, args.seconds, args.connections))
    print("%-20s %6s %10s %10s %10s" % ("request", "stage", "req/s", "vs stage 1", "vs bare"))
    for name, _ in routes:
        for i in range(len(args.stage)):
            rates = runs[(name, i)]
            print("%-20s %6d %10.0f %9.3fx %9.3fx" % (
                name, i + 1, statistics.median(rates),
                statistics.median(r / f for r, f in zip(rates, runs[(name, 0)])),
                statistics.median(r / b for r, b in zip(rates, bare_runs))))
    print("bare handler, 20 KB JSON body from memory: %.0f req/s" % statistics.median(bare_runs))
    for i, stage in enumerate(args.stage):
        print("stage %d: %s" % (i + 1, stage))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", default=None, help="default: a generated run with 1.1 GB of logs "
                        "(with --instructions: the sample run)")
    parser.add_argument("--seconds", type=int, default=3, help="length of one wrk run")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--instructions", action="store_true",
                        help="count instructions per request by callgrind instead")
    parser.add_argument("--requests", type=int, default=2000, help="requests counted per route (--instructions)")
    parser.add_argument("--stage", action="append",
                        help="an importable tree whose viewer is measured, side by side with the others given "
                        "(repeatable)")
    parser.add_argument("--jobs", type=int, default=4, help="viewers run under callgrind at once (--instructions)")
    parser.add_argument("--pause", type=float, default=0.02,
                        help="seconds between an answer and the next request (--instructions)")
    args = parser.parse_args()
    if args.instructions:
        instruction_figures(args)
        return
    if args.archive is None:
        args.archive = os.path.join(BENCH_DIR, "run-1gb.zip")
    if args.rounds < 5:
        parser.error("at least 5 rounds")
    if not shutil.which("wrk"):
        sys.exit("wrk is needed: apt-get install wrk")
    archive = ensure_archive(args.archive)
    if args.stage:
        compare_figures(args, archive)
        return

    viewer, vport = start([sys.executable, "-m", "ombix", "logs", "view", archive, "--port", "0", "--no-browser"],
                          ADDRESS)
    bare, bport = start([sys.executable, os.path.join(HERE, "_bare_baseline.py")], re.compile(r"port (\d+)"))
    try:
        base = "http://127.0.0.1:%d" % vport
        section, size = largest_section(base)
        offset = (size // 2) // 20480 * 20480
        rows = [
            ("section log page (20480 B, middle of a %.1f GB section)" % (size / 1e9),
             "%s%s/sections/%s/log?offset=%d&limit=20480" % (base, PREFIX, section, offset)),
            ("results tree", base + PREFIX + "/results"),
            ("task list", base + PREFIX + "/tasks"),
            ("bare handler, 20 KB JSON body from memory", "http://127.0.0.1:%d/page" % bport),
            ("bare handler, web.json_response of the same page", "http://127.0.0.1:%d/dumps" % bport),
        ]
        for _, url in rows:  # warm-up
            wrk(url, 1, args.connections)
        runs = {name: [] for name, _ in rows}
        for round_number in range(args.rounds):
            for name, url in rows:
                runs[name].append(wrk(url, args.seconds, args.connections))
            print("round %d of %d done" % (round_number + 1, args.rounds), file=sys.stderr, flush=True)
    finally:
        for proc in (viewer, bare):
            proc.send_signal(2)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()

    bare_name, dumps_name = rows[3][0], rows[4][0]
    print("%d rounds of %d s per request, %d connections (medians)" % (args.rounds, args.seconds, args.connections))
    print("%-56s %10s %10s %12s" % ("request", "req/s", "median ms", "vs bare"))
    for name, _ in rows:
        rates = [r for r, _ in runs[name]]
        ratio = statistics.median(r / b for (r, _), (b, _) in zip(runs[name], runs[bare_name]))
        print("%-56s %10.0f %10.2f %11.2fx" % (name, statistics.median(rates),
                                                statistics.median(m for _, m in runs[name]), ratio))
    page_name = rows[0][0]
    to_dumps = statistics.median(r / b for (r, _), (b, _) in zip(runs[page_name], runs[dumps_name]))
    print("section page: %.2fx the bare handler's rate (target: at least 0.5x), %.2fx the json_response one's"
          % (statistics.median(r / b for (r, _), (b, _) in zip(runs[page_name], runs[bare_name])), to_dumps))

    page, raw, read = handler_figures(archive, args.rounds)
    print("one section log page in its handler: %.1f µs, of which the read of its bytes: %.1f µs "
          "(the section's read_logs of it as text: %.1f µs)" % (page, raw, read))

    print()
    print("encoder of the answers against json.dumps of the same plain data (%d rounds, medians)" % args.rounds)
    print("%-28s %10s %12s %12s %8s" % ("value", "JSON bytes", "ours µs", "json µs", "ratio"))
    for name, length, ours, theirs in encoder_figures(args.rounds):
        print("%-28s %10d %12.2f %12.2f %7.2fx" % (name, length, ours, theirs, ours / theirs))


if __name__ == "__main__":
    main()
