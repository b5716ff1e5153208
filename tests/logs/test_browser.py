"""Browser launch and the host name shown in the viewer's address."""
import logging
import os
import socket
import types

import pytest

URL = "http://box.example:8080/"
NO_BROWSER = ("Could not find browser executable to open the above url automatically. Refer to documentation "
              "for proper settings and customizations.\nFor now, navigate to the url manually in your preferred "
              "browser.")
X_FORWARDING = ("Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
                "Navigate to the above url manually in your preferred browser.")

# Runs with a search path of fakes only: shell builtins and absolute paths.
FAKE = """#!/bin/sh
out="${0%/*}/argv-${0##*/}"
printf '%s\\n' "${0##*/}" "$@" > "$out.tmp"
/bin/mv "$out.tmp" "$out"
"""


class Launcher:
    """A search path of fake programs that record the words they are
    started with."""

    def __init__(self, tmp_path, monkeypatch, wait_for):
        self.wait_for = wait_for
        self.bin = tmp_path / "bin"
        self.bin.mkdir()
        monkeypatch.setenv("PATH", str(self.bin))
        for var in ("BROWSER", "DISPLAY"):
            monkeypatch.delenv(var, raising=False)

    def install(self, *names):
        for name in names:
            path = self.bin / name
            path.write_text(FAKE)
            path.chmod(0o755)

    def argv(self, name):
        return self.wait_for(self.bin / ("argv-" + name)).splitlines()

    def started(self):
        return sorted(p.name[5:] for p in self.bin.glob("argv-*"))


@pytest.fixture
def launcher(tmp_path, monkeypatch, cfg, caplog, logs, wait_for):
    caplog.set_level(logging.DEBUG, logger="ombix.log.commands.logs")
    monkeypatch.setattr(logs, "platform", types.SimpleNamespace(system=lambda: "Linux"))
    return Launcher(tmp_path, monkeypatch, wait_for)


def open_browser(logs, url=URL):
    view = logs.ViewSubcommand.__new__(logs.ViewSubcommand)
    assert view._open_browser(url=url) is None


def records(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "ombix.log.commands.logs"]


@pytest.mark.parametrize("env, configured, installed, display, argv", [
    # the configured command wins, options kept in order, the address last
    ({"BROWSER": "mybrowser --new-window"}, None, ["mybrowser", "xdg-open"], ":0",
     ["mybrowser", "--new-window", URL]),
    ({}, "mybrowser -P 'my profile'", ["mybrowser"], "", ["mybrowser", "-P", "my profile", URL]),
    # BROWSER set but empty hides the configured command
    ({"BROWSER": ""}, "mybrowser", ["mybrowser", "xdg-open"], ":0", ["xdg-open", URL]),
    # the Linux openers, in their order of preference
    ({}, None, ["xdg-open", "gnome-open"], ":1", ["xdg-open", URL]),
    ({}, None, ["sensible-browser", "xdg-open"], ":1", ["sensible-browser", URL]),
    ({}, None, ["gnome-open"], ":1", ["gnome-open", URL]),
    # cmd.exe (the Windows Subsystem for Linux) comes before the Linux openers
    ({}, None, ["cmd.exe", "xdg-open"], None, ["cmd.exe", "/C", "start", URL]),
])
def test_browser_command(logs, launcher, caplog, cfg, monkeypatch, env, configured, installed, display, argv):
    launcher.install(*installed)
    for key, value in env.items():
        monkeypatch.setenv(key, value)
    if configured is not None:
        cfg.set("logs.browser", configured)
    if display is not None:
        monkeypatch.setenv("DISPLAY", display)
    open_browser(logs)
    assert launcher.argv(argv[0]) == argv
    assert launcher.started() == [argv[0]]
    assert records(caplog) == [("DEBUG", "Opening browser: " + " ".join(argv))]


def test_macos_uses_open(logs, launcher, monkeypatch):
    launcher.install("open", "xdg-open")
    monkeypatch.setattr(logs, "platform", types.SimpleNamespace(system=lambda: "Darwin"))
    open_browser(logs)
    assert launcher.argv("open") == ["open", URL]


def test_wsl_command_is_fresh_per_call(logs, launcher):
    launcher.install("cmd.exe")
    open_browser(logs, "http://a:1/")
    assert launcher.argv("cmd.exe") == ["cmd.exe", "/C", "start", "http://a:1/"]
    (launcher.bin / "argv-cmd.exe").unlink()
    open_browser(logs, "http://b:2/")
    assert launcher.argv("cmd.exe") == ["cmd.exe", "/C", "start", "http://b:2/"]
    assert logs.WSL_BROWSER_DEFAULT == ["cmd.exe", "/C", "start"]


@pytest.mark.parametrize("display", [None, ""])
def test_linux_opener_without_display(logs, launcher, caplog, monkeypatch, display):
    launcher.install("xdg-open")
    if display is not None:
        monkeypatch.setenv("DISPLAY", display)
    open_browser(logs)
    assert records(caplog) == [("WARNING", X_FORWARDING)]
    assert launcher.started() == []


@pytest.mark.parametrize("browser, display", [(None, ":0"), (None, None), ("   ", ":0")])
def test_no_browser(logs, launcher, caplog, monkeypatch, browser, display):
    if browser is not None:
        launcher.install("xdg-open")
        monkeypatch.setenv("BROWSER", browser)
    if display is not None:
        monkeypatch.setenv("DISPLAY", display)
    open_browser(logs)
    assert records(caplog) == [("WARNING", NO_BROWSER)]
    assert launcher.started() == []


@pytest.mark.parametrize("source", ["env", "cfg"])
def test_unsplittable_command_line(logs, launcher, cfg, monkeypatch, source):
    if source == "env":
        monkeypatch.setenv("BROWSER", 'mybrowser "unterminated')
    else:
        cfg.set("logs.browser", "mybrowser trailing\\")
    with pytest.raises(ValueError):
        open_browser(logs)


def test_missing_program(logs, launcher, caplog, monkeypatch):
    monkeypatch.setenv("BROWSER", "no-such-browser --flag")
    open_browser(logs)
    debug, (level, message) = records(caplog)
    assert level == "ERROR"
    prefix = "Failed to open your browser using command: no-such-browser --flag %s,\nCaught Exception: " % URL
    assert message.startswith(prefix)
    assert message.endswith(str(FileNotFoundError(2, "No such file or directory", "no-such-browser")))


def test_command_line_is_never_given_to_a_shell(logs, launcher, tmp_path, monkeypatch):
    launcher.install("mybrowser")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("BROWSER", "mybrowser $(touch env-ran) ';touch semi-ran'")
    url = "http://h:1/;touch url-ran;$(touch url-subst)"
    open_browser(logs, url)
    assert launcher.argv("mybrowser") == ["mybrowser", "$(touch", "env-ran)", ";touch semi-ran", url]
    assert not any(tmp_path.glob("*-ran")) and not (tmp_path / "url-subst").exists()


def test_child_gets_no_extra_descriptors(logs, launcher, monkeypatch, tmp_path, wait_for):
    script = launcher.bin / "fdlist"
    script.write_text("#!/bin/sh\n/bin/ls /proc/$$/fd > '%s.tmp'\n/bin/mv '%s.tmp' '%s'\n" % ((tmp_path / "fds",) * 3))
    script.chmod(0o755)
    monkeypatch.setenv("BROWSER", "fdlist")
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen()
        inheritable = os.dup(sock.fileno())
        os.set_inheritable(inheritable, True)
        try:
            open_browser(logs)
            fds = set(wait_for(tmp_path / "fds").split())
        finally:
            os.close(inheritable)
    assert str(inheritable) not in fds and str(sock.fileno()) not in fds
    assert {"0", "1", "2"} <= fds


class FakeSocket:
    """Name service stand-in: `names` maps a host to its fully qualified
    name, `resolvable` holds the names that resolve."""

    def __init__(self, names, resolvable):
        self.names, self.resolvable, self.calls = names, resolvable, []

    def getfqdn(self, name=""):
        self.calls.append(("getfqdn", name))
        return self.names.get(name, name)

    def gethostbyname(self, name):
        self.calls.append(("gethostbyname", name))
        if name not in self.resolvable:
            raise socket.gaierror(-2, "Name or service not known")
        return "10.0.0.1"


@pytest.mark.parametrize("host, shown, lookups", [
    ("localhost", "localhost", False),
    ("127.0.0.1", "127.0.0.1", False),
    ("LOCALHOST", "localhost.example", True),
    ("box", "box.example.org", True),
    ("nowhere", "nowhere", True),
    ("", "self.example.org", True),
    ("lost", "lost", True),
])
def test_guess_hostname(logs, monkeypatch, caplog, host, shown, lookups):
    fake = FakeSocket({"box": "box.example.org", "": "self.example.org", "LOCALHOST": "localhost.example",
                       "lost": "lost.example.org"},
                      {"box.example.org", "self.example.org", "localhost.example"})
    monkeypatch.setattr(logs, "socket", fake)
    view = logs.ViewSubcommand.__new__(logs.ViewSubcommand)
    with caplog.at_level(logging.DEBUG):
        assert view._guess_hostname(host) == shown
    assert bool(fake.calls) == lookups
    assert caplog.records == []


def test_guess_hostname_lets_interrupts_through(logs, monkeypatch):
    def interrupted(name):
        raise KeyboardInterrupt

    monkeypatch.setattr(logs, "socket", types.SimpleNamespace(getfqdn=interrupted))
    with pytest.raises(KeyboardInterrupt):
        logs.ViewSubcommand.__new__(logs.ViewSubcommand)._guess_hostname("box")


def test_guess_hostname_real_resolver(logs):
    view = logs.ViewSubcommand.__new__(logs.ViewSubcommand)
    assert view._guess_hostname("127.0.0.1") == "127.0.0.1"
    fqdn = socket.getfqdn("")
    try:
        socket.gethostbyname(fqdn)
    except OSError:
        fqdn = ""
    assert view._guess_hostname("") == fqdn
