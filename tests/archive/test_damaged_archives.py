"""Zips whose member data is damaged, built here from good ones by byte
surgery: entering the archive, and the real `logs view` command, fail in one
message that names the archive, and nothing of the extraction stays on
disk."""
import bz2
import lzma
import gc
import os
import struct
import subprocess
import sys
import tempfile
import zipfile
import zlib

import pytest

import ombix

STAGE = os.path.dirname(os.path.dirname(ombix.__file__))
RESULTS = "".join("report line %d: value %d\n" % (i, i * i) for i in range(2000))


def _data_start(raw, info):
    """Offset of the member's data: after its local header, name and extra field."""
    name_length, extra_length = struct.unpack_from("<HH", raw, info.header_offset + 26)
    return info.header_offset + 30 + name_length + extra_length


def _scramble(raw, info):
    """Flip bytes inside the member's compressed stream."""
    start = _data_start(raw, info) + info.compress_size // 3
    for i in range(start, start + 32):
        raw[i] ^= 0x5A


def _flip_one_byte(raw, info):
    """One stored byte changed: the data no longer matches its CRC."""
    raw[_data_start(raw, info) + 100] ^= 0xFF


def _cut_short(raw, info):
    """The member's recorded sizes claim more data than the file holds."""
    directory = raw.index(b"PK\x01\x02", _data_start(raw, info) + info.compress_size)
    while raw[directory + 46:directory + 46 + len(info.filename)] != info.filename.encode():
        directory = raw.index(b"PK\x01\x02", directory + 4)
    for field in (20, 24):  # compressed and uncompressed size
        size = struct.unpack_from("<I", raw, directory + field)[0]
        struct.pack_into("<I", raw, directory + field, size + 5000)


# name: (compression of the damaged member, surgery, the decompressor's
# failure kept as the cause (None: the zip module's own failure, reworded),
# how the reason after the archive's name begins)
DAMAGES = {
    "deflate stream that cannot be decoded": (zipfile.ZIP_DEFLATED, _scramble, zlib.error,
                                              "Error -3 while decompressing data: "),
    "lzma stream that cannot be decoded": (zipfile.ZIP_LZMA, _scramble, lzma.LZMAError, "Corrupt input data"),
    "bzip2 stream that cannot be decoded": (zipfile.ZIP_BZIP2, _scramble, OSError, "Invalid data stream"),
    # since 3.13 the zip module itself refuses sizes that reach into the
    # next part of the file
    "member cut short": (zipfile.ZIP_STORED, _cut_short, None, "Overlapped entries: 'results.yaml'")
    if sys.version_info >= (3, 13) else (zipfile.ZIP_STORED, _cut_short, EOFError, "a member's data ends early"),
    "bad CRC": (zipfile.ZIP_STORED, _flip_one_byte, None, "Bad CRC-32 for file 'results.yaml'"),
}


def make_damaged_zip(path, damage):
    """A zip with a good first member and a damaged `results.yaml` after it."""
    compression, surgery = DAMAGES[damage][:2]
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("env.json", "{}")
        zf.writestr("results.yaml", RESULTS, compress_type=compression)
    with zipfile.ZipFile(path) as zf:
        info = zf.getinfo("results.yaml")
    raw = bytearray(path.read_bytes())
    surgery(raw, info)
    path.write_bytes(bytes(raw))
    return path


@pytest.fixture
def own_tmp(tmp_path, monkeypatch):
    """TMPDIR pointed at a directory of the test's own, where extraction goes."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))
    monkeypatch.setattr(tempfile, "tempdir", None)  # read TMPDIR again
    return tmp


@pytest.mark.parametrize("damage", DAMAGES)
def test_entering_a_damaged_archive_names_it_and_leaves_nothing(am, stand_in_readers, tmp_path, own_tmp, damage):
    cause, reason = DAMAGES[damage][2:]
    path = make_damaged_zip(tmp_path / "broken-run.zip", damage)
    archive = am.Archive(path)
    with pytest.raises(zipfile.BadZipFile) as info:
        archive.__enter__()
    message = str(info.value)
    assert message.startswith("%s is a damaged zip archive: %s" % (path, reason)), message
    assert "\n" not in message
    if cause is None:
        assert info.value.__cause__ is None
    else:
        assert type(info.value.__cause__) is cause and str(info.value.__cause__) in message
    # what was extracted is removed at once
    assert archive.dir is not None and archive.dir.parent == own_tmp
    assert os.listdir(own_tmp) == []
    assert archive.results is None and archive._result_parser is None
    assert archive.file == path
    assert stand_in_readers[0].built == []


def test_the_decompressors_failure_is_the_context_also_inside_an_except_block(am, stand_in_readers, tmp_path,
                                                                            own_tmp):
    archive = am.Archive(make_damaged_zip(tmp_path / "broken-run.zip", "deflate stream that cannot be decoded"))
    try:
        raise ValueError("handled by the caller")
    except ValueError:
        with pytest.raises(zipfile.BadZipFile) as info:
            archive.__enter__()
    assert type(info.value.__cause__) is zlib.error
    assert info.value.__context__ is info.value.__cause__ and info.value.__suppress_context__
    del archive, info
    gc.collect()


def test_a_good_archive_after_a_damaged_one(am, stand_in_readers, tmp_path, own_tmp, make_zip):
    broken = am.Archive(make_damaged_zip(tmp_path / "broken-run.zip", "deflate stream that cannot be decoded"))
    with pytest.raises(zipfile.BadZipFile):
        broken.__enter__()
    del broken
    gc.collect()
    with am.Archive(make_zip({"results.yaml": RESULTS})) as archive:
        assert (archive.dir / "results.yaml").read_text() == RESULTS
        assert archive.dir.parent == own_tmp
    assert os.listdir(own_tmp) == []


@pytest.mark.parametrize("damage", ["deflate stream that cannot be decoded", "member cut short"])
def test_logs_view_of_a_damaged_archive_fails_in_one_line(tmp_path, damage):
    path = make_damaged_zip(tmp_path / "broken-run.zip", damage)
    home = tmp_path / "home"
    tmp = tmp_path / "tmp"
    home.mkdir()
    tmp.mkdir()
    env = dict(os.environ, HOME=str(home), PYTHONPATH=STAGE, TMPDIR=str(tmp), LOGNAME="tester", USER="tester")
    env.pop("DISPLAY", None)
    done = subprocess.run([sys.executable, "-m", "ombix", "logs", "view", str(path), "--host", "127.0.0.1",
                           "--no-browser"], capture_output=True, text=True, env=env, cwd=str(tmp_path),
                          timeout=60)
    assert done.returncode == 1, done.stderr
    err = done.stderr
    prefix = "ombix: error: BadZipFile: %s is a damaged zip archive: %s" % (path, DAMAGES[damage][3])
    assert err.startswith(prefix) and err.count("\n") == 1, err
    assert "Traceback" not in err and "ombix.logviewer." not in err, err
    assert os.listdir(tmp) == []
