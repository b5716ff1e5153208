// ombix.log.utils: banners, titles, shortened strings, file lengths and
// reporting regions of growing log files, and an extendable help formatter.
//
// The module loads only on Linux and macOS: on any other platform its load
// fails before any of its names exists.
#include "utils.hpp"

namespace ombix::utils {
tk::ModuleGlobals globals;
}

using namespace ombix::utils;

OMBIX_MODULE(utils, m) {
    globals.bind(m);
    m.doc() = "Generic logging utilities";

    for (const char* name : {"os", "sys", "argparse", "logging"})
        m.attr(name) = nb::module_::import_(name);
    nb::object collections = nb::module_::import_("collections");
    m.attr("namedtuple") = collections.attr("namedtuple");
    m.attr("OrderedDict") = collections.attr("OrderedDict");
    m.attr("SubprocessError") = nb::module_::import_("subprocess").attr("SubprocessError");

    // The line counter is the same program on both platforms.
    nb::object platform = m.attr("sys").attr("platform");
    if (platform.equal(nb::str("darwin")) || platform.equal(nb::str("linux")))
        m.attr("DD_CMD_PAT") = nb::str("wc -l {}");
    else
        ombix::tk::raise(PyExc_NotImplementedError, "Only supported on linux and darwin platforms.");

    nb::list all;
    for (const char* name : {"banner", "ExtendableFormatter", "title", "str_shortener", "get_file_length",
                             "get_max_file_length", "ReportingLogFile"})
        all.append(name);
    m.attr("__all__") = all;

    nb::object module_name = m.attr("__name__");
    nb::object namedtuple = m.attr("namedtuple");
    m.attr("FileLengths") = namedtuple("FileLengths", nb::make_tuple("bytes", "lines"),
                                       nb::arg("module") = module_name);
    m.attr("FileRegion") =
        namedtuple("FileRegion", nb::make_tuple("begin_bytes", "size_bytes", "begin_lines", "size_lines"),
                   nb::arg("module") = module_name);
    m.attr("logger") = m.attr("logging").attr("getLogger")(module_name);

    define_banner(m);
    define_extendable_formatter(m);
    define_title_and_shortener(m);
    define_file_lengths(m);
    define_reporting_log_file(m);
}
