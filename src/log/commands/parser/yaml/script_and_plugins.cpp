// The script record of a task, and plugins: plugin groups, plugin records
// and the flattening of a plugin's own section tree.
#include <string>

#include <ombix/toolkit/error_context.hpp>

#include "yaml_reader.hpp"

namespace ombix::parser_yaml {
namespace {

// Case-insensitive suffix test on the node's `type`, e.g. "ProcessorPlugin" gives true; a node
// without `type` raises KeyError.
bool is_plugin_node(nb::handle node) {
    nb::object type = node["type"];
    return tk::truth(type.attr("lower")().attr("endswith")("plugin"));
}

}  // namespace

// Returns the script record first, then its flattened sections.
nb::list parse_script(nb::handle self, nb::handle element) {
    nb::list records;
    nb::dict record;
    record["start_time"] = datetime_of(self, element, "starttime");
    record["stop_time"] = datetime_of(self, element, "stoptime");
    record["run_time"] = self.attr("_process_runtime")(element["runtime"]);
    record["section_name"] = element["name"];
    // A missing `id` falls back to the script's `name`.
    record["section_id"] = tk::contains(element, "id") ? nb::object(element["id"]) : nb::object(element["name"]);
    record["section_type"] = "testscript";
    record["log_file"] = element["logfile"];
    record["log_start"] = nb::int_(0);
    record["log_size"] = nb::int_(-1);
    record["result"] = "";
    record["description"] = get(element, "description", nb::str(""));
    record["parent_id"] = "suite";
    record["parents"] = nb::list();
    record["source_file"] = element["testscript"];
    record["source_line"] = nb::int_(0);
    // The script is numbered before its sections are flattened, so every section's `parents` list
    // begins with this number.
    record["sequence_number"] = next_sequence_number(self);
    record["id"] = new_id();
    record["params"] = get(element, "params");
    record["extra"] = get(element, "extra");
    // The `plugins` key is set only when the element has plugins; a failure inside them is
    // reported under ".plugins".
    if (tk::contains(element, "plugins"))
        record["plugins"] = tk::within([] { return std::string(".plugins"); },
                                       [&] { return self.attr("_parse_plugins")(element["plugins"]); });
    records.append(record);

    nb::dict kw;
    kw["parent_dict"] = record;
    // When the element's own type is "Task", `_flat_sections` makes no new record for it and hangs
    // its processors on this script record.
    records.attr("extend")(self.attr("_flat_sections")(element, **kw));
    return records;
}

// Only list-valued keys become groups, and other keys are skipped. For example, {"pre": [a, b],
// "name": "x"} gives {"pre": [info(a), info(b)]}; a failing item is reported as ".pre[1]".
nb::dict parse_plugins(nb::handle self, nb::handle element) {
    nb::dict group;
    for (nb::handle key : element) {
        nb::object value = element[key];
        if (!PyList_Check(value.ptr()))
            continue;
        nb::list plugins;
        Py_ssize_t i = 0;
        for (nb::handle item : value) {
            tk::within([&key, i] { return nb::cast<std::string>(nb::str(".{}[{}]").format(key, i)); },
                       [&] { plugins.append(self.attr("_parse_plugin_info")(item)); });
            ++i;
        }
        group[key] = plugins;
    }
    return group;
}

nb::dict parse_plugin_info(nb::handle self, nb::handle element) {
    nb::dict record;
    record["type"] = nb::object(element["type"]).attr("lower")();
    record["name"] = element["name"];
    record["starttime"] = datetime_of(self, element, "starttime");
    record["stoptime"] = datetime_of(self, element, "stoptime");
    record["run_time"] = self.attr("_process_runtime")(element["runtime"]);
    // `summary`, `extra` and `sections` are stored only when truthy, so an empty dict or None
    // leaves the key absent.
    nb::object summary = get(element, "summary");
    if (tk::truth(summary))
        record["summary"] = tk::within([] { return std::string(".summary"); },
                                       [&] { return self.attr("_parse_summary")(summary); });
    nb::object extra = get(element, "extra");
    if (tk::truth(extra))
        record["extra"] = extra;
    if (tk::truth(get(element, "sections")))
        record["sections"] = self.attr("_flat_plugin_sections")(element);
    // The instance counter is given to this plugin and then advanced, so ids follow the order in
    // which plugins are parsed across the whole reader.
    nb::object plugin_id = self.attr("_plugin_id");
    record["plugin_id"] = plugin_id;
    self.attr("_plugin_id") = tk::check(PyNumber_Add(plugin_id.ptr(), nb::int_(1).ptr()));
    return record;
}

// A plugin node adds no record itself: its children are flattened with no parent and get empty
// `parents`. Any other node adds its record, then its "pre" processors, its children and its
// "post" processors.
nb::list flat_plugin_sections(nb::handle self, nb::handle element, nb::handle parent_dict) {
    SectionDepth depth;
    nb::list records;
    nb::object current = nb::none();
    nb::dict processors;
    nb::object node_processors;
    // `node_processors` is set only here, which is why the "post" step is guarded by `current`.
    if (!is_plugin_node(element)) {
        nb::dict kw;
        kw["parent_dict"] = parent_dict;
        kw["plugin_sections"] = true;
        current = self.attr("_parse_section")(element, **kw);
        records.append(current);
        current["processors"] = processors;
        node_processors = get(element, "processors", nb::dict());
        add_processors(self, node_processors, current, processors, "pre");
    }

    extend_with_children(self, element, current, records, "_flat_plugin_sections");

    if (!current.is_none())
        add_processors(self, node_processors, current, processors, "post");
    return records;
}

}  // namespace ombix::parser_yaml
