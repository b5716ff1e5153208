// YamlResultParser: its constructor reads results.yaml into the results tree
// (job meta, script entries, job summary, job-level plugins) and registers
// the log sections; the job-level steps and the static conversions live here.
#include "yaml_reader.hpp"

namespace ombix::parser_yaml {
namespace {

tk::Keep RESULT_ID;  // leftmost run of six or more digits

nb::object results_of(nb::handle self) { return self.attr("results"); }

void init(nb::handle self, nb::handle archive) {
    self.attr("archive") = archive;
    self.attr("results") = nb::dict();
    self.attr("_sequence_number") = nb::int_(0);
    self.attr("_plugin_id") = nb::int_(0);

    nb::object joined = tk::check(PyNumber_TrueDivide(archive.attr("dir").ptr(), nb::str("results.yaml").ptr()));
    nb::object path = tk::str_of(joined);
    nb::object document = load_results_document(path);
    nb::object report = get(document, "report", nb::dict());

    self.attr("_parse_job_info")(report);
    self.attr("_parse_job")(report);
    self.attr("_parse_job_summary")(report);
    nb::object results = results_of(self);
    if (tk::contains(report, "plugins"))
        results["plugins"] = self.attr("_parse_plugins")(report["plugins"]);

    self.attr("meta") = results["meta"];
    self.attr("scripts") = results["scripts"];
    self.attr("summary") = results["summary"];
    self.attr("plugins") = tk::contains(results, "plugins") ? nb::object(results["plugins"]) : nb::object(nb::dict());
    self.attr("prepare_sections")();
}

void parse_job_summary(nb::handle self, nb::handle element) {
    results_of(self)["summary"] = self.attr("_parse_summary")(element["summary"]);
}

void parse_job_info(nb::handle self, nb::handle root) {
    nb::dict meta;
    meta["suite_name"] = root["name"];
    meta["request_id"] = root["id"];
    meta["result_id"] = self.attr("_parse_result_id")(meta["request_id"]);
    meta["result_format"] = "yaml";
    meta["submitter"] = root["submitter"];
    // A null `extra` is as good as none: it names no testbed.
    nb::object extra = get(root, "extra", nb::dict());
    meta["testbed"] = extra.is_none() ? nb::none() : get(extra, "testbed");
    meta["run_time"] = self.attr("_process_runtime")(root["runtime"]);
    meta["start_time"] = self.attr("_process_datetime")(root["starttime"]);
    meta["stop_time"] = self.attr("_process_datetime")(root["stoptime"]);
    meta["zub_tree"] = root["ombixpath"];
    meta["exec_host"] = root["host"];
    meta["archive_location"] = tk::str_of(self.attr("archive").attr("file"));
    meta["extra"] = get(root, "extra");
    results_of(self)["meta"] = meta;
}

void parse_job(nb::handle self, nb::handle root) {
    nb::object tasks = get(root, "tasks", nb::list());
    nb::list scripts;
    results_of(self)["scripts"] = scripts;
    for (nb::handle task : tasks) {
        nb::object meta = self.attr("_parse_script_info")(task);
        nb::object sections = self.attr("_parse_script")(task);
        nb::object summary = self.attr("_parse_summary")(task["summary"]);
        nb::dict entry;
        entry["meta"] = meta;
        entry["sections"] = sections;
        entry["summary"] = summary;
        scripts.append(entry);
    }
}

nb::dict parse_script_info(nb::handle, nb::handle task) {
    nb::dict meta;
    meta["task_id"] = task["id"];
    nb::object name = task["name"];
    meta["name"] = tk::truth(name.attr("endswith")(".py")) ? name : nb::object(name + nb::str(".py"));
    meta["path"] = globals["os"].attr("path").attr("dirname")(task["testscript"]);
    return meta;
}

nb::object parse_result_id(nb::handle str_) {
    nb::object match = RESULT_ID.attr("search")(str_);
    if (match.is_none())
        return nb::borrow(str_);
    return match.attr("group")();
}

nb::object process_datetime(nb::handle dt) { return dt.attr("strftime")("%Y-%m-%dT%H:%M:%S"); }

}  // namespace

nb::object new_id() { return tk::str_of(globals["uuid"].attr("uuid4")()); }

nb::object next_sequence_number(nb::handle self) {
    nb::object next = tk::check(PyNumber_Add(self.attr("_sequence_number").ptr(), nb::int_(1).ptr()));
    self.attr("_sequence_number") = next;
    return next;
}

nb::object parents_below(nb::handle parent) {
    nb::object parents = tk::check(PySequence_List(nb::object(parent["parents"]).ptr()));
    nb::borrow<nb::list>(parents).append(parent["sequence_number"]);
    return parents;
}

namespace {
thread_local int section_depth = 0;
}

SectionDepth::SectionDepth() {
    if (++section_depth > MAX_SECTION_DEPTH) {
        --section_depth;
        tk::raise(PyExc_RecursionError, "sections of results.yaml are nested too deeply");
    }
}

SectionDepth::~SectionDepth() { --section_depth; }

void define_yaml_result_parser(nb::module_& m) {
    RESULT_ID = globals["re"].attr("compile")(R"(\d{6,})");

    tk::PyClass cls(m, "YamlResultParser", {globals["BaseResultsParser"]},
                    "Results reader of the YAML results file, results.yaml.");
    cls.def("__init__", &init,
            "Loads the results file of the entered `archive` and registers its log sections.",
            nb::arg("self"), nb::arg("archive"));
    cls.def("_parse_job_summary", &parse_job_summary, nb::arg("self"), nb::arg("element"));
    cls.def("_parse_job_info", &parse_job_info, nb::arg("self"), nb::arg("root_element"));
    cls.def("_parse_job", &parse_job, nb::arg("self"), nb::arg("root_element"));
    cls.def("_parse_plugins", &parse_plugins, nb::arg("self"), nb::arg("element"));
    cls.def("_parse_plugin_info", &parse_plugin_info, nb::arg("self"), nb::arg("element"));
    cls.def("_parse_script_info", &parse_script_info, nb::arg("self"), nb::arg("script_element"));
    cls.def("_parse_script", &parse_script, nb::arg("self"), nb::arg("element"));
    cls.def("_flat_plugin_sections", &flat_plugin_sections, nb::arg("self"), nb::arg("element"),
            nb::arg("parent_dict") = nb::none());
    cls.def("_flat_sections", &flat_sections, nb::arg("self"), nb::arg("element"),
            nb::arg("parent_dict") = nb::none());
    cls.def("_parse_section", &parse_section, nb::arg("self"), nb::arg("element"),
            nb::arg("parent_dict") = nb::none(), nb::arg("plugin_sections") = false);
    cls.def("_parse_processor", &parse_processor, nb::arg("self"), nb::arg("element"),
            nb::arg("parent_dict") = nb::none());
    cls.def("_parse_summary", &parse_summary, nb::arg("self"), nb::arg("element"));
    cls.def_staticmethod("_parse_result_id", &parse_result_id, nb::arg("str_"));
    cls.def_staticmethod(
        "_process_runtime", [](nb::handle runtime) { return nb::borrow(runtime); }, nb::arg("runtime"));
    cls.def_staticmethod("_process_datetime", &process_datetime, nb::arg("dt"));
}

}  // namespace ombix::parser_yaml
