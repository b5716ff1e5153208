#pragma once
// Definitions shared by the files of the archive module.
#include <nanobind/stl/string.h>
#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

#include <string>

namespace ombix::archive {
namespace nb = nanobind;
using namespace nb::literals;

// The module's namespace: IGNORE_FILES, TEMP_DIR_PREFIX and the two reader
// classes are read from it at call time, so a patched attribute is honoured.
extern tk::ModuleGlobals globals;
extern tk::Keep FileHandler;

void define_file_handler(nb::module_& m);
void define_archive(nb::module_& m);
void define_run_info_file_handler(nb::module_& m);

// Refuse (FileNotFoundError naming `shown`) a path that does not resolve to
// a place inside (or at) the root directory `root` (None: no root, nothing is
// inside).  `raw` are the file-system bytes of `path`.  Returns the resolved
// root, for checking the file once it is opened.
std::string check_within(nb::handle root, nb::handle path, const std::string& raw, nb::handle shown);
// The same against a root already resolved.
void check_within_resolved(const std::string& resolved_root, nb::handle path, const std::string& raw,
                           nb::handle shown);

}  // namespace ombix::archive
