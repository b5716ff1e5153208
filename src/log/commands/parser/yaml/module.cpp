// ombix.log.commands.parser.yaml: the reader of YAML results files
// (results.yaml) into the results tree.
#include "yaml_reader.hpp"

namespace ombix::parser_yaml {
tk::ModuleGlobals globals;
}

OMBIX_MODULE(yaml, m) {
    namespace py = ombix::parser_yaml;
    py::globals.bind(m);
    m.attr("os") = nanobind::module_::import_("os");
    m.attr("re") = nanobind::module_::import_("re");
    // The library, not this module: PyImport of a top-level name is absolute.
    m.attr("yaml") = nanobind::module_::import_("yaml");
    m.attr("uuid") = nanobind::module_::import_("uuid");
    m.attr("BaseResultsParser") = ombix::tk::import_sibling(m, ".base").attr("BaseResultsParser");
    py::define_yaml_result_parser(m);
}
