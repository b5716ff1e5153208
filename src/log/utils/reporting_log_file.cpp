// ReportingLogFile: a snapshot of a growing file's length, taken after its
// writer has been flushed.  The newer of two snapshots minus the older gives
// the FileRegion written between them.
#include "utils.hpp"

namespace ombix::utils {
namespace {

// Holds the class type once define_reporting_log_file has stored it; __sub__ checks its operand
// against it, so it must be set before any instance exists.
tk::Keep ReportingLogFile;

// Formats `pattern` with `value` through str.format and raises `kind` with that text as its only
// argument.
[[noreturn]] void raise_formatted(PyObject* kind, const char* pattern, nb::handle value) {
    nb::object text = nb::str(pattern).format(value);
    tk::raise_args(kind, nb::make_tuple(text));
}

// The file's path from the writer: a task-log handler's `logfile`, else an
// open file's `name`.
nb::object derive_name(nb::handle file_) {
    // `logfile` is tried before `name`, so a writer that has both is measured by its `logfile`;
    // one with neither is a ValueError.
    for (const char* attr : {"logfile", "name"})
        if (nb::object value = tk::getattr_or(file_, nb::str(attr), nb::handle()))
            return value;
    tk::raise(PyExc_ValueError, "Could not derive file name.");
}

// file_ and name are stored before flush is called, because flush uses file_ and, for a closed
// stream, logs name; a None `filename` is only then replaced by the derived name.
void init(nb::handle self, nb::handle file_, nb::handle filename) {
    if (file_.is_none())
        tk::raise(PyExc_TypeError, "An open file was not provided as input.");
    self.attr("file_") = file_;
    self.attr("name") = filename;
    if (filename.is_none())
        self.attr("name") = derive_name(file_);
    // Flushing first makes the snapshot count bytes and lines the writer still had buffered.
    self.attr("flush")();
    nb::object name = self.attr("name");
    // A path that is not a regular file, or one that cannot be measured, gives FileLengths(0, 0)
    // here rather than an error.
    self.attr("file_length") = globals["get_file_length"](name);
    nb::object path = globals["os"].attr("path");
    self.attr("dirname") = path.attr("dirname")(name);
    self.attr("basename") = path.attr("basename")(name);
}

// Only ValueError, which a closed stream raises on flush, is logged and skipped; every other
// failure propagates to the caller.
void flush(nb::handle self) {
    try {
        self.attr("file_").attr("flush")();
        return;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError))  // a closed stream
            throw;
    }
    globals["logger"].attr("warning")(nb::str("Could not flush file {}.").format(self.attr("name")));
}

// `self` is taken as the newer snapshot and `other` as the older; for older (100 bytes, 4 lines)
// and newer (250, 10) the region is FileRegion(100, 150, 4, 6), and reversing the operands gives
// negative sizes.
nb::object subtract(nb::handle self, nb::handle other) {
    if (!tk::is_instance(other, ReportingLogFile.ptr()))
        raise_formatted(PyExc_TypeError, "Cannot subtract a log file with type {}", other.type());
    // Names are compared as given, so one file reached through two different path spellings is
    // refused.
    if (self.attr("name").not_equal(other.attr("name")))
        tk::raise(PyExc_ValueError, "Comparisons only supported on the same file.");
    nb::object newer = self.attr("file_length");
    nb::object older = other.attr("file_length");
    nb::object older_bytes = older.attr("bytes"), older_lines = older.attr("lines");
    nb::object size_bytes = tk::check(PyNumber_Subtract(newer.attr("bytes").ptr(), older_bytes.ptr()));
    nb::object size_lines = tk::check(PyNumber_Subtract(newer.attr("lines").ptr(), older_lines.ptr()));
    return globals["FileRegion"](older_bytes, size_bytes, older_lines, size_lines);
}

// Keys are inserted in a fixed order, so the mapping always lists name, begin, size, begin_lines,
// size_lines; begin and size come from the byte fields.
nb::object get_summary(nb::handle self, nb::handle region) {
    if (!tk::is_instance(region, globals["FileRegion"].ptr()))
        raise_formatted(PyExc_TypeError, "Expected a file region of type FileRegion, got {}.", region.type());
    nb::object summary = globals["OrderedDict"]();
    summary["name"] = self.attr("basename");
    summary["begin"] = region.attr("begin_bytes");
    summary["size"] = region.attr("size_bytes");
    summary["begin_lines"] = region.attr("begin_lines");
    summary["size_lines"] = region.attr("size_lines");
    return summary;
}

}  // namespace

void define_reporting_log_file(nb::module_& m) {
    // The class derives directly from object.
    tk::PyClass cls(m, "ReportingLogFile", {nb::handle((PyObject*)&PyBaseObject_Type)},
                    "Tracks a growing file for reporting purposes.\n\n"
                    "A snapshot of the file's length in bytes and lines, taken after the writer (an open file or a TaskLogHandler) has been flushed.\n"
                    "Subtract the snapshot taken when a region began from the one taken when it ended to get\n"
                    "the FileRegion written in between; get_summary(region) gives it as an ordered mapping.");
    ReportingLogFile = cls.type();
    cls.def("__init__", &init,
            "Flushes `file_` and measures the file it writes: `filename`, else its `logfile` or `name`.", nb::arg("self"), nb::arg("file_"), nb::arg("filename") = nb::none());
    cls.def("flush", &flush, "Flushes the writer; a closed one is logged and skipped.", nb::arg("self"));
    cls.def("__sub__", &subtract, "The FileRegion written between the older snapshot `other` and this one.", nb::arg("self"), nb::arg("other"));
    cls.def("get_summary", &get_summary,
            "Returns `file_region` as an OrderedDict for a report.\n"
            "\n"
            "Keys: name (this snapshot's base name), begin, size, begin_lines, size_lines.",
            nb::arg("self"),
            nb::arg("file_region"));
}

}  // namespace ombix::utils
