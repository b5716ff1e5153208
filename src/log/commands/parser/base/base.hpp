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

// A Python integer as a 64-bit value; `what` names it in the error raised
// for a value that is not an integer or does not fit.
long long to_int64(nb::handle value, const char* what);

// The execution scan of one section: its `child_execute` mapping, before
// the cache (execution_scan.cpp).
nb::object scan_executions(nb::handle self);

// Refuses (with FileNotFoundError naming `logfile`) a log file that does not
// resolve to a path inside the resolved archive directory `archive_dir`.
void check_log_path(nb::handle logfile, nb::handle archive_dir);

}  // namespace ombix::parser_base
