// Summary records: the result counts of a job, a task or a plugin, under the
// viewer's key names, with the totals derived from them.
#include <utility>

#include "yaml_reader.hpp"

namespace ombix::parser_yaml {

nb::dict parse_summary(nb::handle, nb::handle element) {
    static constexpr std::pair<const char*, const char*> COUNTS[] = {
        {"pass", "passed"},   {"passx", "passx"},     {"fail", "failed"},  {"skip", "skipped"},
        {"unknown", "unknown"}, {"block", "blocked"}, {"abort", "aborted"}, {"error", "errored"},
        {"success_rate", "success_rate"}, {"never_run", "never_run"},
    };
    nb::dict record;
    nb::object zero = nb::int_(0);
    for (auto [key, source] : COUNTS)
        record[key] = get(element, source, zero);

    if (!tk::contains(element, "total")) {
        // Everything the file counts, whatever its name, except the rate.
        nb::list values;
        nb::object rate = nb::str("success_rate");
        for (nb::handle pair : element.attr("items")())
            if (!nb::object(pair[0]).equal(rate))
                values.append(pair[1]);
        element["total"] = nb::module_::import_("builtins").attr("sum")(values, zero);
    }
    record["total_tasks"] = element["total"];
    record["applicable_tasks"] = tk::check(PyNumber_Subtract(nb::object(record["total_tasks"]).ptr(),
                                                             nb::object(record["skip"]).ptr()));
    return record;
}

}  // namespace ombix::parser_yaml
