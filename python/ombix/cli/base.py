"""Command classes of the framework's command-line tool.

A command with subcommands adds one sub-parser per subcommand to the tool's
parser; each subcommand object owns its parser (`self.parser`) and is called
back through `run` with the parsed arguments.
"""
import argparse


class Subcommand:
    """One subcommand: `name`, `help`, `description` and optional `usage`
    (whose "{prog}" is filled here) describe it; subclasses add their
    arguments to `self.parser` and implement `run(args)`."""

    name = None
    help = None
    description = None
    usage = None

    def __init__(self, subparsers=None, prog=None):
        options = dict(description=self.description, formatter_class=argparse.RawDescriptionHelpFormatter)
        if subparsers is None:
            self.parser = argparse.ArgumentParser(prog=prog or self.name, **options)
        else:
            self.parser = subparsers.add_parser(self.name, help=self.help, **options)
        if self.usage:
            self.parser.usage = self.usage.format(prog=self.parser.prog)
        self.parser.set_defaults(_subcommand=self)

    def run(self, args):
        raise NotImplementedError


class CommandWithSubcommands:
    """A command (`name`, `help`) made of the subcommand classes listed in
    `SUBCOMMANDS`, built in that order."""

    name = None
    help = None
    SUBCOMMANDS = []
    SUBCMDS_ENTRYPOINT = ""

    def __init__(self, subparsers=None, prog=None):
        if subparsers is None:
            self.parser = argparse.ArgumentParser(prog=prog or self.name, description=self.help)
        else:
            self.parser = subparsers.add_parser(self.name, help=self.help, description=self.help)
        children = self.parser.add_subparsers(dest="subcommand", metavar="subcommand", required=True)
        self.subcommands = [cls(children) for cls in self.SUBCOMMANDS]

    def parse_args(self, argv):
        return self.parser.parse_args(argv)

    def run(self, args):
        """Hands the parsed arguments to the chosen subcommand's `run`."""
        return args._subcommand.run(args)
