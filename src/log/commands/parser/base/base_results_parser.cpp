// BaseResultsParser: turns the results tree a reader built into the map of
// log sections, one per record that owns a slice of a task log, keyed by
// the record's `id`; answers the section and task lookups of the viewer.
#include "base.hpp"

namespace ombix::parser_base {
namespace {

// The record and meta keys the walk reads, made once.
tk::Keep EXEC_HOST, STEPS, PLUGINS, PROCESSORS, SECTIONS, ID, PRE, POST;

void init(nb::handle self, nb::handle archive) {
    self.attr("archive") = archive;
    self.attr("prepare_sections")();
}

struct Registrar {
    nb::handle self;
    nb::object archive;
    nb::object meta;
    nb::dict sections;
    nb::object log_section = globals["LogSection"];
    // The module's own class is made directly, with the log files' paths
    // joined once for the whole archive; any other is called.
    bool own = log_section_is_own(log_section);
    LogPaths paths;

    void add(nb::handle record) {
        // The host is read afresh for every record; None when the meta has none.
        nb::object host = get(meta, EXEC_HOST);
        nb::object section = own ? new_log_section(log_section, archive, record, host, paths)
                                 : log_section(archive, record, host);
        sections[record[ID.get()]] = section;
    }

    // Every element of an optional list-like value (None or absent: nothing).
    template <typename F>
    static void each(nb::handle iterable, F&& f) {
        if (!iterable.is_valid() || iterable.is_none())
            return;
        for (nb::handle item : iterable)
            f(item);
    }

    static nb::object get(nb::handle mapping, const tk::Keep& key) { return tk::mapping_get(mapping, key.ptr()); }

    void record_and_children(nb::handle r) {
        add(r);
        each(get(r, STEPS), [&](nb::handle step) { add(step); });
        if (tk::contains(r, PLUGINS.get())) {
            nb::object groups = r[PLUGINS.get()];
            each(groups, [&](nb::handle name) {
                each(groups[name], [&](nb::handle plugin) {
                    each(get(plugin, SECTIONS), [&](nb::handle s) { add(s); });
                });
            });
        }
        nb::object processors = get(r, PROCESSORS);
        if (!processors.is_none())
            each(processors.attr("values")(), [&](nb::handle list) { each(list, [&](nb::handle p) { add(p); }); });
    }
};

void prepare_sections(nb::handle self) {
    Registrar reg{self, self.attr("archive"), self.attr("meta"), nb::dict()};
    // Any earlier map goes; the new one is visible while it fills.
    self.attr("sections_dict") = reg.sections;

    nb::list entries;
    Registrar::each(self.attr("scripts"), [&](nb::handle e) { entries.append(e); });
    nb::object plugins = self.attr("plugins");
    for (const tk::Keep* group : {&PRE, &POST})
        Registrar::each(Registrar::get(plugins, *group), [&](nb::handle p) { entries.append(p); });

    for (nb::handle entry : entries)
        Registrar::each(Registrar::get(entry, SECTIONS), [&](nb::handle r) { reg.record_and_children(r); });
}

nb::object get_section(nb::handle self, nb::handle section_uuid) {
    return self.attr("sections_dict")[section_uuid];
}

nb::list get_task_names(nb::handle self) {
    nb::list tasks;
    Py_ssize_t n = 0;
    Registrar::each(self.attr("scripts"), [&](nb::handle entry) {
        nb::dict task;
        task["task_id"] = entry["meta"]["task_id"];
        task["sequence_number"] = nb::int_(n++);
        tasks.append(task);
    });
    return tasks;
}

}  // namespace

void define_base_results_parser(nb::module_& m) {
    auto intern = tk::interned;
    EXEC_HOST = intern("exec_host");
    STEPS = intern("steps");
    PLUGINS = intern("plugins");
    PROCESSORS = intern("processors");
    SECTIONS = intern("sections");
    ID = intern("id");
    PRE = intern("pre");
    POST = intern("post");
    tk::PyClass cls(m, "BaseResultsParser", {nb::handle((PyObject*)&PyBaseObject_Type)},
                    "Base of the results readers: the results tree and its log sections.\n"
                    "\n"
                    "The tree is meta, scripts, summary and plugins; a LogSection is registered for every\n"
                    "record that owns a slice of a task log.");
    cls.def("__init__", &init, "Keeps `archive`; a derived reader builds the results tree.", nb::arg("self"),
            nb::arg("archive"));
    cls.def("prepare_sections", &prepare_sections,
            "Registers a LogSection for every record of the results tree that has a log file.", nb::arg("self"));
    cls.def("get_section", &get_section, "The LogSection registered under `section_uuid`.", nb::arg("self"),
            nb::arg("section_uuid"));
    cls.def("get_task_names", &get_task_names, "The task list: each script's task id and its place in the run.",
            nb::arg("self"));
}

}  // namespace ombix::parser_base
