// YamlResultParser: its constructor reads results.yaml into the results tree
// (job meta, script entries, job summary, job-level plugins) and registers
// the log sections; the job-level steps and the static conversions live here.
#include <optional>
#include <string>

#include <ombix/core/random_ids.hpp>
#include <ombix/toolkit/error_context.hpp>
#include <ombix/toolkit/gc_pause.hpp>
#include <ombix/toolkit/random_ids.hpp>

#include "yaml_reader.hpp"

namespace ombix::parser_yaml {
namespace core = ombix::core;
namespace {
tk::Keep NAME_UUID, NAME_UUID4;
// The random source of the ids of the reader being built on this thread.
thread_local core::Uuid4Source* reading_ids = nullptr;

// While a reader is built: its records' ids come from `ids` as long as
// uuid.uuid4 is the one the module loaded (the same random version-4 ids,
// without a UUID object each).
class ReadingIds {
  public:
    explicit ReadingIds(core::Uuid4Source& ids) : outer_(reading_ids) { reading_ids = &ids; }
    ~ReadingIds() { reading_ids = outer_; }
    ReadingIds(const ReadingIds&) = delete;
    ReadingIds& operator=(const ReadingIds&) = delete;

  private:
    core::Uuid4Source* outer_;
};


tk::Keep RESULT_ID;  // leftmost run of six or more digits

nb::object results_of(nb::handle self) { return self.attr("results"); }

// What the document is, for a failure that wanted a mapping.
std::string kind_of_document(nb::handle document) {
    if (document.is_none())
        return "empty";
    return std::string("a ") + Py_TYPE(document.ptr())->tp_name;
}

// Where below `node` (at `at`) a log window's begin or size is a value
// that int() rejects with `message`: the registration of the records reads
// them as numbers.  Processor records are the document's own mappings and
// hold the window as `log_start` and `log_size` by then.  Empty when none.
std::string find_window_fault(nb::handle node, const std::string& at, nb::handle message) {
    auto rejected = [&](nb::handle value) { return tk::int_rejects_with(value, message); };
    if (PyDict_Check(node.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        while (PyDict_Next(node.ptr(), &pos, &key, &value)) {
            if (!PyUnicode_Check(key))
                continue;
            std::string name = nb::cast<std::string>(nb::handle(key));
            if ((name == "log_start" || name == "log_size") && rejected(value))
                return at + "." + name;
            if (name == "logs" && PyDict_Check(value))
                for (const char* field : {"begin", "size"}) {
                    PyObject* v = PyDict_GetItemString(value, field);  // borrowed
                    if (v && rejected(v))
                        return at + ".logs." + field;
                }
            std::string found = find_window_fault(value, at + "." + name, message);
            if (!found.empty())
                return found;
        }
    } else if (PyList_Check(node.ptr())) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(node.ptr()); ++i) {
            std::string found =
                find_window_fault(PyList_GET_ITEM(node.ptr(), i), at + "[" + std::to_string(i) + "]", message);
            if (!found.empty())
                return found;
        }
    }
    return {};
}

// The line of results.yaml (at `path`) on which the node at `trail`
// ("report.tasks[0].sections[2].logs") starts, or of the deepest node of the
// trail that the file holds; read again, composed into nodes that keep
// their places, only when a failure is told.
std::optional<long> line_of(nb::handle path, const std::string& trail) {
    try {
        nb::object stream = nb::module_::import_("builtins").attr("open")(path, "r");
        nb::object root;
        try {
            nb::dict kw;
            kw["Loader"] = safe_loader();
            root = globals["yaml"].attr("compose")(stream, **kw);
        } catch (...) {
            stream.attr("close")();
            throw;
        }
        stream.attr("close")();
        nb::object mapping_node = globals["yaml"].attr("MappingNode");
        nb::object sequence_node = globals["yaml"].attr("SequenceNode");
        nb::object node = root;
        std::size_t i = 0;
        bool first = true;
        while (i < trail.size() && !node.is_none()) {
            nb::object next = nb::none();
            if (trail[i] == '[') {
                std::size_t end = trail.find(']', i);
                if (end == std::string::npos)
                    break;
                long index = std::stol(trail.substr(i + 1, end - i - 1));
                i = end + 1;
                if (nb::isinstance(node, sequence_node) && index < (long)nb::len(nb::object(node.attr("value"))))
                    next = node.attr("value")[index];
            } else {
                if (trail[i] == '.')
                    ++i;
                else if (!first)
                    break;
                std::size_t end = trail.find_first_of(".[", i);
                std::string key = trail.substr(i, end == std::string::npos ? std::string::npos : end - i);
                i = end == std::string::npos ? trail.size() : end;
                if (nb::isinstance(node, mapping_node))
                    for (nb::handle pair : node.attr("value")) {
                        nb::object k = pair[0];
                        if (nb::isinstance<nb::str>(k.attr("value")) && nb::cast<std::string>(k.attr("value")) == key)
                            next = pair[1];
                    }
            }
            first = false;
            if (next.is_none())
                break;
            node = next;
        }
        if (node.is_none())
            return std::nullopt;
        return nb::cast<long>(node.attr("start_mark").attr("line")) + 1;
    } catch (...) {
        return std::nullopt;  // no line then; the failure itself is what counts
    }
}

// Tells a failure of reading results.yaml as "results.yaml: <where in the
// document>: <the failure's message>", keeping its kind.  The YAML
// library's own errors already show the line and column, under the name of
// the stream they read (a temporary path): they name the results file.
void explain(nb::python_error& e, nb::handle path, nb::handle report) {
    nb::handle exc = e.value();
    std::string whole;
    std::string trail = tk::FaultTrail::take(exc, &whole);
    try {
        if (trail.empty() && report.is_valid() &&
            (e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_OverflowError)))
            whole = trail = find_window_fault(report, "report", nb::str(exc));
        nb::object yaml_error = globals["yaml"].attr("YAMLError");
        if (PyObject_IsInstance(exc.ptr(), yaml_error.ptr()) == 1) {
            bool marked = false;
            nb::object mark_class = globals["yaml"].attr("error").attr("Mark");
            for (const char* mark : {"context_mark", "problem_mark"}) {
                nb::object at = tk::getattr_or(exc, nb::str(mark), nb::none());
                if (!at.is_none() && nb::hasattr(at, "line")) {
                    // The same place, under the file's own name (the C
                    // parser's marks cannot be changed).
                    nb::setattr(exc, mark, mark_class(RESULTS_FILE, at.attr("index"), at.attr("line"),
                                                      at.attr("column"), nb::none(), nb::none()));
                    marked = true;
                }
            }
            if (marked)
                return;
        }
        PyErr_Clear();
        std::string context = RESULTS_FILE;
        if (!trail.empty()) {
            std::optional<long> line = line_of(path, whole);
            if (line)
                context += ", line " + std::to_string(*line);
            context += ": " + trail;
        }
        tk::reword(exc, context);
    } catch (nb::python_error&) {
        // the failure as it came is still worth raising
    }
}

void init(nb::handle self, nb::handle archive) {
    self.attr("archive") = archive;
    self.attr("results") = nb::dict();
    self.attr("_sequence_number") = nb::int_(0);
    self.attr("_plugin_id") = nb::int_(0);

    nb::object joined = tk::check(PyNumber_TrueDivide(archive.attr("dir").ptr(), nb::str(RESULTS_FILE).ptr()));
    nb::object path = tk::str_of(joined);
    // The loaded document and the records made from it hold no reference
    // cycles: every container made here would count towards collections that
    // only walk what is alive.
    tk::GcPause pause;
    core::Uuid4Source ids;
    ReadingIds reading_ids_from(ids);
    tk::FaultTrail::Reading reading;
    nb::object report;
    try {
        nb::object document = load_results_document(path);
        if (!nb::hasattr(document, "get"))
            tk::raise(PyExc_AttributeError, "the document is " + kind_of_document(document) +
                                                ", where a mapping with the key 'report' is expected");
        report = get(document, "report", nb::dict());
        auto in_report = [](const char* key) { return [key] { return std::string("report") + key; }; };

        tk::within(in_report(""), [&] { return self.attr("_parse_job_info")(report); });
        tk::within(in_report(""), [&] { return self.attr("_parse_job")(report); });
        tk::within(in_report(""), [&] { return self.attr("_parse_job_summary")(report); });
        nb::object results = results_of(self);
        if (tk::contains(report, "plugins"))
            results["plugins"] =
                tk::within(in_report(".plugins"), [&] { return self.attr("_parse_plugins")(report["plugins"]); });

        self.attr("meta") = results["meta"];
        self.attr("scripts") = results["scripts"];
        self.attr("summary") = results["summary"];
        self.attr("plugins") =
            tk::contains(results, "plugins") ? nb::object(results["plugins"]) : nb::object(nb::dict());
        self.attr("prepare_sections")();
    } catch (nb::python_error& e) {
        explain(e, path, report);
        throw;
    }
}

void parse_job_summary(nb::handle self, nb::handle element) {
    nb::object summary = element["summary"];
    results_of(self)["summary"] =
        tk::within([] { return std::string(".summary"); }, [&] { return self.attr("_parse_summary")(summary); });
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
    meta["testbed"] = extra.is_none() ? nb::none()
                                      : tk::within([] { return std::string(".extra"); }, [&] { return get(extra, "testbed"); });
    meta["run_time"] = self.attr("_process_runtime")(root["runtime"]);
    meta["start_time"] = datetime_of(self, root, "starttime");
    meta["stop_time"] = datetime_of(self, root, "stoptime");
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
    nb::object each = tk::within([] { return std::string(".tasks"); }, [&] { return tk::check(PyObject_GetIter(tasks.ptr())); });
    Py_ssize_t i = 0;
    for (nb::handle task : each) {
        tk::within([i] { return ".tasks[" + std::to_string(i) + "]"; }, [&] {
            nb::object meta = self.attr("_parse_script_info")(task);
            nb::object sections = self.attr("_parse_script")(task);
            nb::object summary = task["summary"];
            nb::dict entry;
            entry["meta"] = meta;
            entry["sections"] = sections;
            entry["summary"] = tk::within([] { return std::string(".summary"); },
                                          [&] { return self.attr("_parse_summary")(summary); });
            scripts.append(entry);
        });
        ++i;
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

nb::object datetime_of(nb::handle self, nb::handle element, const char* key) {
    nb::object value = element[key];
    return tk::within([key] { return std::string(".") + key; },
                      [&] { return nb::object(self.attr("_process_datetime")(value)); });
}


nb::object new_id() {
    nb::object uuid4 = nb::getattr(tk::module_attr(globals.module(), NAME_UUID), NAME_UUID4);
    if (reading_ids && tk::uuid4_is_own(uuid4))
        return tk::next_uuid4_text(*reading_ids);
    return tk::str_of(uuid4());
}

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
        tk::raise(PyExc_RecursionError, "sections are nested too deeply");
    }
}

SectionDepth::~SectionDepth() { --section_depth; }

void define_yaml_result_parser(nb::module_& m) {
    RESULT_ID = globals["re"].attr("compile")(R"(\d{6,})");
    tk::keep_own_uuid4(globals["uuid"]);
    NAME_UUID = tk::interned("uuid");
    NAME_UUID4 = tk::interned("uuid4");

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
