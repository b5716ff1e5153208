"""`python -m ombix <command> ...`: a small driver of the framework's
command-line tool, enough to run the commands of this package."""
import argparse
import logging
import sys


def _setup_logging():
    """Show info records on standard output unless logging is configured."""
    root = logging.getLogger()
    if root.handlers:
        return
    handler = None
    try:
        from ombix.log.zarvo import managed_handlers

        handler = managed_handlers["screen"]
        handler.coloured = sys.stdout.isatty()
    except Exception:  # the plain handler below will do
        handler = None
    if handler is None:
        handler = logging.StreamHandler(sys.stdout)
        handler.setFormatter(logging.Formatter("%(message)s"))
    root.addHandler(handler)
    root.setLevel(logging.INFO)


def _error(text):
    """Writes one error line; characters the stream cannot encode (a path
    holding bytes that are not UTF-8) are shown escaped."""
    encoding = getattr(sys.stderr, "encoding", None) or "utf-8"
    print(text.encode(encoding, "backslashreplace").decode(encoding), file=sys.stderr)


def _commands():
    from ombix.log.commands.logs import LogsCommand

    return [LogsCommand]


def main(argv=None):
    _setup_logging()
    commands = _commands()
    try:
        # Building the parser reads the configuration (option defaults).
        parser = argparse.ArgumentParser(prog="ombix")
        subparsers = parser.add_subparsers(dest="command", metavar="command", required=True)
        for command in commands:
            command(subparsers)
        args, unknown = parser.parse_known_args(argv)
        if unknown:
            # Told with the usage of the subcommand that was given them, as
            # its own parser tells every other mistake in its arguments.
            owner = getattr(args, "_subcommand", None)
            (parser if owner is None else owner.parser).error("unrecognized arguments: %s" % " ".join(unknown))
        args._subcommand.run(args)
    except KeyboardInterrupt:
        # Ctrl-C before serving started (for example while an archive is
        # extracted): end quietly, as the shell expects of an interrupted tool.
        print("ombix: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:
        logging.getLogger("ombix").debug("command failed", exc_info=True)
        _error("ombix: error: %s: %s" % (type(exc).__name__, exc))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
