// ombix.log.commands.parser.base: the results model shared by the results
// readers -- section registration, log sections and their log windows, and
// device-command executions.
#include "base.hpp"

namespace ombix::parser_base {
tk::ModuleGlobals globals;
}

OMBIX_MODULE(base, m) {
    namespace pb = ombix::parser_base;
    pb::globals.bind(m);
    for (const char* name : {"re", "uuid", "pathlib", "functools", "collections"})
        m.attr(name) = nanobind::module_::import_(name);
    pb::define_base_results_parser(m);
    pb::define_pattern(m);
    pb::define_log_section(m);
    pb::define_log_execute(m);
    pb::keep_scan_originals(m);
}
