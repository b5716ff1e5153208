// ombix.log.commands.archive: the archive object and the directory file
// handler it is built on; the two results readers come from the parser
// package beside this module.
#include "archive.hpp"

namespace ombix::archive {
tk::ModuleGlobals globals;
}  // namespace ombix::archive

OMBIX_MODULE(archive, m) {
    using namespace ombix::archive;
    globals.bind(m);
    nb::object parser = ombix::tk::import_sibling(m, ".parser");
    m.attr("VOSKeXMLResultParser") = ombix::tk::import_from(parser, "VOSKeXMLResultParser");
    m.attr("YamlResultParser") = ombix::tk::import_from(parser, "YamlResultParser");
    m.attr("TEMP_DIR_PREFIX") = nb::str("ombix.logviewer.");
    nb::list ignore;
    for (const char* pattern : {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"})
        ignore.append(nb::str(pattern));
    m.attr("IGNORE_FILES") = ignore;
    // How task-log text that does not decode is read (toolkit/decode_errors.hpp).
    m.attr("_decode_errors") =
        nb::module_::import_("contextvars").attr("ContextVar")("ombix_decode_errors", "default"_a = "strict");
    define_file_handler(m);
    define_archive(m);
    define_run_info_file_handler(m);
}
