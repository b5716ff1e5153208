// ombix.log.commands.archive: the archive object and the directory file
// handler it is built on; the two results readers come from the parser
// package beside this module.
#include "archive.hpp"

namespace ombix::archive {
tk::ModuleGlobals globals;

namespace {
// `from .parser import <name>`: a missing name is an ImportError.
void bind_reader(nb::module_& m, nb::handle package, const char* name) {
    nb::object cls = tk::getattr_or(package, nb::str(name), nb::handle());
    if (!cls.is_valid())
        tk::raise(PyExc_ImportError, std::string("cannot import name '") + name + "' from '" +
                                         nb::cast<std::string>(package.attr("__name__")) + "'");
    m.attr(name) = cls;
}
}  // namespace
}  // namespace ombix::archive

OMBIX_MODULE(archive, m) {
    using namespace ombix::archive;
    globals.bind(m);
    nb::object parser = ombix::tk::import_sibling(m, ".parser");
    bind_reader(m, parser, "VOSKeXMLResultParser");
    bind_reader(m, parser, "YamlResultParser");
    m.attr("TEMP_DIR_PREFIX") = nb::str("ombix.logviewer.");
    nb::list ignore;
    for (const char* pattern : {"*/__pycache__", "*.pyc", "*.pyo", "*/taskresults", "*/cleanresults"})
        ignore.append(nb::str(pattern));
    m.attr("IGNORE_FILES") = ignore;
    define_file_handler(m);
    define_archive(m);
    define_run_info_file_handler(m);
}
