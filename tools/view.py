"""`./ombix.sh view`: `ombix logs view` with the shipped sample run as the
target when the command line names none.

    ./ombix.sh view [ARCHIVE | -INDEX | --liveview [RUNINFO_DIR]] [OPTIONS]

The arguments are those of `ombix logs view`, in any order.  Only when they
name no archive, no run-info directory and no --liveview is
samples/sample-run.zip opened (`ombix logs view` itself would open the
newest archive found).  A mistake in the arguments is told with the usage of
`logs view`.
"""
import os
import sys

from ombix import __main__ as driver

SAMPLE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "samples", "sample-run.zip")


def main(argv):
    try:
        from ombix.log.commands.logs import ViewSubcommand

        # The command's own parser, so the arguments read exactly as the
        # command reads them (options with values, "--", "-1").
        parser = ViewSubcommand(prog="ombix logs view").parser
    except Exception:
        pass  # the command below fails the same way and reports it
    else:
        args = parser.parse_args(argv)  # a mistake ends here, with the usage of `logs view`
        if args.archive is None and not args.liveview:
            argv = [SAMPLE, *argv]
    return driver.main(["logs", "view", *argv])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
