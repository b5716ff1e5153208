"""A short demonstration of the package: colour a few log lines and route a warning into the log."""
import logging
import sys
import warnings

from ombix.log import colour
from ombix.log import warnings as log_warnings


def main():
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(colour.ColouredLogLevelFormatter("%(levelname)-8s %(coloured_message)s"))
    root = logging.getLogger()
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    log = logging.getLogger("demo")
    log.debug("debug lines are cyan")
    log.info("info lines keep the terminal's colour")
    log.warning("warnings are yellow")
    log.error("errors are red")
    log.info("a record can choose its own colours", extra={"colour": "green", "style": "bold"})
    log_warnings.enable_warnings_to_log()
    warnings.warn("the interpreter's warnings reach the log too")
    print(colour.Palette.paint("done", colour.FgColour.BRIGHT_GREEN))


if __name__ == "__main__":
    main()
