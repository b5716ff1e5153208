"""Throughput and latency of the log viewer under load, on loopback.

Starts `python -m ombix logs view` on a generated archive with about 1 GB of
task logs, and aiohttp's own static route serving a 20480-byte file as the
ceiling of one event loop; drives each with wrk (Debian's `wrk`) and prints
requests per second and median latency for: a section log page (20480
bytes), the results tree, the task list, the static file, and a bare aiohttp
handler answering 20480 bytes from memory (the loop's upper bound).

    ./ombix.sh python benchmarks/bench_server.py [--archive PATH] [--seconds 5]

The archive is generated once into /tmp/ombix-bench/ (a few minutes).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BENCH_DIR = "/tmp/ombix-bench"
ADDRESS = re.compile(r"http://[^\s:/]+:(\d+)/")


def ensure_archive(path):
    if not os.path.exists(path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        print("generating %s ..." % path, flush=True)
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "make_sample_archive.py"),
                        "--out", path, "--size", "1gb"], check=True)
    return path


def start(cmd, pattern):
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    for line in proc.stdout:
        match = pattern.search(line)
        if match:
            return proc, int(match.group(1))
    raise RuntimeError("server did not start: %s" % " ".join(cmd))


def wrk(url, seconds, connections):
    out = subprocess.run(["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds, "--latency", url],
                         capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    median = re.search(r"^\s+50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    scale = {"us": 1e-3, "ms": 1.0, "s": 1e3}[median.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        raise RuntimeError("%s answered %s errors" % (url, errors.group(1)))
    return rps, float(median.group(1)) * scale


def largest_section(base, truth_path):
    results = json.load(urllib.request.urlopen(base + "/private/v1/standalone/results"))
    with open(truth_path, encoding="utf-8") as stream:
        windows = [w for w in json.load(stream)["windows"] if w.get("section_id")]
    biggest = max(windows, key=lambda w: w["size"])
    stack = [results]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            if node.get("section_id") == biggest["section_id"] and "id" in node:
                return node["id"], biggest["size"]
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
    raise KeyError(biggest["section_id"])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--archive", default=os.path.join(BENCH_DIR, "run-1gb.zip"))
    parser.add_argument("--seconds", type=int, default=5)
    parser.add_argument("--connections", type=int, default=16)
    args = parser.parse_args()
    if not shutil.which("wrk"):
        sys.exit("wrk is needed: apt-get install wrk")
    archive = ensure_archive(args.archive)
    truth = os.path.splitext(archive)[0] + ".truth.json"

    static_dir = os.path.join(BENCH_DIR, "static")
    os.makedirs(static_dir, exist_ok=True)
    with open(os.path.join(static_dir, "page.txt"), "wb") as stream:
        stream.write(b"x" * 20479 + b"\n")

    viewer, vport = start([sys.executable, "-m", "ombix", "logs", "view", archive, "--port", "0", "--no-browser"],
                          ADDRESS)
    baseline, bport = start([sys.executable, os.path.join(HERE, "_static_baseline.py"), static_dir],
                            re.compile(r"port (\d+)"))
    try:
        base = "http://127.0.0.1:%d" % vport
        section, size = largest_section(base, truth)
        offset = (size // 2) // 20480 * 20480
        rows = [
            ("section log page (20480 B, mid-section of %.0f MB)" % (size / 1e6),
             "%s/private/v1/standalone/sections/%s/log?offset=%d&limit=20480" % (base, section, offset)),
            ("results tree", base + "/private/v1/standalone/results"),
            ("task list", base + "/private/v1/standalone/tasks"),
            ("aiohttp bare handler, 20480 B from memory", "http://127.0.0.1:%d/memory" % bport),
            ("aiohttp static file, 20480 B (ceiling)", "http://127.0.0.1:%d/files/page.txt" % bport),
        ]
        figures = []
        for name, url in rows:
            rps, median = wrk(url, args.seconds, args.connections)
            figures.append((name, rps, median))
            print("%-52s %9.0f req/s   median %7.2f ms" % (name, rps, median), flush=True)
        page, bare, static = figures[0][1], figures[-2][1], figures[-1][1]
        print("section page: %.2fx the static-file route's rate (target: at least 1/1.5 = 0.67x), "
              "%.2fx the bare handler's" % (page / static, page / bare))
    finally:
        for proc in (viewer, baseline):
            proc.send_signal(2)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()


if __name__ == "__main__":
    main()
