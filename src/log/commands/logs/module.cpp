// ombix.log.commands.logs: the framework's `logs` command -- `logs view`
// serves a results archive (or a live run) to the browser, `logs list`
// shows the newest archives.
#include "logs.hpp"

namespace ombix::logs {
// The shared namespace every file reads through; OMBIX_MODULE binds it to this module before
// anything else runs.
tk::ModuleGlobals globals;
}

namespace {
namespace nb = nanobind;
namespace tk = ombix::tk;

// Builds a Python list of str from C strings, used for the name-list constants below.
nb::list text_list(std::initializer_list<const char*> items) {
    nb::list l;
    for (const char* s : items)
        l.append(nb::str(s));
    return l;
}

}  // namespace

OMBIX_MODULE(logs, m) {
    // Bound first, so globals[...] lookups made at call time see the attributes set below and any
    // later patch of them.
    ombix::logs::globals.bind(m);

    for (const char* name : {"os", "sys", "shlex", "socket", "shutil", "getpass", "pathlib", "logging", "platform",
                             "subprocess"})
        m.attr(name) = nb::module_::import_(name);
    // The datetime class rather than the module: list_run calls datetime.fromtimestamp on it.
    m.attr("datetime") = nb::module_::import_("datetime").attr("datetime");

    nb::object cli_base = nb::module_::import_("ombix.cli.base");
    m.attr("CommandWithSubcommands") = cli_base.attr("CommandWithSubcommands");
    m.attr("Subcommand") = cli_base.attr("Subcommand");
    m.attr("format_table") = nb::module_::import_("ombix.cli.utils").attr("format_table");
    m.attr("cfg") = nb::module_::import_("ombix.configuration");

    m.attr("LogViewerServer") = tk::import_sibling(m, ".server").attr("LogViewerServer");
    m.attr("Archive") = tk::import_sibling(m, ".archive").attr("Archive");

    m.attr("logger") = m.attr("logging").attr("getLogger")(m.attr("__name__"));

    m.attr("CFG_LOGS_SERVER_HOST") = nb::str("logs.server.host");
    m.attr("CFG_LOGS_SERVER_PORT") = nb::str("logs.server.port");
    m.attr("DEFAULT_LOGS_SERVER_HOST") = nb::str("localhost");
    // Port 0 lets the system pick a free port; run_view then shows the real one from getsockname.
    m.attr("DEFAULT_LOGS_SERVER_PORT") = nb::int_(0);
    m.attr("BROWSER_ENV_VAR") = nb::str("BROWSER");
    m.attr("CFG_LOGS_BROWSER") = nb::str("logs.browser");
    m.attr("LOCALHOST_NAMES") = text_list({"localhost", "127.0.0.1"});
    m.attr("DISPLAY_ENV_VAR") = nb::str("DISPLAY");
    m.attr("BROWSER_MACOS_DEFAULT") = nb::str("open");
    // Kept as a word list: platform_command probes its first word with shutil.which and returns
    // the list as the command.
    m.attr("WSL_BROWSER_DEFAULT") = m.attr("shlex").attr("split")("cmd.exe /C start");
    m.attr("KNOWN_LINUX_BROWSER_OPENER") = text_list({"sensible-browser", "xdg-open", "x-www-browser", "gnome-open"});

    // Order matters: define_logs_command reads ViewSubcommand and ListSubcommand from the module,
    // so both classes must exist first.
    ombix::logs::define_view_subcommand(m);
    ombix::logs::define_list_subcommand(m);
    ombix::logs::define_logs_command(m);
}
