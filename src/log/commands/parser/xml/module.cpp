// ombix.log.commands.parser.xml: the reader of XML results files
// (ResultsDetails.xml) into the results tree.
#include "xml_reader.hpp"

namespace ombix::parser_xml {
tk::ModuleGlobals globals;
}

OMBIX_MODULE(xml, m) {
    namespace px = ombix::parser_xml;
    // Binds the module's namespace to the shared globals, so that globals["os"] and the others
    // read from this module at call time.
    px::globals.bind(m);
    // The imports are stored on the module before the class is defined, and the reader looks them
    // up here when it runs, so a patched attribute is honoured.
    m.attr("os") = nanobind::module_::import_("os");
    m.attr("re") = nanobind::module_::import_("re");
    m.attr("uuid") = nanobind::module_::import_("uuid");
    m.attr("datetime") = nanobind::module_::import_("datetime");
    m.attr("ElementTree") = nanobind::module_::import_("xml.etree.ElementTree");
    m.attr("partial") = nanobind::module_::import_("functools").attr("partial");
    m.attr("BaseResultsParser") = ombix::tk::import_sibling(m, ".base").attr("BaseResultsParser");
    px::define_xml_result_parser(m);
}
