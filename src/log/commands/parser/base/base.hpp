#pragma once
// Definitions shared by the files of the results-model module.
#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

namespace ombix::parser_base {
namespace nb = nanobind;
namespace tk = ombix::tk;

// The module's namespace; `re`, `uuid`, `pathlib`, `functools`, `collections`
// and the classes are read from it at call time, so patches are honoured.
extern tk::ModuleGlobals globals;

void define_base_results_parser(nb::module_& m);
void define_pattern(nb::module_& m);
void define_log_section(nb::module_& m);
void define_log_execute(nb::module_& m);

// Refuses (with FileNotFoundError naming `logfile`) a log file that does not
// resolve to a path inside the resolved archive directory `archive_dir`.
void check_log_path(nb::handle logfile, nb::handle archive_dir);

}  // namespace ombix::parser_base
