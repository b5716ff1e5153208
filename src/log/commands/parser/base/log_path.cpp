// The log path check: a section reads only files that resolve to a path
// inside the archive's extraction directory, so a results file cannot make
// the viewer read elsewhere through "..", absolute paths or symbolic links.
//
// It runs before every page read, so it is kept cheap: the log file is
// resolved by the C library when it exists (the interpreter's lenient
// resolution is used otherwise), and the resolved extraction directory is
// remembered for the directory it was resolved from.
#include <cerrno>
#include <cstring>
#include <string>

#include "base.hpp"
#include "resolved_path.hpp"

namespace ombix::parser_base {
namespace {

// File-system bytes of a path-like object (os.fspath, then the file-system
// encoding for text).
std::string fs_bytes(nb::handle path) {
    nb::object p = tk::check(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(p.ptr()))
        p = tk::check(PyUnicode_EncodeFSDefault(p.ptr()));
    return std::string(PyBytes_AS_STRING(p.ptr()), (size_t)PyBytes_GET_SIZE(p.ptr()));
}

// os.path.realpath, for paths the C library cannot resolve (missing parts):
// the interpreter resolves what exists and keeps the rest as written.
std::string lenient_realpath(nb::handle path) {
    return fs_bytes(nb::module_::import_("os.path").attr("realpath")(path));
}

// The last extraction directory resolved (guarded by the GIL): an archive
// keeps its directory while entered, and every page of every section of it
// checks against that one directory.
struct RootCache {
    std::string dir;
    std::string resolved;
};
RootCache root_cache;

std::string resolved_root(nb::handle archive_dir) {
    std::string dir = fs_bytes(archive_dir);
    if (!root_cache.dir.empty() && root_cache.dir == dir)
        return root_cache.resolved;
    std::string resolved = lenient_realpath(archive_dir);
    // Only an absolute path to a directory that exists resolves the same way
    // next time (a relative one depends on the working directory).
    if (!dir.empty() && dir.front() == '/' && is_directory(resolved))
        root_cache = RootCache{dir, resolved};
    return resolved;
}

[[noreturn]] void refuse(nb::handle logfile) {
    tk::raise_args(PyExc_FileNotFoundError, nb::make_tuple(ENOENT, nb::str(std::strerror(ENOENT)), logfile));
}

}  // namespace

void check_log_path(nb::handle logfile, nb::handle archive_dir) {
    // An archive that is not entered has no directory: nothing lies inside it.
    if (archive_dir.is_none())
        refuse(logfile);
    std::string root = resolved_root(archive_dir);
    std::string raw = fs_bytes(logfile);
    std::optional<std::string> target;
    if (raw.find('\0') == std::string::npos) {  // else the interpreter refuses it
        nb::gil_scoped_release unlocked;
        target = resolve_existing(raw);
    }
    if (!target)
        target = lenient_realpath(logfile);
    if (!strictly_inside(root, *target))
        refuse(logfile);
}

}  // namespace ombix::parser_base
