// LogsCommand: the `logs` command as the framework's command-line tool sees
// it -- a name, a help line and its two subcommands.
#include "logs.hpp"

namespace ombix::logs {

void define_logs_command(nb::module_& m) {
    tk::PyClass cls(m, "LogsCommand", {m.attr("CommandWithSubcommands")},
                    "The `logs` command: its subcommands `view` and `list`.");
    cls.attr("name", nb::str("logs"));
    cls.attr("help", nb::str("command enabling log archive viewing in local browser"));
    nb::list subcommands;
    subcommands.append(m.attr("ViewSubcommand"));
    subcommands.append(m.attr("ListSubcommand"));
    cls.attr("SUBCOMMANDS", subcommands);
    cls.attr("SUBCMDS_ENTRYPOINT", nb::str(""));
}

}  // namespace ombix::logs
