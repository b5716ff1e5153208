"""The command classes and the command line of `logs view` / `logs list`."""
import pytest


DESCRIPTION = (
    "\nOpens an Ombix generated archive zip file and host it through HTTP server.\n\nBehavior:\n"
    "    - if specific file is not provided, opens the last generated archive file\n"
    "    - if a relative index # is provided, opens the file corresponding to\n"
    "      'ombix logs list' output.\n"
    "    - set environment variable $BROWSER to your browser executable to force using\n"
    "      your provided browser\n\nExamples:\n    # open last archive file\n    $ ombix logs view\n\n"
    "    # opens the log file before the last one\n    $ ombix logs view -1\n    "
)


def command(logs):
    return logs.LogsCommand(prog="ombix logs")


def parse(logs, *argv):
    return command(logs).parse_args(["view", *argv])


def test_command_classes(logs):
    import ombix.cli.base as base

    assert issubclass(logs.LogsCommand, base.CommandWithSubcommands)
    assert issubclass(logs.ViewSubcommand, base.Subcommand)
    assert issubclass(logs.ListSubcommand, base.Subcommand)
    assert logs.LogsCommand.name == "logs"
    assert logs.LogsCommand.help == "command enabling log archive viewing in local browser"
    assert logs.LogsCommand.SUBCOMMANDS == [logs.ViewSubcommand, logs.ListSubcommand]
    assert logs.LogsCommand.SUBCMDS_ENTRYPOINT == ""
    view, lst = logs.ViewSubcommand, logs.ListSubcommand
    assert (view.name, view.help, view.usage) == (
        "view", "open and view log archive in browser", "{prog} [archive] [options]")
    assert view.description == DESCRIPTION
    assert (lst.name, lst.help) == ("list", "list all log archives")
    assert lst.description == "\nlist all archives stored in standard known archive locations.\n    "
    assert len(lst.description) == 67
    assert view.__module__ == lst.__module__ == logs.LogsCommand.__module__ == "ombix.log.commands.logs"


def test_module_constants(logs):
    assert logs.CFG_LOGS_SERVER_HOST == "logs.server.host"
    assert logs.CFG_LOGS_SERVER_PORT == "logs.server.port"
    assert logs.DEFAULT_LOGS_SERVER_HOST == "localhost"
    assert logs.DEFAULT_LOGS_SERVER_PORT == 0 and type(logs.DEFAULT_LOGS_SERVER_PORT) is int
    assert logs.BROWSER_ENV_VAR == "BROWSER"
    assert logs.CFG_LOGS_BROWSER == "logs.browser"
    assert logs.LOCALHOST_NAMES == ["localhost", "127.0.0.1"]
    assert logs.DISPLAY_ENV_VAR == "DISPLAY"
    assert logs.BROWSER_MACOS_DEFAULT == "open"
    assert logs.WSL_BROWSER_DEFAULT == ["cmd.exe", "/C", "start"]
    assert logs.KNOWN_LINUX_BROWSER_OPENER == ["sensible-browser", "xdg-open", "x-www-browser", "gnome-open"]
    assert logs.logger.name == "ombix.log.commands.logs"


DEFAULTS = dict(archive=None, host="localhost", port=0, reuse_port=False, open_browser=True,
                liveview=False, keepalive=False)


@pytest.mark.parametrize("argv, changed", [
    ([], {}),
    (["run.zip"], {"archive": "run.zip"}),
    (["-0"], {"archive": "-0"}),
    (["-12"], {"archive": "-12"}),
    (["-"], {"archive": "-"}),
    (["--host", "0.0.0.0"], {"host": "0.0.0.0"}),
    (["--port", "8080"], {"port": 8080}),
    (["--reuse-port"], {"reuse_port": True}),
    (["--no-browser"], {"open_browser": False}),
    (["--liveview"], {"liveview": True}),
    (["--keepalive"], {"keepalive": True}),
    (["-3", "--host", "h", "--port", "1", "--reuse-port", "--no-browser", "--liveview", "--keepalive"],
     dict(archive="-3", host="h", port=1, reuse_port=True, open_browser=False, liveview=True, keepalive=True)),
])
def test_view_arguments(logs, cfg, argv, changed):
    args = parse(logs, *argv)
    expected = dict(DEFAULTS, **changed)
    assert {key: getattr(args, key) for key in expected} == expected


@pytest.mark.parametrize("argv", [["--port", "eighty"], ["a.zip", "b.zip"], ["--bogus"]])
def test_view_rejects_bad_command_lines(logs, cfg, argv, capsys):
    with pytest.raises(SystemExit):
        parse(logs, *argv)
    assert "error" in capsys.readouterr().err


def test_view_argument_table(logs, cfg):
    parser = command(logs).subcommands[0].parser
    actions = {a.dest: a for a in parser._actions}
    archive = actions["archive"]
    assert archive.option_strings == [] and archive.nargs == "?"
    assert archive.metavar == "[archive/runinfo_dir]" and archive.type is str and archive.default is None
    assert archive.help == "Archive zip file or runinfo directory to open and view. "
    host, port = actions["host"], actions["port"]
    assert (host.option_strings, host.metavar, host.type) == (["--host"], "[host]", str)
    assert host.help == "Host interface to bind to.\nDefault to: localhost"
    assert (port.option_strings, port.metavar, port.type) == (["--port"], "[port]", int)
    assert port.help == "Interface port to bind to (0: any free port, picked by the system).\n Default to: 0"
    assert actions["reuse_port"].help == "Flag when set, reuses a TCP port in TIME_WAIT state"
    assert actions["open_browser"].option_strings == ["--no-browser"]
    assert actions["open_browser"].help == "Flag to turn off the default behavior of opening a new browser window."
    assert actions["liveview"].help == "Flag to enable liveview."
    assert actions["keepalive"].help == "Keep log viewer server alive after the run finishes."
    order = [a.dest for a in parser._actions if a.dest != "help"]
    assert order == ["archive", "host", "port", "reuse_port", "open_browser", "liveview", "keepalive"]


def test_configured_defaults_are_read_per_build(logs, cfg):
    cfg.set("logs.server.host", "0.0.0.0")
    cfg.set("logs.server.port", 8123)
    view = command(logs).subcommands[0]
    args = view.parser.parse_args([])
    assert (args.host, args.port) == ("0.0.0.0", 8123)
    help_text = view.parser.format_help()
    assert "Default to: localhost" in help_text and "Default to: 0" in help_text
    cfg.set("logs.server.port", 9000)
    assert command(logs).subcommands[0].parser.parse_args([]).port == 9000


def test_view_usage_and_help(logs, cfg):
    view = command(logs).subcommands[0]
    assert view.parser.format_usage() == "usage: ombix logs view [archive] [options]\n"
    assert "$BROWSER to your browser executable" in view.parser.format_help()


def test_view_init_passes_arguments_to_base(logs, cfg):
    import argparse

    top = argparse.ArgumentParser(prog="tool")
    sub = top.add_subparsers(dest="x")
    view = logs.ViewSubcommand(sub, prog="ignored")
    assert view.parser.prog == "tool view"
    assert top.parse_args(["view", "-4"]).archive == "-4"
    with pytest.raises(TypeError):
        logs.ViewSubcommand(sub, unknown_option=1)


def test_list_takes_no_options(logs, cfg, capsys):
    cmd = command(logs)
    args = cmd.parse_args(["list"])
    assert args._subcommand is cmd.subcommands[1]
    with pytest.raises(SystemExit):
        cmd.parse_args(["list", "--host", "x"])


def test_view_declares_its_arguments_exactly(logs, monkeypatch):
    """The keywords of every add_argument call, and the configuration reads
    behind the two defaults (host first), as the framework receives them."""
    calls, reads = [], []

    class Parser:
        prog = "ombix logs view"

        def add_argument(self, *names, **kwargs):
            calls.append((names, kwargs))

        def set_defaults(self, **kwargs):
            pass

    class Subparsers:
        def add_parser(self, name, **kwargs):
            return Parser()

    class Store:
        @staticmethod
        def get(key, default):
            reads.append((key, default))
            return {"logs.server.host": "box", "logs.server.port": 8123}[key]

    monkeypatch.setattr(logs, "cfg", Store)
    logs.ViewSubcommand(Subparsers())
    assert reads == [("logs.server.host", "localhost"), ("logs.server.port", 0)]
    assert calls == [
        (("archive",), dict(metavar="[archive/runinfo_dir]", nargs="?", type=str,
                            help="Archive zip file or runinfo directory to open and view. ")),
        (("--host",), dict(metavar="[host]", type=str, default="box",
                           help="Host interface to bind to.\nDefault to: localhost")),
        (("--port",), dict(metavar="[port]", type=int, default=8123,
                           help="Interface port to bind to (0: any free port, picked by the system).\n Default to: 0")),
        (("--reuse-port",), dict(dest="reuse_port", action="store_true", default=False,
                                 help="Flag when set, reuses a TCP port in TIME_WAIT state")),
        (("--no-browser",), dict(dest="open_browser", action="store_false", default=True,
                                 help="Flag to turn off the default behavior of opening a new browser window.")),
        (("--liveview",), dict(action="store_true", default=False, help="Flag to enable liveview.")),
        (("--keepalive",), dict(action="store_true", default=False,
                                help="Keep log viewer server alive after the run finishes.")),
    ]
    assert [type(kwargs["default"]) for _, kwargs in calls[3:]] == [bool] * 4
