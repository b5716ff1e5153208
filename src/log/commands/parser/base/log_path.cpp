// The log path check: a section reads only files that resolve to a path
// inside the archive's extraction directory, so a results file cannot make
// the viewer read elsewhere through "..", absolute paths or symbolic links.
//
// It runs before every page read, so it is kept cheap: the log file is
// resolved by the C library when it exists (the interpreter's lenient
// resolution is used otherwise), and the resolved extraction directory is
// remembered for the directory it was resolved from.
#include <ombix/core/paths.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include "base.hpp"

namespace ombix::parser_base {
namespace {
// An archive keeps its directory while entered, and every page of every
// section of it checks against that one directory.
tk::RootCache root_cache;
}  // namespace

std::string log_root(nb::handle archive_dir) { return root_cache.resolve(archive_dir); }

std::string check_log_path(nb::handle logfile, nb::handle archive_dir) {
    // An archive that is not entered has no directory: nothing lies inside it.
    if (archive_dir.is_none())
        tk::raise_missing(logfile);
    std::string root = root_cache.resolve(archive_dir);
    // The extraction directory itself is no log file.
    if (!core::path_inside(root, tk::resolve_path(logfile), core::RootItself::outside))
        tk::raise_missing(logfile);
    return root;
}

}  // namespace ombix::parser_base
