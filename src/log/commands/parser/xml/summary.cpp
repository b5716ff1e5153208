// Summary records: one count per child of a summary element under the
// child's own name, the file's success rate, and the two computed totals.
#include "xml_reader.hpp"

namespace ombix::parser_xml {

nb::dict build_summary(Walk& w, nb::handle element) {
    nb::object summary = w.first(element, {Name::summary});
    if (!summary.is_valid())
        raise_missing_child(w, element, Name::summary);
    nb::dict record;
    nb::object total = nb::int_(0);
    nb::str success_rate("success_rate"), total_name("total");
    for (nb::handle child : summary) {
        nb::object tag = w.remove_ns(tag_of(child));
        if (tag.equal(success_rate)) {
            record[tag] = tk::check(PyNumber_Float(text_of_element(child).ptr()));
        } else if (!tag.equal(total_name)) {
            nb::object count = tk::check(PyNumber_Long(text_of_element(child).ptr()));
            record[tag] = count;
            total = tk::check(PyNumber_Add(total.ptr(), count.ptr()));
        }
    }
    record["total_tasks"] = total;
    nb::object skip = tk::check(PyNumber_Long(nb::object(record["skip"]).ptr()));
    record["applicable_tasks"] = tk::check(PyNumber_Subtract(total.ptr(), skip.ptr()));
    return record;
}

}  // namespace ombix::parser_xml
