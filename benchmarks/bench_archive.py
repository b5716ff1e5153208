"""Benchmarks of the archive object.

1. Entering an archive (Archive.__enter__ and __exit__: extract, read the
   results file, register the log sections) against `unzip -q` of the same zip
   plus a bare load of its results file: yaml.load(CSafeLoader) of
   results.yaml, or xml.etree.ElementTree.parse of ResultsDetails.xml.  The
   sides alternate round by round (the order turned each round) after a
   warm-up round; medians count.  Extraction alone (a reader that does
   nothing) runs as a third side.  The cases (--cases picks some):
     medium      the medium YAML archive (4 MB zipped)
     yaml-50k    about 50,000 YAML log sections    (goal: at most 0.6x)
     xml-5k      4,992 XML sections, 20 MB of logs (goal: at most 1.2x)
     xml-5k-3mb  4,992 XML sections, 3 MB of logs  (goal: at most 1.1x)
     random-500mb  one deflated member of 500 MB of random bytes, entered
                 against `zipfile.ZipFile(p).extractall(d)` of the same zip
                 (goal: at most 1.0x)
2. Reading one 20480-byte page of a section from a ~1 MB task log and from a
   >1 GB task log (target: the same within noise; no work proportional to the
   file per page).  The 1 GB case runs with --with-1gb (generated into --workdir,
   /tmp by default; needs ~2.5 GB of free space, takes a few minutes).

    ./ombix.sh python benchmarks/bench_archive.py [--cases xml-5k ...] [--rounds N] [--with-1gb]
"""
import argparse
import gc
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
import zipfile

import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE = 20480


def load_generator():
    """The sample-archive generator of tools/, imported as a module."""
    sys.path.insert(0, os.path.join(ROOT, "tools"))
    import make_sample_archive
    return make_sample_archive


def alternate(sides, rounds, warmup=1):
    """Runs every side of `sides` ((name, fn) pairs) once a round, the order
    turned by one from round to round, after `warmup` untimed rounds; returns
    each side's times."""
    times = {name: [] for name, _ in sides}
    for n in range(warmup + rounds):
        turned = sides[n % len(sides):] + sides[:n % len(sides)]
        for name, fn in turned:
            gc.collect()
            t0 = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - t0
            if n >= warmup:
                times[name].append(elapsed)
    return times


class NullReader:
    def __init__(self, archive):
        self.archive = archive


def load_yaml(target):
    with open(os.path.join(target, "results.yaml"), encoding="utf-8") as f:
        yaml.load(f, Loader=yaml.CSafeLoader)


def parse_xml(target):
    ET.parse(os.path.join(target, "ResultsDetails.xml"))


def bench_enter(am, path, rounds, kind="yaml", goal=None):
    reader_name, load, label = {"yaml": ("YamlResultParser", load_yaml, "CSafeLoader"),
                                "xml": ("VOSKeXMLResultParser", parse_xml, "ElementTree.parse")}[kind]

    def baseline():
        target = tempfile.mkdtemp(prefix="bench-unzip.")
        try:
            subprocess.run(["unzip", "-q", path, "-d", target], check=True)
            load(target)
        finally:
            shutil.rmtree(target)

    def enter(reader=None):
        def run():
            saved = getattr(am, reader_name)
            if reader is not None:
                setattr(am, reader_name, reader)
            try:
                archive = am.Archive(path)
                archive.__enter__()
                archive.__exit__(None, None, None)
            finally:
                setattr(am, reader_name, saved)
        return run

    archive = am.Archive(path)
    try:
        with archive:
            sections = len(archive.results.sections_dict)
    except Exception as exc:  # the real reader may not be built or may fail
        print("archive %s: Archive enter, real reader FAILED: %s: %s" % (
            os.path.basename(path), type(exc).__name__, exc))
        return None
    print("archive %s: %.1f MB zipped, %d log sections, %d rounds" % (
        os.path.basename(path), os.path.getsize(path) / 1e6, sections, rounds))
    times = alternate([("base", baseline), ("null", enter(NullReader)), ("ours", enter())], rounds)
    base, null, ours = (statistics.median(times[k]) for k in ("base", "null", "ours"))
    print("  unzip -q + %-18s median %.3f s" % (label, base))
    print("  Archive enter, null reader    median %.3f s  (%.2fx)" % (null, null / base))
    verdict = "" if goal is None else ("  (goal %.1fx: %s)" % (goal, "met" if ours / base <= goal else "MISSED"))
    print("  Archive enter, real reader    median %.3f s  (%.2fx)%s" % (ours, ours / base, verdict))
    return ours / base


def make_random_member_zip(path, megabytes=500):
    """A run's archive holding a small results file and one member of
    `megabytes` MiB of random bytes, deflated (which cannot shrink them)."""
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("results.yaml", "report: {}\n")
        with archive.open("attachments/random.bin", "w") as member:
            for _ in range(megabytes):
                member.write(os.urandom(1 << 20))
    return path


def bench_enter_vs_extractall(am, path, rounds, goal=1.0):
    """Entering (extraction alone: a reader that does nothing) against the
    zip module's extractall of the same archive, each then removed."""
    def extractall():
        target = tempfile.mkdtemp(prefix="bench-extractall.")
        try:
            with zipfile.ZipFile(path) as archive:
                archive.extractall(target)
        finally:
            shutil.rmtree(target)

    def enter():
        saved = am.YamlResultParser
        am.YamlResultParser = NullReader
        try:
            with am.Archive(path):
                pass
        finally:
            am.YamlResultParser = saved

    print("archive %s: %.1f MB zipped, one member, %d rounds" % (
        os.path.basename(path), os.path.getsize(path) / 1e6, rounds))
    times = alternate([("extractall", extractall), ("ours", enter)], rounds)
    base, ours = (statistics.median(times[k]) for k in ("extractall", "ours"))
    print("  ZipFile.extractall            median %.3f s" % base)
    print("  Archive enter, null reader    median %.3f s  (%.2fx)  (goal %.1fx: %s)" % (
        ours, ours / base, goal, "met" if ours / base <= goal else "MISSED"))
    return ours / base


def generate(generator, work, name, *args, **kwargs):
    out = os.path.join(work, name)
    t0 = time.perf_counter()
    generator.generate(out, *args, **kwargs)
    print("generated %s in %.1f s" % (name, time.perf_counter() - t0))
    return out


def bench_pages(am, path, truth_path, label, pages=400):
    truth = json.load(open(truth_path, encoding="utf-8"))["windows"]
    with am.Archive(path) as archive:
        sizes = {w["file"]: os.path.getsize(archive.dir / w["file"]) for w in truth}
        logfile = max(sizes, key=sizes.get) if label == "1gb" else min(
            (f for f in sizes if f != "TaskLog.__job__"), key=lambda f: abs(sizes[f] - 1_000_000))
        full = str(archive.dir / logfile)
        file_size = sizes[logfile]
        windows = [w for w in truth if w["file"] == logfile]
        biggest = max(windows, key=lambda w: w["size"] if w["size"] > 0 else file_size)
        start, size = biggest["start"], biggest["size"]
        if size <= 0:
            size = file_size
        offsets = [int((size - PAGE) * k / pages) for k in range(pages)]
        # touch the pages once so that both files are read from the page cache
        for off in offsets:
            archive.read_bytes(full, start, size, offset=off, limit=PAGE)
        t0 = time.perf_counter()
        for off in offsets:
            archive.read_bytes(full, start, size, offset=off, limit=PAGE)
        per_page = (time.perf_counter() - t0) / len(offsets)
        print("%s task log %s: %.1f MB; section %s of %.1f MB" % (
            label, logfile, file_size / 1e6, biggest.get("section_id", biggest.get("name")), size / 1e6))
        print("  read_bytes, one %d-byte page: %.1f us" % (PAGE, per_page * 1e6))
        section = None
        if archive.results is not None and hasattr(archive.results, "sections_dict"):
            for candidate in archive.results.sections_dict.values():
                key = candidate.data.get("section_id", candidate.data.get("name"))
                if key == biggest.get("section_id", biggest.get("name")):
                    section = candidate
        if section is not None:
            t0 = time.perf_counter()
            for off in offsets:
                section.read_logs(off, PAGE)
            print("  LogSection.read_logs, one page: %.1f us" % ((time.perf_counter() - t0) / len(offsets) * 1e6))
    return per_page


CASES = ("medium", "yaml-50k", "xml-5k", "xml-5k-3mb", "random-500mb")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--with-1gb", action="store_true", help="also generate and read a >1 GB task log")
    parser.add_argument("--workdir", default=tempfile.gettempdir())
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds of each entering case")
    parser.add_argument("--cases", nargs="*", choices=CASES, default=list(CASES),
                        help="entering cases to run (default: all)")
    parser.add_argument("--no-pages", action="store_true", help="skip the page benchmark")
    args = parser.parse_args()

    import ombix.log.commands.archive as am

    generator = load_generator()
    work = tempfile.mkdtemp(prefix="bench-archive.", dir=args.workdir)
    try:
        if "medium" in args.cases:
            bench_enter(am, generate(generator, work, "medium.zip", "medium"), args.rounds)
        if "yaml-50k" in args.cases:
            # A big job: 10 tasks of 1,090 test cases with two steps each,
            # about 50,000 log sections in a 24 MB results.yaml, where the
            # YAML load is most of the time.
            bench_enter(am, generate(generator, work, "yaml-50k.zip", "medium", shape=(10, 1090, 2)),
                        args.rounds, goal=0.6)
        # About 5,000 sections (10 scripts of 290 test cases, most with an
        # inner section) and two steps each, with the XML results file: with
        # the medium preset's 20 MB of task logs, and with 3 MB.
        for case, log_bytes, goal in (("xml-5k", None, 1.2), ("xml-5k-3mb", 3_000_000, 1.1)):
            if case not in args.cases:
                continue
            yaml_out = os.path.join(work, case + "-yaml.zip")
            xml_out = os.path.join(work, case + ".zip")
            t0 = time.perf_counter()
            generator.generate(yaml_out, "medium", log_bytes=log_bytes, shape=(10, 290, 2), xml_out=xml_out)
            print("generated %s in %.1f s" % (os.path.basename(xml_out), time.perf_counter() - t0))
            bench_enter(am, xml_out, args.rounds, "xml", goal=goal)
        if "random-500mb" in args.cases:
            t0 = time.perf_counter()
            path = make_random_member_zip(os.path.join(work, "random-500mb.zip"))
            print("generated random-500mb.zip in %.1f s" % (time.perf_counter() - t0))
            bench_enter_vs_extractall(am, path, args.rounds)

        if args.no_pages:
            return
        small = os.path.join(work, "onemb.zip")
        generator.generate(small, "small", log_bytes=3_000_000)
        try:
            one_mb = bench_pages(am, small, generator.truth_path_for(small), "1mb")
        except Exception as exc:
            print("page benchmark with the real reader failed (%s: %s); retrying with a null reader" % (
                type(exc).__name__, exc))
            am.YamlResultParser, saved = NullReader, am.YamlResultParser
            try:
                one_mb = bench_pages(am, small, generator.truth_path_for(small), "1mb")
            finally:
                am.YamlResultParser = saved
        if args.with_1gb:
            big = os.path.join(work, "big.zip")
            t0 = time.perf_counter()
            generator.generate(big, "1gb")
            print("generated 1 GB archive in %.1f s (%.1f MB zipped)" % (
                time.perf_counter() - t0, os.path.getsize(big) / 1e6))
            bench_enter(am, big, 1)
            saved = am.YamlResultParser
            try:
                try:
                    one_gb = bench_pages(am, big, generator.truth_path_for(big), "1gb")
                except Exception as exc:
                    print("page benchmark with the real reader failed (%s: %s); retrying with a null reader" % (
                        type(exc).__name__, exc))
                    am.YamlResultParser = NullReader
                    one_gb = bench_pages(am, big, generator.truth_path_for(big), "1gb")
            finally:
                am.YamlResultParser = saved
            print("page time 1 GB / 1 MB: %.2fx" % (one_gb / one_mb))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
