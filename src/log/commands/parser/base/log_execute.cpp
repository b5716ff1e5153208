// LogExecute: one device-command execution found in a section's log, with
// the record the viewer lists and the lines it shows.
#include "base.hpp"

namespace ombix::parser_base {
namespace {

// The class's own to_json function, set when the class is defined; execution_record_of compares a
// bound method's function with it to skip a Python-level call.
tk::Keep OWN_TO_JSON;

// Each keyword becomes an attribute, so a keyword named "archive" would replace the archive;
// _format_type is looked up on self, so a subclass override runs.
void init(nb::handle self, nb::handle archive, nb::kwargs kwargs) {
    self.attr("archive") = archive;
    for (auto [key, value] : kwargs)
        nb::setattr(self, key, value);
    self.attr("_format_type")();
}

// Renames "executing" to "execute" and "configure" to "config"; any other value, such as "ping",
// stays as it is.
void format_type(nb::handle self) {
    nb::object type = tk::getattr_or(self, nb::str("execute_type"), nb::handle());
    if (!type.is_valid())  // no such attribute
        return;
    if (type.equal(nb::str("executing")))
        self.attr("execute_type") = nb::str("execute");
    else if (type.equal(nb::str("configure")))
        self.attr("execute_type") = nb::str("config");
}

}  // namespace

// Builds the record from up to six attributes in the keys' order; an execution without start_time,
// for example, gives a five-key dict.
nb::dict execution_record(nb::handle self) {
    static const tk::Keep keys[] = {nb::str("execute_id"), nb::str("title"),      nb::str("execute_type"),
                                    nb::str("device"),     nb::str("start_time"), nb::str("logs")};
    nb::dict record;
    for (const tk::Keep& key : keys) {
        nb::object value = tk::getattr_or(self, key, nb::handle());
        if (value.is_valid())  // absent attributes are left out
            record[key.get()] = value;
    }
    return record;
}

// Takes the native path only when to_json is this class's own function bound to this very
// execution; an override makes the check fail, and the bound callable is called instead.
nb::object execution_record_of(nb::handle execution) {
    static const tk::Keep to_json = nb::str("to_json");
    nb::object bound = nb::getattr(execution, to_json);
    if (PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == OWN_TO_JSON.ptr() &&
        PyMethod_GET_SELF(bound.ptr()) == execution.ptr())
        return execution_record(execution);
    return bound();
}

namespace {

// The path check raises before any read when the log file lies outside the archive's directory;
// the section's window and line range go to read_lines.
nb::object read_logs(nb::handle self) {
    nb::object archive = self.attr("archive");
    nb::object logfile = self.attr("logfile");
    check_log_path(logfile, archive.attr("dir"));
    nb::dict kw;
    kw["log_start"] = self.attr("section_log_start");
    kw["log_size"] = self.attr("section_log_size");
    return archive.attr("read_lines")(logfile, self.attr("start_line"), self.attr("end_line"), **kw);
}

}  // namespace

void define_log_execute(nb::module_& m) {
    tk::PyClass cls(m, "LogExecute", {nb::handle((PyObject*)&PyBaseObject_Type)},
                    "One device command run inside a section's log.\n"
                    "\n"
                    "Its device, type, command text, start time and the place of its log lines.");
    cls.def("__init__", &init, "An execution of `archive`'s task log, its fields given as keywords.",
            nb::arg("self"), nb::arg("archive"), nb::arg("kwargs"));
    cls.def("_format_type", &format_type, nb::arg("self"));
    cls.def("to_json", &execution_record, "The execution as a plain record for the viewer's answers.",
            nb::arg("self"));
    // Must follow the def of to_json, so the kept function is the one the class's dict holds.
    OWN_TO_JSON = cls.type().attr("__dict__")["to_json"];
    cls.def("read_logs", &read_logs, "The execution's own log lines.", nb::arg("self"));
}

}  // namespace ombix::parser_base
