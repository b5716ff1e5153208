// Summary records: one count per child of a summary element under the
// child's own name, the file's success rate, and the two computed totals.
#include "xml_reader.hpp"

namespace ombix::parser_xml {

namespace {

// A number read from the text of the summary's child `child`; a failure
// names the child.
nb::object number_of(Walk& w, nb::handle child, PyObject* (*convert)(PyObject*)) {
    try {
        return tk::check(convert(text_of_element(child).ptr()));
    } catch (nb::python_error& e) {
        fail_at(e, child, [&] { return "element " + local_name_of(w, child) + " of summary"; });
        throw;
    }
}

}  // namespace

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
            record[tag] = number_of(w, child, PyNumber_Float);
        } else if (!tag.equal(total_name)) {
            nb::object count = number_of(w, child, PyNumber_Long);
            record[tag] = count;
            total = tk::check(PyNumber_Add(total.ptr(), count.ptr()));
        }
    }
    record["total_tasks"] = total;
    PyObject* skip_count = PyDict_GetItemString(record.ptr(), "skip");  // borrowed
    if (!skip_count)
        raise_at(summary, PyExc_KeyError, "element summary of " + local_name_of(w, element) + " has no skip child");
    nb::object skip = tk::check(PyNumber_Long(skip_count));
    record["applicable_tasks"] = tk::check(PyNumber_Subtract(total.ptr(), skip.ptr()));
    return record;
}

}  // namespace ombix::parser_xml
