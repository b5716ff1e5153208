"""Benchmarks of the archive object.

1. Entering an archive (extract + read results) against `unzip -q` of the same
   zip plus a bare yaml.load(CSafeLoader) of its results file (target: within
   1.2x for the medium archive, 0.7x for the one with a 17.5 MB results.yaml).
   Extraction alone is also timed, with a reader that does nothing.
   The same for an archive of about 5,000 sections with the older XML results
   file, against `unzip -q` plus a bare xml.etree.ElementTree.parse of it.
2. Reading one 20480-byte page of a section from a ~1 MB task log and from a
   >1 GB task log (target: the same within noise; no work proportional to the
   file per page).  The 1 GB case runs with --with-1gb (generated into --workdir,
   /tmp by default; needs ~2.5 GB of free space, takes a few minutes).

    PYTHONPATH=build/release/stage python benchmarks/bench_archive.py [--with-1gb]
"""
import argparse
import gc
import importlib.util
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


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        gc.collect()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times), statistics.median(times)


class NullReader:
    def __init__(self, archive):
        self.archive = archive


def load_yaml(target):
    with open(os.path.join(target, "results.yaml"), encoding="utf-8") as f:
        yaml.load(f, Loader=yaml.CSafeLoader)


def parse_xml(target):
    ET.parse(os.path.join(target, "ResultsDetails.xml"))


def collector_paused(load):
    # As the readers load: the loaded document holds no cycles for the collector.
    def run(target):
        gc.disable()
        try:
            load(target)
        finally:
            gc.enable()
    return run


def bench_enter(am, path, repeat, kind="yaml"):
    reader_name, load, label = {"yaml": ("YamlResultParser", load_yaml, "CSafeLoader     "),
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

    size = os.path.getsize(path)
    # Warm-up: the zip and the interpreter's caches as every round sees them.
    baseline()
    base = best(baseline, repeat)
    extract = best(enter(NullReader), repeat)
    print("archive %s: %.1f MB zipped" % (os.path.basename(path), size / 1e6))
    print("  unzip -q + %s  best %.3f s  median %.3f s" % ((label,) + base))
    load = collector_paused(load)
    paused = best(baseline, repeat)
    print("  (the same, collector paused  best %.3f s  median %.3f s)" % paused)
    print("  Archive enter, null reader  best %.3f s  median %.3f s  (%.2fx)" % (extract + (extract[0] / base[0],)))
    try:
        enter()()
        full = best(enter(), repeat)
    except Exception as exc:  # the real reader may not be built or may fail
        print("  Archive enter, real reader  FAILED: %s: %s" % (type(exc).__name__, exc))
        return
    print("  Archive enter, real reader  best %.3f s  median %.3f s  (%.2fx best, %.2fx median)" % (
        full + (full[0] / base[0], full[1] / base[1])))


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--with-1gb", action="store_true", help="also generate and read a >1 GB task log")
    parser.add_argument("--workdir", default=tempfile.gettempdir())
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    import ombix.log.commands.archive as am

    generator = load_generator()
    work = tempfile.mkdtemp(prefix="bench-archive.", dir=args.workdir)
    try:
        medium = os.path.join(work, "medium.zip")
        t0 = time.perf_counter()
        generator.generate(medium, "medium")
        print("generated medium archive in %.1f s" % (time.perf_counter() - t0))
        bench_enter(am, medium, args.repeat)

        # A big job: a 17.5 MB results.yaml (10 tasks of 800 test cases with
        # two steps each: 36,692 log sections), where the YAML load is most
        # of the time.
        large = os.path.join(work, "large.zip")
        t0 = time.perf_counter()
        generator.generate(large, "medium", shape=(10, 800, 2))
        with zipfile.ZipFile(large) as zf:
            results_size = zf.getinfo("results.yaml").file_size
        print("generated an archive with a %.1f MB results.yaml in %.1f s" % (
            results_size / 1e6, time.perf_counter() - t0))
        bench_enter(am, large, args.repeat)

        # About 5,000 sections (10 scripts of 290 test cases, most with an
        # inner section) and two steps each, with the XML results file.
        many = os.path.join(work, "many.zip")
        many_xml = os.path.join(work, "many-xml.zip")
        t0 = time.perf_counter()
        generator.generate(many, "medium", shape=(10, 290, 2), xml_out=many_xml)
        with zipfile.ZipFile(many_xml) as zf:
            root = ET.fromstring(zf.read("ResultsDetails.xml"))
        ns = {"x": root.tag[1:].split("}")[0]}
        sections = sum(len(root.findall(".//x:" + tag, ns)) for tag in (
            "commonSetup", "commonCleanup", "testcase", "subtest", "testsection"))
        print("generated an XML archive with %d sections in %.1f s" % (sections, time.perf_counter() - t0))
        bench_enter(am, many_xml, args.repeat, "xml")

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
