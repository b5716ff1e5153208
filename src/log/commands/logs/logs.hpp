#pragma once
// Definitions shared by the files of the logs command module.
#include <ombix/toolkit/context.hpp>
#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

namespace ombix::logs {
namespace nb = nanobind;

// The module's namespace.  Everything the command uses at call time (the
// standard modules, the framework services, Archive, LogViewerServer, the
// constants and the command classes) is read from it then, so a patched
// module attribute is honoured.
extern tk::ModuleGlobals globals;

void define_view_subcommand(nb::module_& m);
void define_list_subcommand(nb::module_& m);
void define_logs_command(nb::module_& m);

// ListSubcommand.find_all_archives (archive_discovery.cpp).
nb::object find_all_archives(nb::handle liveview);

// ViewSubcommand._guess_hostname and _open_browser (browser.cpp).
nb::object guess_hostname(nb::handle host);
void open_browser(nb::handle url);

// Call the module logger's `level` method.
template <typename... Args>
void log(const char* level, Args&&... args) {
    globals["logger"].attr(level)(std::forward<Args>(args)...);
}

}  // namespace ombix::logs
