// Section records, their init info and their step records; the run-time and
// result-id conversions.
#include <cmath>
#include <optional>
#include <string>

#include "xml_reader.hpp"

namespace ombix::parser_xml {
namespace {

thread_local int step_depth = 0;

// Bounds the nesting of step elements read, so that a results file cannot
// exhaust the machine stack.
class StepDepth {
  public:
    StepDepth() {
        if (++step_depth > MAX_STEP_DEPTH) {
            --step_depth;
            tk::raise(PyExc_RecursionError, "step elements are nested more than " +
                                                std::to_string(MAX_STEP_DEPTH) + " deep");
        }
    }
    ~StepDepth() { --step_depth; }
    StepDepth(const StepDepth&) = delete;
    StepDepth& operator=(const StepDepth&) = delete;
};

// The log window of a section or step element: `log_start` and `log_size`
// from the first logfile child's attributes.  Without a logfile child the
// record has no log: the defaults of a whole (empty-named) file.
void store_window(Walk& w, nb::handle element, nb::dict& record) {
    nb::object logfile = w.first(element, {Name::logfile});
    if (logfile.is_valid()) {
        record["log_start"] = attribute(logfile, "begin", nb::int_(0));
        record["log_size"] = attribute(logfile, "size", nb::int_(-1));
    } else {
        record["log_start"] = nb::int_(0);
        record["log_size"] = nb::int_(-1);
    }
}

// `source_file` and `source_line` from the first xref child; the defaults of
// a record without source location when there is none.
void store_source(Walk& w, nb::handle element, nb::dict& record) {
    nb::object xref = w.first(element, {Name::xref});
    if (xref.is_valid()) {
        record["source_file"] = w.text(xref, {Name::file});
        record["source_line"] = w.text(xref, {Name::line}, nb::int_(0));
    } else {
        record["source_file"] = "";
        record["source_line"] = nb::int_(0);
    }
}

// Whether `text` (already stripped) is a decimal number with a fraction:
// optional sign, digits, a point, digits.
bool decimal_fraction(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == digits || i == text.size() || text[i] != '.')
        return false;
    std::size_t fraction = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    return i > fraction && i == text.size();
}

// A seconds field: an integer text as int() reads it, or a decimal number
// with a fraction (a time difference with microseconds prints "0:00:01.5").
nb::object seconds_of(nb::handle field) {
    nb::object stripped = field.attr("strip")();
    if (decimal_fraction(tk::utf8_view(stripped)))
        return tk::check(PyFloat_FromString(stripped.ptr()));
    return tk::check(PyNumber_Long(field.ptr()));
}

// Largest whole-second value a time difference holds (999999999 days).
constexpr long long MAX_DELTA_SECONDS = 999999999LL * 86400;

tk::Keep TIMEDELTA;  // datetime.timedelta as the module loaded it

// timedelta(hours=hours, minutes=minutes, seconds=seconds).total_seconds()
// for whole hours and minutes and fractional seconds, computed as the
// standard library's time difference computes it: the whole units and the
// whole microseconds of the fraction are counted exactly, the sub-microsecond
// rest is rounded to the nearest microsecond, a tie to the even total.  None
// for values this does not cover (then the library is asked).
std::optional<double> fractional_total(nb::handle hours, nb::handle minutes, double seconds) {
    int o1 = 0, o2 = 0;
    long long h = PyLong_AsLongLongAndOverflow(hours.ptr(), &o1);
    long long m = PyLong_AsLongLongAndOverflow(minutes.ptr(), &o2);
    if (o1 || o2 || (h == -1 && PyErr_Occurred()) || (m == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (std::llabs(h) >= (1LL << 20) || std::llabs(m) >= (1LL << 26) || !(std::fabs(seconds) < 8589934592.0))
        return std::nullopt;
    long long us = h * 3600000000LL + m * 60000000LL;
    double whole_seconds = 0;
    double fraction = std::modf(seconds, &whole_seconds);
    us += (long long)whole_seconds * 1000000LL;
    double leftover = 0;
    if (fraction != 0.0) {
        double whole_us = 0;
        leftover = std::modf(fraction * 1e6, &whole_us);
        us += (long long)whole_us;
    }
    if (leftover != 0.0) {
        double rounded = std::round(leftover);
        if (std::fabs(rounded - leftover) == 0.5) {
            long long odd = us & 1;
            rounded = 2.0 * std::round((leftover + (double)odd) * 0.5) - (double)odd;
        }
        us += (long long)rounded;
    }
    // The total is the microseconds divided by a million, rounded once.
    if (std::llabs(us) >= (1LL << 53))
        return std::nullopt;
    return (double)us / 1e6;
}

}  // namespace

void keep_timedelta() { TIMEDELTA = globals["datetime"].attr("timedelta"); }

nb::object process_runtime(nb::handle runtime) {
    if (!PyUnicode_Check(runtime.ptr()))
        return nb::borrow(runtime);
    nb::object parts = tk::check(PyUnicode_Split(runtime.ptr(), nb::str(":").ptr(), -1));
    if (PyList_GET_SIZE(parts.ptr()) != 3)
        return nb::borrow(runtime);
    nb::object hours = tk::check(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 0)));
    nb::object minutes = tk::check(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 1)));
    nb::object seconds = seconds_of(PyList_GET_ITEM(parts.ptr(), 2));
    nb::object timedelta = globals["datetime"].attr("timedelta");
    if (timedelta.ptr() == TIMEDELTA.ptr() && PyFloat_Check(seconds.ptr())) {
        if (std::optional<double> total = fractional_total(hours, minutes, PyFloat_AS_DOUBLE(seconds.ptr())))
            return nb::float_(*total);
    }
    // Whole values in range: the time difference's total is their exact sum.
    if (timedelta.ptr() == TIMEDELTA.ptr() && PyLong_Check(seconds.ptr())) {
        int o1 = 0, o2 = 0, o3 = 0;
        long long h = PyLong_AsLongLongAndOverflow(hours.ptr(), &o1);
        long long m = PyLong_AsLongLongAndOverflow(minutes.ptr(), &o2);
        long long s = PyLong_AsLongLongAndOverflow(seconds.ptr(), &o3);
        const long long limit = 1LL << 40;
        if (!o1 && !o2 && !o3 && std::llabs(h) < limit && std::llabs(m) < limit && std::llabs(s) < limit) {
            long long total = h * 3600 + m * 60 + s;
            if (std::llabs(total) < MAX_DELTA_SECONDS)
                return nb::float_((double)total);
        }
    }
    nb::dict kw;
    kw["hours"] = hours;
    kw["minutes"] = minutes;
    kw["seconds"] = seconds;
    return timedelta(**kw).attr("total_seconds")();
}

nb::object runtime_at(Walk& w, nb::handle element, Path path) {
    nb::object text = w.text(element, path);
    try {
        return w.runtime(text);
    } catch (nb::python_error& e) {
        nb::object at;
        try {
            at = w.first(element, path);
        } catch (nb::python_error&) {
            // the element then stands for its runtime child
        }
        std::size_t n = path.size();
        fail_at(e, at.is_valid() ? nb::handle(at) : element, [&] {
            std::string owner = n > 1 ? local_name(path.begin()[n - 2]) : local_name_of(w, element);
            return std::string("element ") + local_name(path.begin()[n - 1]) + " of " + owner;
        });
        throw;
    }
}

nb::object parse_result_id(nb::handle text) {
    nb::object pattern = globals["re"].attr("compile")(R"(\d{6,})");
    nb::object match = pattern.attr("search")(text);
    if (match.is_none())
        return nb::borrow(text);
    return match.attr("group")(0);
}

nb::dict build_section(Walk& w, nb::handle element, bool with_initinfo, nb::handle parent, nb::handle section_type,
                       nb::handle parents) {
    nb::dict record;
    record["parent_id"] = parent;
    record["result"] = w.text(element, {Name::result});
    record["start_time"] = w.text(element, {Name::starttime});
    record["stop_time"] = w.text(element, {Name::stoptime});
    record["run_time"] = runtime_at(w, element, {Name::runtime});
    record["parents"] = parents;
    record["id"] = w.new_id();
    nb::object info = nb::borrow(element);
    if (with_initinfo) {
        info = w.first(element, {Name::initinfo});
        if (!info.is_valid())
            raise_missing_child(w, element, Name::initinfo);
    }
    record["sequence_number"] = w.next_sequence_number();
    nb::object init = w.init_info(info, section_type);
    if (PyDict_Update(record.ptr(), init.ptr()) < 0)
        tk::rethrow();

    nb::list steps;
    for (nb::handle child : info)
        if (w.tag_is(tag_of(child), Name::step))
            extend(steps, w.step_info(child));
    record["steps"] = nb::len(steps) ? nb::object(steps) : nb::object(nb::str(""));
    return record;
}

nb::dict build_init_info(Walk& w, nb::handle element, nb::handle section_type) {
    nb::dict info;
    nb::object name = w.text(element, {Name::name});
    info["section_name"] = tk::truth(name) ? name : w.remove_ns(tag_of(element));
    nb::object section_name = info["section_name"];
    try {
        nb::object id = w.first(element, {Name::id});
        if (!id.is_valid())
            raise_missing_child(w, element, Name::id);
        info["section_id"] = attribute(id, "name", section_name);
    } catch (...) {
        tk::caught_exception();  // no usable id child: the name stands for it
        info["section_id"] = section_name;
    }
    info["section_type"] = section_type;
    info["description"] = w.text(element, {Name::description});
    info["log_file"] = w.text(element, {Name::logfile});
    store_window(w, element, info);
    store_source(w, element, info);
    return info;
}

nb::list build_step_info(Walk& w, nb::handle element) {
    StepDepth depth;
    nb::list steps;
    nb::dict record;
    // A step whose own fields cannot be read still takes its place, with what
    // was read, and its nested steps are read all the same.
    try {
        nb::object step_id = w.text(element, {Name::id});
        nb::object name = w.text(element, {Name::name});
        nb::object start = w.text(element, {Name::starttime});
        nb::object stop = w.text(element, {Name::stoptime});
        nb::object run_time = runtime_at(w, element, {Name::runtime});
        nb::object result = w.text(element, {Name::result});
        record["step_id"] = step_id;
        record["step_name"] = nb::str("{} {}").format(step_id, name);
        record["start_time"] = start;
        record["stop_time"] = stop;
        record["run_time"] = run_time;
        record["result"] = result;
        record["log_file"] = w.text(element, {Name::logfile});
        store_window(w, element, record);
        store_source(w, element, record);
        record["id"] = w.new_id();
    } catch (...) {
        note_unreadable_step(element, tk::caught_exception());
    }
    steps.append(record);
    for (nb::handle child : element)
        if (w.tag_is(tag_of(child), Name::step))
            extend(steps, w.step_info(child));
    return steps;
}

}  // namespace ombix::parser_xml
