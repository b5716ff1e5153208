#pragma once
// Definitions shared by the files of the utils module.
#include <ombix/toolkit/toolkit.hpp>

namespace ombix::utils {
namespace nb = nanobind;

// The module's namespace: the standard modules it imported, DD_CMD_PAT,
// the tuple types, `logger` and its own functions are read from it at call
// time, so a patched module attribute is honoured.
extern tk::ModuleGlobals globals;

void define_banner(nb::module_& m);
void define_extendable_formatter(nb::module_& m);
void define_title_and_shortener(nb::module_& m);
void define_file_lengths(nb::module_& m);
void define_reporting_log_file(nb::module_& m);

}  // namespace ombix::utils
