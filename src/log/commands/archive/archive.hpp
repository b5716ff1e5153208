#pragma once
// Definitions shared by the files of the archive module.
#include <nanobind/stl/string.h>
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

// Text form of a path-like object (os.fspath; bytes are decoded).
nb::object fspath_text(nb::handle path);

// FileNotFoundError(ENOENT, strerror, path), as for a missing file.
[[noreturn]] void raise_not_found(nb::handle path);

// Refuse (FileNotFoundError) a path that does not resolve to a place inside
// the resolved root directory `root` (None: no root, nothing is inside).
void check_within(nb::handle root, nb::handle path);
// The same, naming `shown` in the error.
void check_within_as(nb::handle root, nb::handle path, nb::handle shown);

}  // namespace ombix::archive
