// SectionHandler: the live reporter's events and test-suite trees as the
// viewer's live section records, with the map from each task's log file to
// its id that gives every record of a task its `task_id`.
//
// A test-suite tree is walked depth first with an explicit stack, so a tree
// of any depth costs no native stack: a tree deeper than the interpreter's
// recursion limit is refused with RecursionError, as a recursive walk in the
// interpreter would be.
#include <vector>

#include "live.hpp"

namespace ombix::live {
namespace {

const char* const kDateTimeFormat = "%Y-%m-%dT%H:%M:%S";

tk::Keep SectionHandler;

nb::object str(nb::handle value) { return tk::check(PyObject_Str(value.ptr())); }

bool equals(nb::handle value, const char* text) {
    int r = PyObject_RichCompareBool(value.ptr(), nb::str(text).ptr(), Py_EQ);
    if (r < 0)
        tk::rethrow();
    return r == 1;
}

// event[key] and event.get(key) on a reporter event (any mapping).
nb::object item(nb::handle event, const char* key) {
    return tk::check(PyObject_GetItem(event.ptr(), nb::str(key).ptr()));
}
nb::object get(nb::handle event, const char* key) { return event.attr("get")(nb::str(key)); }

// getattr(obj, name) and getattr(obj, name, None) on a reporter object.
nb::object attribute(nb::handle obj, const char* name) { return obj.attr(name); }
nb::object optional(nb::handle obj, const char* name) {
    return tk::getattr_or(obj, nb::str(name), nb::none());
}

nb::dict whole_file_logs(nb::handle logfile) {
    nb::dict logs;
    logs["file"] = logfile;
    logs["begin"] = 0;
    logs["size"] = -1;
    return logs;
}

nb::object process_datetime(nb::handle dt) {
    if (!tk::truth(dt))
        return nb::none();
    return dt.attr("strftime")(kDateTimeFormat);
}

// self._process_datetime(value): an override on the class is honoured.
nb::object datetime_text(nb::handle self, nb::handle value) { return self.attr("_process_datetime")(value); }

// record["task_id"] = self.tasks[logs["file"]] when that lookup succeeds;
// any ordinary failure of the lookup only leaves the key out.
void set_task_id(nb::handle self, nb::dict& record, nb::handle logs) {
    try {
        nb::object file = tk::check(PyObject_GetItem(logs.ptr(), nb::str("file").ptr()));
        nb::object tasks = self.attr("tasks");
        record["task_id"] = tk::check(PyObject_GetItem(tasks.ptr(), file.ptr()));
    } catch (...) {
        tk::caught_exception();  // raises again anything but an ordinary failure
    }
}

// Result, reason and data of a reporter result, when there is one.
void set_result(nb::dict& record, nb::handle result) {
    if (result.is_none())
        return;
    record["result"] = str(attribute(result, "value"));
    record["result_reason"] = attribute(result, "reason");
    record["result_data"] = attribute(result, "data");
}

// The two sources of a section record.  `field` reads what every section
// has, `time` its start and stop times, `extra` what it may lack; `given`
// says whether a value read counts as present.
struct EventFields {  // a reporter event (any mapping)
    nb::handle event;
    nb::object field(const char* key) const { return item(event, key); }
    nb::object time(const char* key) const { return get(event, key); }
    nb::object extra(const char* key) const { return get(event, key); }
    static bool given(nb::handle value) { return tk::truth(value); }
};
struct TreeFields {  // a reporter section object
    nb::handle section;
    nb::object field(const char* name) const { return attribute(section, name); }
    nb::object time(const char* name) const { return attribute(section, name); }
    nb::object extra(const char* name) const { return optional(section, name); }
    static bool given(nb::handle value) { return !value.is_none(); }
};

// The section's type, name, times, result, xref and log file.
template <class Fields>
void put_section_fields(nb::handle self, nb::dict& record, const Fields& f) {
    nb::object type = f.field("type").attr("lower")();
    record["section_type"] = type;
    record["section_name"] = f.field("name");
    if (equals(type, "step"))
        record["section_name"] = nb::str("{} {}").format(f.field("id"), record["section_name"]);
    nb::object starttime = f.time("starttime");
    if (f.given(starttime))
        record["start_time"] = datetime_text(self, starttime);
    record["result"] = "";
    nb::object stoptime = f.time("stoptime");
    if (f.given(stoptime)) {
        record["stop_time"] = datetime_text(self, stoptime);
        record["run_time"] = f.field("runtime");
    } else {
        record["result"] = "running";
    }
    set_result(record, f.extra("result"));
    nb::object xref = f.extra("xref");
    if (f.given(xref))
        record["xref"] = xref;
    nb::object logfile = f.extra("logfile");
    if (f.given(logfile))
        record["logfile"] = logfile;
}

// The section's own logs mapping, and the task id it leads to.
template <class Fields>
void put_logs(nb::handle self, nb::dict& record, const Fields& f) {
    nb::object logs = f.extra("logs");
    if (f.given(logs)) {
        record["logs"] = logs;
        set_task_id(self, record, logs);
    }
}

// --- one reporter event -----------------------------------------------------

nb::dict event_record(nb::handle self, nb::handle event) {
    nb::dict record;
    record["event"] = item(event, "event");
    record["id"] = str(item(event, "seq_num"));
    nb::object parent = get(event, "parent_seq_num");
    if (PyLong_Check(parent.ptr()))
        parent = str(parent);
    record["parent_id"] = parent;
    EventFields fields{event};
    put_section_fields(self, record, fields);
    nb::object kind = item(event, "event");
    if (equals(kind, "start_task") || equals(kind, "stop_task")) {
        nb::object task_logfile = item(event, "logfile");
        nb::object tasks = self.attr("tasks");
        if (PyObject_SetItem(tasks.ptr(), task_logfile.ptr(), record["id"].ptr()) < 0)
            tk::rethrow();
        record["logs"] = whole_file_logs(task_logfile);
    }
    put_logs(self, record, fields);
    return record;
}

nb::object parse_section(nb::handle self, nb::handle section) {
    try {
        return event_record(self, section);
    } catch (...) {
        nb::object failure = tk::caught_exception();
        tk::log_traceback(globals["logger"], failure);
        nb::dict error;
        error["error"] = str(failure);
        error["section"] = str(section);
        return error;
    }
}

// --- test-suite trees -------------------------------------------------------

// The record of one reporter section object below the record `parent`.
nb::dict tree_record(nb::handle self, nb::handle section, nb::handle parent) {
    nb::dict record;
    record["id"] = str(attribute(section, "seq_num"));
    record["parent_id"] = tk::check(PyObject_GetItem(parent.ptr(), nb::str("id").ptr()));
    TreeFields fields{section};
    put_section_fields(self, record, fields);
    put_logs(self, record, fields);
    return record;
}

// A plugin (or task) is given a logs mapping covering its whole log file.
void give_whole_file_logs(nb::handle obj) { obj.attr("logs") = whole_file_logs(attribute(obj, "logfile")); }

// Where the walk stands in one object's children: its processor groups,
// then its plugin groups, then its sections.
struct Frame {
    nb::object section;
    nb::object record;
    enum Stage { kProcessors, kPlugins, kSections, kDone } stage = kProcessors;
    bool entered = false;     // the current stage's attribute has been read
    nb::object mapping;       // processors or plugins
    nb::object groups;        // iterator over the mapping's group names
    nb::object items;         // iterator over the current group, or over sections
};

// The next child of `f` (invalid when it has none left); `plugin` says
// whether it comes from a plugin group.
nb::object next_child(Frame& f, bool& plugin) {
    for (;;) {
        if (f.stage == Frame::kDone)
            return nb::object();
        if (!f.entered) {
            f.entered = true;
            if (f.stage == Frame::kSections) {
                nb::object sections = tk::getattr_or(f.section, nb::str("sections"), nb::tuple());
                f.items = tk::check(PyObject_GetIter(sections.ptr()));
            } else {
                f.mapping = optional(f.section, f.stage == Frame::kProcessors ? "processors" : "plugins");
                if (!f.mapping.is_none())
                    f.groups = tk::check(PyObject_GetIter(f.mapping.ptr()));
            }
        }
        if (f.items.is_valid()) {
            nb::object child = tk::next_or_end(f.items);
            if (child.is_valid()) {
                plugin = f.stage == Frame::kPlugins;
                return child;
            }
            f.items = nb::object();
        }
        if (f.stage != Frame::kSections && f.groups.is_valid()) {
            nb::object name = tk::next_or_end(f.groups);
            if (name.is_valid()) {
                nb::object group = tk::check(PyObject_GetItem(f.mapping.ptr(), name.ptr()));
                f.items = tk::check(PyObject_GetIter(group.ptr()));
                continue;
            }
        }
        f.stage = Frame::Stage(f.stage + 1);
        f.entered = false;
        f.mapping = nb::object();
        f.groups = nb::object();
    }
}

// Append the records of `section` and everything below it to `out`;
// `depth` is the depth of `section` counted from the caller's frame.
void translate_tree(nb::handle self, nb::handle section, nb::handle parent, nb::list& out, int depth) {
    const int limit = Py_GetRecursionLimit();
    std::vector<Frame> stack;
    auto enter = [&](nb::handle obj, nb::handle parent_record) {
        if (depth + (int)stack.size() >= limit)
            tk::raise(PyExc_RecursionError, "maximum recursion depth exceeded while translating a test-suite tree");
        nb::dict record = tree_record(self, obj, parent_record);
        out.append(record);
        stack.push_back(Frame{nb::borrow(obj), record});
    };
    enter(section, parent);
    while (!stack.empty()) {
        bool plugin = false;
        nb::object child = next_child(stack.back(), plugin);
        if (!child.is_valid()) {
            stack.pop_back();
            continue;
        }
        if (plugin)
            give_whole_file_logs(child);
        nb::object record = stack.back().record;
        enter(child, record);
    }
}

nb::list parse_testsuite_section(nb::handle self, nb::handle section, nb::handle parent) {
    nb::list out;
    translate_tree(self, section, parent, out, 0);
    return out;
}

nb::list parse_testsuite(nb::handle self, nb::handle testsuite) {
    nb::list out;
    if (!tk::truth(testsuite))
        return out;
    nb::dict record;
    record["id"] = str(attribute(testsuite, "seq_num"));
    record["section_name"] = attribute(testsuite, "name");
    record["parent_id"] = nb::none();
    record["section_type"] = attribute(testsuite, "type").attr("lower")();
    nb::object starttime = attribute(testsuite, "starttime");
    if (!starttime.is_none())
        record["start_time"] = datetime_text(self, starttime);
    nb::object stoptime = attribute(testsuite, "stoptime");
    if (!stoptime.is_none()) {
        record["stop_time"] = datetime_text(self, stoptime);
        record["run_time"] = attribute(testsuite, "runtime");
    }
    out.append(record);
    nb::object plugins = attribute(testsuite, "plugins");
    for (nb::handle name : plugins) {
        nb::object group = tk::check(PyObject_GetItem(plugins.ptr(), name.ptr()));
        for (nb::handle plugin : group) {
            give_whole_file_logs(plugin);
            translate_tree(self, plugin, record, out, 1);
        }
    }
    for (nb::handle task : attribute(testsuite, "tasks")) {
        nb::object logfile = attribute(task, "logfile");
        nb::object tasks = self.attr("tasks");
        if (PyObject_SetItem(tasks.ptr(), logfile.ptr(), attribute(task, "seq_num").ptr()) < 0)
            tk::rethrow();
        task.attr("logs") = whole_file_logs(logfile);
        translate_tree(self, task, record, out, 1);
    }
    return out;
}

}  // namespace

void define_section_handler(nb::module_& m) {
    tk::PyClass cls(m, "SectionHandler", {(nb::handle)&PyBaseObject_Type},
                    "Translates the live reporter's events and test-suite trees into live section records.");
    SectionHandler = cls.type();
    cls.def(
        "__init__", [](nb::handle self) { self.attr("tasks") = nb::dict(); },
        "Starts with an empty `tasks` map.", nb::arg("self"));
    cls.def("parse_section", &parse_section, "The live section record of one reporter event.", nb::arg("self"),
            nb::arg("section"));
    cls.def("parse_testsuite_section", &parse_testsuite_section,
            "The live section records of a reporter section object and everything below it, depth first.",
            nb::arg("self"), nb::arg("section"), nb::arg("parent"));
    cls.def("parse_testsuite", &parse_testsuite,
            "The records of a whole test suite: the suite's own, its plugins', then its tasks'.", nb::arg("self"),
            nb::arg("testsuite"));
    cls.def_staticmethod("_process_datetime", &process_datetime,
                         "The date-time as text (%Y-%m-%dT%H:%M:%S), or None for a false value.", nb::arg("dt"));
}

}  // namespace ombix::live
