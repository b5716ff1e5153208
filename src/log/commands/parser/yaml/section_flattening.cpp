// The section tree of one task: flattening in pre-order, section and step
// records, and processor records (which stay under their owner's
// `processors` instead of entering the flat list).
#include <string>

#include <ombix/toolkit/error_context.hpp>

#include "yaml_reader.hpp"

namespace ombix::parser_yaml {

// The last argument is unused. The `result`, `logs` and `xref` fields are set only when their
// dicts are non-empty; otherwise those keys are absent from the record.
nb::object parse_section(nb::handle self, nb::handle element, nb::handle parent_dict, nb::handle) {
    nb::dict record;
    nb::object result = get(element, "result");
    if (non_empty_dict(result)) {
        record["result"] = get(result, "value", nb::str(""));
        record["result_reason"] = get(result, "reason");
        record["result_data"] = get(result, "data");
    }
    nb::object logs = get(element, "logs");
    if (non_empty_dict(logs)) {
        // `logs` must contain `file` and fails under ".logs" otherwise; `begin` and `size` default
        // to 0 and -1.
        record["log_file"] = tk::within([] { return std::string(".logs"); }, [&] { return nb::object(logs["file"]); });
        record["log_start"] = get(logs, "begin", nb::int_(0));
        record["log_size"] = get(logs, "size", nb::int_(-1));
    }
    nb::object xref = get(element, "xref");
    if (non_empty_dict(xref)) {
        record["source_file"] = get(xref, "file", nb::str(""));
        record["source_line"] = get(xref, "line", nb::int_(0));
    }
    record["start_time"] = datetime_of(self, element, "starttime");
    record["stop_time"] = datetime_of(self, element, "stoptime");
    record["run_time"] = self.attr("_process_runtime")(element["runtime"]);
    record["description"] = get(element, "description", nb::str(""));

    // `parents` is derived only when the parent has a truthy `sequence_number`. For example, a
    // parent with parents [1] and number 3 gives [1, 3]; a number of 0 counts as absent.
    bool has_parent = !parent_dict.is_none() && tk::truth(parent_dict);
    if (has_parent && tk::truth(get(parent_dict, "sequence_number")))
        record["parents"] = parents_below(parent_dict);
    else
        record["parents"] = nb::list();
    record["id"] = new_id();
    record["details"] = get(element, "details");
    record["extra"] = get(element, "extra");

    nb::object name = element["name"];
    nb::object section_id = get(element, "id", name);
    record["section_id"] = section_id;
    nb::object type = element["type"];
    // A Step's name is prefixed with its id: id "1.2" with name "check" gives "1.2 check".
    record["section_name"] = type.equal(nb::str("Step")) ? nb::object(nb::str("{} {}").format(section_id, name)) : name;
    // `parent_id` is set for any non-empty parent, even one that has no sequence number.
    if (has_parent)
        record["parent_id"] = get(parent_dict, "id");
    record["section_type"] = type.attr("lower")();
    // Numbered last, and before the caller flattens the children, so a section's number is always
    // below its children's numbers.
    record["sequence_number"] = next_sequence_number(self);
    return record;
}

namespace {

// One processor record, filled in place.
void fill_processor(nb::handle self, nb::handle item, nb::handle parent_dict, bool owner_numbered) {
    // Rewrites `item` in place: the keys `starttime`, `stoptime`, `runtime`, `logs` and `type` are
    // popped and stored under the reader's names. Falsy times become None, and a missing runtime
    // becomes "".
    nb::object pop = item.attr("pop");
    for (auto [from, to] : {std::pair{"starttime", "start_time"}, std::pair{"stoptime", "stop_time"}}) {
        nb::object when = pop(from, nb::none());
        item[to] = tk::truth(when) ? nb::object(self.attr("_process_datetime")(when)) : nb::none();
    }
    item["run_time"] = tk::contains(item, "runtime") ? nb::object(self.attr("_process_runtime")(pop("runtime")))
                                                : nb::object(nb::str(""));
    nb::object logs = get(item, "logs");
    if (non_empty_dict(logs)) {
        item["log_file"] = tk::within([] { return std::string(".logs"); }, [&] { return nb::object(logs["file"]); });
        item["log_start"] = get(logs, "begin", nb::int_(0));
        item["log_size"] = get(logs, "size", nb::int_(-1));
        // `logs` is popped only after its fields are copied; a missing `file` raises before the
        // pop.
        pop("logs");
    }
    // Without a numbered owner, the processor gets empty `parents` and no `parent_id`.
    if (owner_numbered) {
        item["parent_id"] = get(parent_dict, "id");
        item["parents"] = parents_below(parent_dict);
    } else {
        item["parents"] = nb::list();
    }
    nb::object result = get(item, "result");
    if (non_empty_dict(result)) {
        item["result_reason"] = get(result, "reason");
        item["result_data"] = get(result, "data");
        item["result"] = get(result, "value", nb::str(""));
    }
    item["id"] = new_id();
    item["section_type"] = tk::contains(item, "type") ? nb::object(pop("type").attr("lower")()) : nb::object(nb::str(""));
    item["sequence_number"] = next_sequence_number(self);
}
}  // namespace

// A falsy element (None or an empty list) gives a new empty dict; otherwise the same list is
// returned with each item rewritten, and a failure is reported as "[i]".
nb::object parse_processor(nb::handle self, nb::handle element, nb::handle parent_dict) {
    if (!tk::truth(element))
        return nb::dict();
    // Computed once and shared by every item of the list.
    bool owner_numbered = !parent_dict.is_none() && tk::truth(parent_dict) &&
                          tk::truth(get(parent_dict, "sequence_number"));
    Py_ssize_t i = 0;
    for (nb::handle item : element) {
        tk::within([i] { return "[" + std::to_string(i) + "]"; }, [&] { fill_processor(self, item, parent_dict, owner_numbered); });
        ++i;
    }
    return nb::borrow(element);
}


// A missing "pre" or "post" entry reaches `_parse_processor` as None and yields an empty dict, so
// `processors` gets no key for it.
void add_processors(nb::handle self, nb::handle node_processors, nb::handle owner, nb::handle processors,
                    const char* when) {
    nb::dict kw;
    kw["parent_dict"] = owner;
    nb::object parsed = tk::within([when] { return std::string(".processors.") + when; },
                                   [&] { return self.attr("_parse_processor")(get(node_processors, when), **kw); });
    if (tk::truth(parsed))
        processors[when] = parsed;
}

// Children are flattened in order through the instance attribute `method`, so their records follow
// in pre-order; a failing child is reported as ".sections[i]".
void extend_with_children(nb::handle self, nb::handle element, nb::handle owner, nb::handle records,
                          const char* method) {
    nb::object children = get(element, "sections");
    if (!tk::truth(children))
        return;
    nb::dict kw;
    kw["parent_dict"] = owner;
    Py_ssize_t i = 0;
    for (nb::handle child : children) {
        tk::within([i] { return ".sections[" + std::to_string(i) + "]"; },
                   [&] { return records.attr("extend")(self.attr(method)(child, **kw)); });
        ++i;
    }
}

// A "Task" element adds no record: its processors and children attach to `parent_dict` itself.
// Because processors are numbered as they are parsed, "pre" processors are numbered before the
// child sections and "post" processors after them.
nb::list flat_sections(nb::handle self, nb::handle element, nb::handle parent_dict) {
    SectionDepth depth;
    nb::list records;
    nb::object current;
    if (nb::object(element["type"]).equal(nb::str("Task"))) {
        current = nb::borrow(parent_dict);
    } else {
        nb::dict kw;
        kw["parent_dict"] = parent_dict;
        current = self.attr("_parse_section")(element, **kw);
        records.append(current);
    }
    nb::dict processors;
    // The dict is attached before it is filled, so the stored record sees the entries added later;
    // it stays empty when there are no processors.
    current["processors"] = processors;

    nb::object node_processors = get(element, "processors", nb::dict());
    add_processors(self, node_processors, current, processors, "pre");

    extend_with_children(self, element, current, records, "_flat_sections");

    add_processors(self, node_processors, current, processors, "post");
    return records;
}

}  // namespace ombix::parser_yaml
