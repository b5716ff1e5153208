// The viewer's shown host name and the browser launch of `logs view`.
//
// The browser is started from a word list (the configured command line split
// as the shell would split it, never run through a shell), with the address
// as its last word; the command is neither waited for nor watched.
#include "logs.hpp"

namespace ombix::logs {
namespace {

constexpr const char* kXForwardingWarning =
    "Cannot automatically start your browser: X-forwarding is not enabled for your session. \n"
    "Navigate to the above url manually in your preferred browser.";
constexpr const char* kNoBrowserWarning =
    "Could not find browser executable to open the above url automatically. Refer to documentation for proper "
    "settings and customizations.\nFor now, navigate to the url manually in your preferred browser.";

nb::object join_words(nb::handle words) { return nb::str(" ").attr("join")(words); }

// The opener command for this platform when no browser is configured; an
// empty list when there is none.  Sets `blocked` when an X opener was found
// but there is no display to open it on.
nb::list platform_command(bool& blocked) {
    blocked = false;
    nb::object which = globals["shutil"].attr("which");
    nb::object system = globals["platform"].attr("system")().attr("lower")();
    if (system.equal(nb::str("darwin"))) {
        nb::list command;
        command.append(globals["BROWSER_MACOS_DEFAULT"]);
        return command;
    }
    nb::object wsl = globals["WSL_BROWSER_DEFAULT"];
    if (tk::truth(which(wsl[nb::int_(0)])))
        return nb::list(wsl);
    for (nb::handle opener : globals["KNOWN_LINUX_BROWSER_OPENER"]) {
        if (!tk::truth(which(opener)))
            continue;
        nb::list command(globals["shlex"].attr("split")(opener));
        nb::object display = globals["os"].attr("environ").attr("get")(globals["DISPLAY_ENV_VAR"]);
        blocked = !tk::truth(display);
        return command;
    }
    return nb::list();
}

}  // namespace

nb::object guess_hostname(nb::handle host) {
    if (tk::contains(globals["LOCALHOST_NAMES"], host))
        return nb::borrow(host);
    try {
        nb::object socket = globals["socket"];
        nb::object hostname = socket.attr("getfqdn")(host);
        socket.attr("gethostbyname")(hostname);
        return hostname;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return nb::borrow(host);
    }
}

void open_browser(nb::handle url) {
    nb::object configured = globals["cfg"].attr("get")(globals["CFG_LOGS_BROWSER"], nb::none());
    nb::object environ = globals["os"].attr("environ");
    nb::object env_var = globals["BROWSER_ENV_VAR"];
    nb::object browser = tk::contains(environ, env_var) ? nb::object(environ[env_var]) : configured;

    nb::list command;
    if (tk::truth(browser)) {
        command = nb::list(globals["shlex"].attr("split")(browser));
    } else {
        bool blocked = false;
        command = platform_command(blocked);
        if (blocked) {
            log("warning", kXForwardingWarning);
            return;
        }
    }
    if (nb::len(command) == 0) {
        log("warning", kNoBrowserWarning);
        return;
    }
    command.append(url);
    log("debug", "Opening browser: %s", join_words(command));
    try {
        // Dropped at once: the opener runs on its own and its status is never read.
        globals["subprocess"].attr("Popen")(command);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log("error", "Failed to open your browser using command: %s,\nCaught Exception: %s", join_words(command),
            nb::str(e.value()));
    }
}

}  // namespace ombix::logs
