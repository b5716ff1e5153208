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


def _commands():
    from ombix.log.commands.logs import LogsCommand

    return [LogsCommand]


def main(argv=None):
    _setup_logging()
    parser = argparse.ArgumentParser(prog="ombix")
    subparsers = parser.add_subparsers(dest="command", metavar="command", required=True)
    for command in _commands():
        command(subparsers)
    args = parser.parse_args(argv)
    try:
        args._subcommand.run(args)
    except Exception as exc:
        logging.getLogger("ombix").debug("command failed", exc_info=True)
        print("ombix: error: %s: %s" % (type(exc).__name__, exc), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
