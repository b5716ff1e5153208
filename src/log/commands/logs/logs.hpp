#pragma once
// Definitions shared by the files of the logs command module.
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

// The interpreter's truth value of `obj`.
inline bool truth(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        tk::rethrow();
    return r != 0;
}

// `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        tk::rethrow();
    return r != 0;
}

// `with cm as value: body(value)` with the statement's exact semantics.
template <typename Body>
void with_context(nb::handle cm, Body&& body) {
    nb::object type = nb::borrow(cm.type());
    nb::object exit = type.attr("__exit__");
    nb::object value = type.attr("__enter__")(cm);
    try {
        try {
            body(value);
        } catch (nb::python_error&) {
            throw;
        } catch (...) {
            tk::set_error_from_current_exception();
            throw nb::python_error();
        }
    } catch (nb::python_error& e) {
        nb::object tb = e.traceback();
        nb::object suppress = exit(cm, e.type(), e.value(), tb.is_valid() ? tb : nb::none());
        if (!truth(suppress))
            throw;
        return;
    }
    exit(cm, nb::none(), nb::none(), nb::none());
}

// Call the module logger's `level` method.
template <typename... Args>
void log(const char* level, Args&&... args) {
    globals["logger"].attr(level)(std::forward<Args>(args)...);
}

}  // namespace ombix::logs
