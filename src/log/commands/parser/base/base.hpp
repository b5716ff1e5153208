#pragma once
// Definitions shared by the files of the results-model module.
#include <string>

#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

namespace ombix::parser_base {
namespace nb = nanobind;
namespace tk = ombix::tk;

// The module's namespace; `re`, `uuid`, `pathlib`, `functools`, `collections`
// and the classes are read from it at call time, so patches are honoured.
extern tk::ModuleGlobals globals;

void define_base_results_parser(nb::module_& m);

// The task-log paths of the sections registered on one archive: the text of
// the archive's `dir` joined with a record's `log_file` (pathlib joining,
// then str), made once per distinct log file.  The records of a job name a
// few task logs, and the join runs the path library's own code.  A join is
// reused only for a text `log_file` and the same directory object, when that
// is a path of the library's own class with its own joining and text form;
// anything else is joined afresh for each section.
class LogPaths {
  public:
    nb::object joined(nb::handle dir, nb::handle log_file);

  private:
    nb::object dir_;
    bool reusable_ = false;
    nb::dict texts_;
};

// str(dir / log_file): a section's `logfile`.
nb::object join_log_path(nb::handle dir, nb::handle log_file);

// Whether calling `cls` as LogSection(archive, record, host) runs only the
// module's own LogSection: the class itself, its constructor, allocation
// and attribute storage unchanged.  Then new_log_section makes the same
// section without the call machinery.
bool log_section_is_own(nb::handle cls);
nb::object new_log_section(nb::handle cls, nb::handle archive, nb::handle record, nb::handle host,
                           LogPaths& paths);
void define_pattern(nb::module_& m);
void define_log_section(nb::module_& m);
void define_log_execute(nb::module_& m);

// An execution's record: LogExecute.to_json of `self`, and the record of any
// execution, by its own to_json when that is not the module's.
nb::dict execution_record(nb::handle self);
nb::object execution_record_of(nb::handle execution);

// The execution scan of one section: its `child_execute` mapping, before
// the cache (execution_scan.cpp).  With `replace`, text that is no UTF-8
// (or no text of the reading codec) is read with each ill-formed sequence
// replaced by U+FFFD instead of failing with the decoding error.
nb::object scan_executions(nb::handle self, bool replace = false);

// Keeps, at load, LogSection's record-line and time methods and Pattern's
// three expressions, so that a scan can tell whether any was replaced.
void keep_scan_originals(nb::module_& m);

// Whether the scan of `self` would use only the module's own methods and
// expressions (then the C++ scan gives exactly their results).
bool scan_parts_are_own(nb::handle self);

// Whether `cls` is the module's own LogExecute with its own constructor and
// type normalisation (then an execution can be made without calling them).
bool log_execute_is_own(nb::handle cls);

// The scan through the section's methods and Pattern's expressions as they
// are now, over the window's line list `lines` (a list of str)
// (execution_scan_interpreted.cpp).
nb::dict scan_executions_interpreted(nb::handle self, nb::handle archive, nb::handle logfile, nb::handle log_start,
                                     nb::handle log_size, nb::handle lines);

// Refuses (with FileNotFoundError naming `logfile`) a log file that does not
// resolve to a path inside the resolved archive directory `archive_dir`;
// returns that resolved directory, against which the file is checked again
// once it is opened.
std::string check_log_path(nb::handle logfile, nb::handle archive_dir);
// The resolved extraction directory `archive_dir` (not None).
std::string log_root(nb::handle archive_dir);

}  // namespace ombix::parser_base
