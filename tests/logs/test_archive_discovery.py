"""Archive discovery (`find_all_archives`) and the `logs list` table."""
import datetime
import logging
import os
from pathlib import Path

import pytest

from ombix.cli.utils import format_table

HINTS = [
    "Use 'ombix logs view -<index>' to open an archive by its index.",
    "E.g., to open the archive in table row index 8: 'ombix logs view -8'",
]


def find(logs, *args, **kwargs):
    return logs.ListSubcommand.find_all_archives(*args, **kwargs)


def test_both_locations_newest_first(logs, locations):
    loc = locations
    old_shared = loc.add(loc.shared / "a.zip", mtime=100)
    nested = loc.add(loc.user / "2026" / "12" / "deep.zip", mtime=400)
    new_shared = loc.add(loc.shared / "sub" / "b.zip", mtime=300)
    user = loc.add(loc.user / "c.zip", mtime=200)
    loc.add(loc.user / "UPPER.ZIP", mtime=900)
    loc.add(loc.user / "notes.txt", mtime=900)
    loc.add(loc.user / "zip", mtime=900)
    found = find(logs)
    assert found == [nested, new_shared, user, old_shared]
    assert all(isinstance(p, Path) and p.is_absolute() for p in found)


def test_equal_times_keep_shared_before_user(logs, locations):
    loc = locations
    user = loc.add(loc.user / "u.zip", mtime=500)
    shared = loc.add(loc.shared / "s.zip", mtime=500)
    newest = loc.add(loc.user / "n.zip", mtime=600)
    assert find(logs) == [newest, shared, user]


def test_only_user_location(logs, locations, caplog):
    loc = locations
    z = loc.add(loc.user / "only.zip")
    with caplog.at_level(logging.DEBUG):
        assert find(logs, liveview=False) == [z]
    assert caplog.records == []


@pytest.mark.parametrize("liveview, folder", [(False, "archive"), (True, "runinfo")])
@pytest.mark.parametrize("create", [False, True])
def test_nothing_found(logs, locations, liveview, folder, create):
    loc = locations
    shared = loc.prefix / "users" / "tester" / folder
    user = loc.home / ".ombix" / folder
    if create:
        loc.add(shared / "ignored.txt")
        user.mkdir(parents=True)
    with pytest.raises(Exception) as info:
        find(logs, liveview=liveview)
    assert type(info.value) is Exception
    assert info.value.args == (
        "No %s file was found under the following directories:\n%s\n%s" % (folder, shared, user),)


def test_live_mode_returns_runinfo_directories(logs, locations):
    loc = locations
    job1 = loc.shared_live / "job1"
    job2 = loc.user_live / "2026" / "job2"
    loc.add(job1 / "reporter.sock", mtime=900)
    loc.add(job2 / "reporter.sock", mtime=100)
    loc.add(loc.user_live / "job3" / "other.sock")
    loc.add(loc.user / "archived.zip")
    os.utime(job1, (100, 100))
    os.utime(job2, (500, 500))
    assert find(logs, True) == [job2, job1]
    assert find(logs, liveview=1) == [job2, job1]


def test_same_archive_through_both_locations_listed_twice(logs, locations):
    loc = locations
    z = loc.add(loc.shared / "x.zip")
    loc.user.parent.mkdir(parents=True)
    loc.user.symlink_to(loc.shared, target_is_directory=True)
    assert find(logs) == [z, loc.user / "x.zip"]


def test_location_lookups_happen_per_call(logs, locations, monkeypatch, tmp_path):
    loc = locations
    loc.add(loc.user / "first.zip")
    assert [p.name for p in find(logs)] == ["first.zip"]
    other_home = tmp_path / "other"
    second = loc.add(other_home / ".ombix" / "archive" / "second.zip")
    monkeypatch.setenv("HOME", str(other_home))
    assert find(logs) == [second]
    monkeypatch.setenv("LOGNAME", "someone")
    third = loc.add(loc.prefix / "users" / "someone" / "archive" / "third.zip")
    assert find(logs) == [third, second]


def test_vanished_entry_fails_the_sort(logs, locations, monkeypatch):
    loc = locations
    z = loc.add(loc.user / "gone.zip")
    real_path = logs.pathlib.Path

    class Vanishing(type(real_path())):
        def glob(self, pattern):
            for p in real_path(self).glob(pattern):
                p.unlink()
                yield p

    monkeypatch.setattr(logs, "pathlib", type("P", (), {"Path": Vanishing}))
    with pytest.raises(FileNotFoundError):
        find(logs)
    assert not z.exists()


def date_cell(path):
    return datetime.datetime.fromtimestamp(os.stat(path).st_mtime).strftime("%a %b %d %X")


def listed(logs, caplog):
    caplog.clear()
    with caplog.at_level(logging.INFO, logger="ombix.log.commands.logs"):
        assert logs.ListSubcommand.__new__(logs.ListSubcommand).run(None) is None
    assert all(r.name == "ombix.log.commands.logs" and r.levelno == logging.INFO for r in caplog.records)
    return [r.getMessage() for r in caplog.records]


@pytest.mark.parametrize("count", [3, 12])
def test_list_table(logs, locations, caplog, count):
    loc = locations
    archives = [loc.add((loc.shared if i % 2 else loc.user) / ("run%02d.zip" % i)) for i in range(count)]
    newest = archives[::-1][:10]
    rows = [["  %d." % i, date_cell(p), p] for i, p in enumerate(newest)]
    lines = listed(logs, caplog)
    assert lines == list(format_table(rows, ["Index", "Date", "Archive"])) + HINTS
    assert len(lines) == 2 + min(count, 10) + 2


def test_list_rows_match_view_indexes(logs, locations, caplog, monkeypatch):
    loc = locations
    for i in range(5):
        loc.add(loc.user / ("r%d.zip" % i))
    calls = []
    monkeypatch.setattr(logs, "format_table", lambda *a, **k: calls.append((a, k)) or ["line"])
    assert listed(logs, caplog) == ["line"] + HINTS
    (rows, header), kwargs = calls[0]
    assert kwargs == {} and header == ["Index", "Date", "Archive"]
    found = find(logs)
    assert [row[2] for row in rows] == found
    assert rows[3] == ["  3.", date_cell(found[3]), found[3]]
    assert rows[0][1] == datetime.datetime.fromtimestamp(found[0].stat().st_mtime).strftime("%a %b %d %X")


def test_list_nothing_found_logs_nothing(logs, locations, caplog):
    with pytest.raises(Exception, match="^No archive file was found"):
        listed(logs, caplog)
    assert caplog.records == []
