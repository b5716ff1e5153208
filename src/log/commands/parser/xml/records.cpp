// Section records, their init info and their step records; the run-time and
// result-id conversions.
#include <optional>
#include <string>

#include <ombix/core/run_time.hpp>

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
        put(record, keys.log_start, attribute(logfile, keys.begin, nb::int_(0)));
        put(record, keys.log_size, attribute(logfile, keys.size, nb::int_(-1)));
    } else {
        put(record, keys.log_start, nb::int_(0));
        put(record, keys.log_size, nb::int_(-1));
    }
}

// `source_file` and `source_line` from the first xref child; the defaults of
// a record without source location when there is none.
void store_source(Walk& w, nb::handle element, nb::dict& record) {
    nb::object xref = w.first(element, {Name::xref});
    if (xref.is_valid()) {
        put(record, keys.source_file, w.text(xref, {Name::file}));
        put(record, keys.source_line, w.text(xref, {Name::line}, nb::int_(0)));
    } else {
        put(record, keys.source_file, nb::str(""));
        put(record, keys.source_line, nb::int_(0));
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

tk::Keep TIMEDELTA;  // datetime.timedelta as the module loaded it
tk::Keep NAME_DATETIME, NAME_TIMEDELTA;

// "{} {}".format(first, second); two texts of the str type itself format as
// themselves.
nb::object joined_by_blank(nb::handle first, nb::handle second) {
    if (!PyUnicode_CheckExact(first.ptr()) || !PyUnicode_CheckExact(second.ptr()))
        return nb::str("{} {}").format(first, second);
    return tk::check(PyUnicode_FromFormat("%U %U", first.ptr(), second.ptr()));
}

// Whether the module's datetime.timedelta is the one it loaded.
bool own_timedelta() {
    nb::object datetime = tk::module_attr(globals.module(), NAME_DATETIME);
    return tk::getattr_or(datetime, NAME_TIMEDELTA, nb::none()).ptr() == TIMEDELTA.ptr();
}

}  // namespace

void keep_timedelta() {
    TIMEDELTA = globals["datetime"].attr("timedelta");
    NAME_DATETIME = tk::interned("datetime");
    NAME_TIMEDELTA = tk::interned("timedelta");
}

nb::object process_runtime(nb::handle runtime) {
    if (!PyUnicode_Check(runtime.ptr()))
        return nb::borrow(runtime);
    if (PyUnicode_CheckExact(runtime.ptr()) && own_timedelta()) {
        std::optional<std::string_view> text = tk::try_utf8_view(runtime);
        if (std::optional<double> total = text ? core::plain_runtime_total(*text) : std::nullopt)
            return nb::float_(*total);
    }
    nb::object parts = tk::check(PyUnicode_Split(runtime.ptr(), nb::str(":").ptr(), -1));
    if (PyList_GET_SIZE(parts.ptr()) != 3)
        return nb::borrow(runtime);
    nb::object hours = tk::check(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 0)));
    nb::object minutes = tk::check(PyNumber_Long(PyList_GET_ITEM(parts.ptr(), 1)));
    nb::object seconds = seconds_of(PyList_GET_ITEM(parts.ptr(), 2));
    nb::object timedelta = globals["datetime"].attr("timedelta");
    if (timedelta.ptr() == TIMEDELTA.ptr() && (PyFloat_Check(seconds.ptr()) || PyLong_Check(seconds.ptr()))) {
        int o1 = 0, o2 = 0, o3 = 0;
        long long h = PyLong_AsLongLongAndOverflow(hours.ptr(), &o1);
        long long m = PyLong_AsLongLongAndOverflow(minutes.ptr(), &o2);
        std::optional<double> total;
        if (PyFloat_Check(seconds.ptr())) {
            if (!o1 && !o2)
                total = core::fractional_runtime_total(h, m, PyFloat_AS_DOUBLE(seconds.ptr()));
        } else {
            long long s = PyLong_AsLongLongAndOverflow(seconds.ptr(), &o3);
            if (!o1 && !o2 && !o3)
                total = core::whole_runtime_total(h, m, s);
        }
        if (total)
            return nb::float_(*total);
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
    put(record, keys.parent_id, parent);
    put(record, keys.result, w.text(element, {Name::result}));
    put(record, keys.start_time, w.text(element, {Name::starttime}));
    put(record, keys.stop_time, w.text(element, {Name::stoptime}));
    put(record, keys.run_time, runtime_at(w, element, {Name::runtime}));
    put(record, keys.parents, parents);
    put(record, keys.id, w.new_id());
    nb::object info = nb::borrow(element);
    if (with_initinfo) {
        info = w.first(element, {Name::initinfo});
        if (!info.is_valid())
            raise_missing_child(w, element, Name::initinfo);
    }
    put(record, keys.sequence_number, w.next_sequence_number());
    w.init_info_into(record, info, section_type);

    nb::list steps;
    for (nb::handle child : info)
        if (w.tag_is(tag_of(child), Name::step))
            extend(steps, w.step_info(child));
    put(record, keys.steps, nb::len(steps) ? nb::object(steps) : nb::object(nb::str("")));
    return record;
}

nb::dict build_init_info(Walk& w, nb::handle element, nb::handle section_type) {
    nb::dict info;
    build_init_info_into(w, info, element, section_type);
    return info;
}

void build_init_info_into(Walk& w, nb::dict& info, nb::handle element, nb::handle section_type) {
    nb::object name = w.text(element, {Name::name});
    nb::object section_name = tk::truth(name) ? name : w.remove_ns(tag_of(element));
    put(info, keys.section_name, section_name);
    try {
        nb::object id = w.first(element, {Name::id});
        if (!id.is_valid())
            raise_missing_child(w, element, Name::id);
        put(info, keys.section_id, attribute(id, keys.name, section_name));
    } catch (...) {
        tk::caught_exception();  // no usable id child: the name stands for it
        put(info, keys.section_id, section_name);
    }
    put(info, keys.section_type, section_type);
    put(info, keys.description, w.text(element, {Name::description}));
    put(info, keys.log_file, w.text(element, {Name::logfile}));
    store_window(w, element, info);
    store_source(w, element, info);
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
        put(record, keys.step_id, step_id);
        put(record, keys.step_name, joined_by_blank(step_id, name));
        put(record, keys.start_time, start);
        put(record, keys.stop_time, stop);
        put(record, keys.run_time, run_time);
        put(record, keys.result, result);
        put(record, keys.log_file, w.text(element, {Name::logfile}));
        store_window(w, element, record);
        store_source(w, element, record);
        put(record, keys.id, w.new_id());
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
