"""A short demonstration of the logging side of the package.

Logs through the managed handler pair (coloured screen lines and a task-log
file), with a multi-line record, a record that picks its own colour, and an
interpreter warning routed into the log.

    ./ombix.sh demo [TASK_LOG]      (default: demo-task.log in the current directory)
"""
import logging
import sys
import warnings

from ombix.log import warnings as log_warnings
from ombix.log.zarvo import managed_handlers


def main(task_log):
    log = logging.getLogger("__main__")
    log.setLevel(logging.DEBUG)
    log.handlers[:] = managed_handlers.values()
    log.propagate = False
    managed_handlers.tasklog.changeFile(task_log)

    log.info("Starting the demo")
    log.debug("Debug records are cyan on the screen")
    log.info("A record of several lines\nis written one line per message line\nwith a part tag on each")
    log.warning("Warnings are yellow")
    log.error("Errors are red")
    log.info("A record can choose its own colours", extra={"colour": "green", "style": "bold"})

    logging.getLogger("warnings").handlers[:] = managed_handlers.values()
    log_warnings.enable_warnings_to_log()
    warnings.warn("the interpreter's warnings reach the log too")

    managed_handlers.tasklog.flush()
    print("\nThe task log %s now holds:" % task_log)
    with open(task_log, encoding="utf-8") as stream:
        sys.stdout.write(stream.read())


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo-task.log")
