// The log path check: a section reads only files that resolve to a path
// inside the archive's extraction directory, so a results file cannot make
// the viewer read elsewhere through "..", absolute paths or symbolic links.
#include <cerrno>
#include <cstring>

#include "base.hpp"

namespace ombix::parser_base {

void check_log_path(nb::handle logfile, nb::handle archive_dir) {
    nb::object path = globals["pathlib"].attr("Path");
    nb::object root = path(archive_dir).attr("resolve")();
    nb::object target = path(logfile).attr("resolve")();
    int inside = PySequence_Contains(target.attr("parents").ptr(), root.ptr());
    if (inside < 0)
        tk::rethrow();
    if (!inside)
        tk::raise_args(PyExc_FileNotFoundError,
                       nb::make_tuple(ENOENT, nb::str(std::strerror(ENOENT)), logfile));
}

}  // namespace ombix::parser_base
