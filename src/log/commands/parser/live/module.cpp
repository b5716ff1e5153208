// ombix.log.commands.parser.live: translation of the live reporter's events
// and test-suite trees into the viewer's live section records.
#include "live.hpp"

namespace ombix::live {
tk::ModuleGlobals globals;
}

OMBIX_MODULE(live, m) {
    namespace live = ombix::live;
    namespace nb = nanobind;
    live::globals.bind(m);
    nb::object logging = nb::module_::import_("logging");
    m.attr("logging") = logging;
    m.attr("traceback") = nb::module_::import_("traceback");
    m.attr("FileHandler") = ombix::tk::import_sibling(m, "..archive").attr("FileHandler");
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));
    live::define_section_handler(m);
}
