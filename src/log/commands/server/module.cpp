// ombix.log.commands.server: the log viewer's web server.
#include "page_links.hpp"
#include "server.hpp"

namespace nb = nanobind;

namespace ombix::server {
tk::ModuleGlobals globals;
}

OMBIX_MODULE(server, m) {
    namespace srv = ombix::server;
    // Binding `globals` to the module first means the attributes set below are what handlers later
    // read through `globals["web"]`, `globals["os"]` and `globals["HERE"]`.
    srv::globals.bind(m);
    m.attr("os") = nb::module_::import_("os");
    nb::object logging = nb::module_::import_("logging");
    m.attr("logging") = logging;
    m.attr("traceback") = nb::module_::import_("traceback");
    m.attr("io") = nb::module_::import_("io");
    m.attr("web") = nb::module_::import_("aiohttp.web");
    // LiveViewSIO becomes the base class that define_server gives LogViewerServer.
    nb::object base = ombix::tk::import_sibling(m, ".liveview").attr("LiveViewSIO");
    m.attr("LiveViewSIO") = base;
    // static_directory() joins "static" onto this directory to find the page files.
    m.attr("HERE") = m.attr("os").attr("path").attr("dirname")(m.attr("__file__"));
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    m.attr("MAX_PAGE_LIMIT") = nb::int_(srv::MAX_PAGE_LIMIT);
    srv::define_answers(m);
    srv::define_server(m, base);
    srv::define_downloads(m);
}
