// The execution scan through the interpreter, for sections that customise
// it: a subclass (or an instance) with its own `_has_line_prefix` or
// `_get_time`, or a program that replaced one of Pattern's expressions.
// Every test goes through those methods and expressions, line by line, so
// their replacements are honoured; with the module's own parts it finds the
// same executions as the C++ scan, which is used whenever nothing is
// replaced.
#include <ombix/toolkit/random_ids.hpp>

#include "base.hpp"

namespace ombix::parser_base {
namespace {

// The module's own parts, stored by keep_scan_originals and compared by identity, so that any
// replacement on a section, on Pattern or on LogExecute is noticed.
tk::Keep OWN_HAS_LINE_PREFIX, OWN_GET_TIME;
tk::Keep OWN_PATTERN_COMMAND, OWN_PATTERN_CONFIG_PING, OWN_PATTERN_PING_IP;
tk::Keep OWN_LOG_EXECUTE, OWN_EXECUTE_INIT, OWN_FORMAT_TYPE;

// hasattr(obj, name).
bool has_attr(nb::handle obj, const char* name) {
    // An invalid handle comes back only as the default, so a valid result means the attribute
    // exists; this is how a missing `title` is told apart from a title set to None.
    return tk::getattr_or(obj, nb::str(name), nb::handle()).is_valid();
}

// Whether `self.<name>` is the module's own function bound to `self`.
bool own_method(nb::handle self, const char* name, const tk::Keep& own) {
    // Both the function and its self must match: an override in a subclass, or a function stored
    // on the instance, gives a different function or no bound method at all, so the result is
    // false.
    nb::object bound = self.attr(name);
    return PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == own.ptr() &&
           PyMethod_GET_SELF(bound.ptr()) == self.ptr();
}

}  // namespace

// Must run before the checks below, which otherwise compare against empty kept objects; __init__
// and _format_type are read from LogExecute's own __dict__, not through inheritance.
void keep_scan_originals(nb::module_& m) {
    nb::object section = m.attr("LogSection");
    OWN_HAS_LINE_PREFIX = section.attr("_has_line_prefix");
    OWN_GET_TIME = section.attr("_get_time");
    nb::object pattern = m.attr("Pattern");
    OWN_PATTERN_COMMAND = pattern.attr("pattern_command");
    OWN_PATTERN_CONFIG_PING = pattern.attr("pattern_config_ping");
    OWN_PATTERN_PING_IP = pattern.attr("pattern_ping_ip");
    nb::object execute = m.attr("LogExecute");
    OWN_LOG_EXECUTE = execute;
    OWN_EXECUTE_INIT = execute.attr("__dict__")["__init__"];
    OWN_FORMAT_TYPE = execute.attr("__dict__")["_format_type"];
    tk::keep_own_uuid4(m.attr("uuid"));
}

// A missing key makes PyDict_GetItemString return null, which never equals a kept object, so a
// deleted method also counts as replaced.
bool log_execute_is_own(nb::handle cls) {
    if (cls.ptr() != OWN_LOG_EXECUTE.ptr())
        return false;
    PyTypeObject* type = (PyTypeObject*)cls.ptr();
    if (type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    PyObject* dict = type->tp_dict;
    return PyDict_GetItemString(dict, "__init__") == OWN_EXECUTE_INIT.ptr() &&
           PyDict_GetItemString(dict, "_format_type") == OWN_FORMAT_TYPE.ptr();
}

// True only when both section methods and all three Pattern expressions are the module's own.
bool scan_parts_are_own(nb::handle self) {
    if (!own_method(self, "_has_line_prefix", OWN_HAS_LINE_PREFIX) || !own_method(self, "_get_time", OWN_GET_TIME))
        return false;
    nb::object pattern = globals["Pattern"];
    return pattern.attr("pattern_command").ptr() == OWN_PATTERN_COMMAND.ptr() &&
           pattern.attr("pattern_config_ping").ptr() == OWN_PATTERN_CONFIG_PING.ptr() &&
           pattern.attr("pattern_ping_ip").ptr() == OWN_PATTERN_PING_IP.ptr();
}

// In each pass, closing is tested first, then the pending ping target, then a new header, so the
// record line that closes one execution may open the next.
nb::dict scan_executions_interpreted(nb::handle self, nb::handle archive, nb::handle logfile, nb::handle log_start,
                                     nb::handle log_size, nb::handle lines) {
    nb::object is_record = self.attr("_has_line_prefix");
    nb::object time_of = self.attr("_get_time");
    nb::object pattern = globals["Pattern"];
    nb::object config_ping = pattern.attr("pattern_config_ping");
    nb::object command = pattern.attr("pattern_command");
    nb::object ping_ip = pattern.attr("pattern_ping_ip");
    nb::object log_execute = globals["LogExecute"];
    nb::object uuid4 = globals["uuid"].attr("uuid4");
    nb::str frame("+++"), tags_end("]: "), ping("ping");

    nb::dict executions;
    nb::object open;  // the open execution, when valid
    // `lines` must be a list: its items are read with PyList_GET_ITEM, which does no type check.
    Py_ssize_t count = nb::len(lines);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object line = nb::borrow(PyList_GET_ITEM(lines.ptr(), i));
        nb::object s = line.attr("strip")();
        nb::int_ index(i);

        if (open.is_valid() && tk::truth(is_record(s))) {
            open.attr("end_line") = index;
            open.attr("stop_time") = time_of(s);
            if (!has_attr(open, "title")) {
                Py_ssize_t first = nb::cast<Py_ssize_t>(open.attr("start_line"));
                Py_ssize_t n = i - first;
                nb::object part = tk::check(PyList_GetSlice(lines.ptr(), first, n <= 10 ? i : first + 10));
                nb::object text = nb::str("").attr("join")(part);
                if (n <= 10)
                    text = text.attr("rstrip")();
                else
                    text = tk::check(PyNumber_Add(text.ptr(), nb::str("(truncate)").ptr()));
                open.attr("logs") = text;
            }
            // Keyed by the random id; the dict's insertion order is the closing order.
            executions[open.attr("execute_id")] = open;
            open = nb::object();
        }

        // While a ping has no title, every non-closing line is tried as its target and no header
        // is looked for; the first match ends the wait.
        if (open.is_valid() && open.attr("execute_type").equal(ping) && !has_attr(open, "title")) {
            nb::object found = ping_ip.attr("match")(s);
            if (tk::truth(found))
                open.attr("title") = found.attr("group")("ip");
            continue;
        }

        // The cheap "+++" test runs first, so the possibly replaced record test runs only on lines
        // that can hold a header.
        if (!tk::contains(s, frame) || !tk::truth(is_record(s)))
            continue;
        // After the first "]: "; without one, from the third character on.
        Py_ssize_t at = PyUnicode_Find(s.ptr(), tags_end.ptr(), 0, PY_SSIZE_T_MAX, 1);
        // -2 is the error result; -1 (no "]: ") gives at + 3 = 2, the third character.
        if (at == -2)
            tk::rethrow();
        nb::object msg = tk::check(PyUnicode_Substring(s.ptr(), at + 3, PY_SSIZE_T_MAX));
        // The config and ping expression is tried before the command expression.
        nb::object match = config_ping.attr("match")(msg);
        if (!tk::truth(match))
            match = command.attr("match")(msg);
        if (!tk::truth(match))
            continue;
        nb::dict kw;
        kw["start_line"] = index;
        kw["start_time"] = time_of(s);
        kw["logfile"] = logfile;
        kw["parent_id"] = self.attr("get")("section_id");
        kw["execute_id"] = nb::str(uuid4());
        kw["section_log_start"] = log_start;
        kw["section_log_size"] = log_size;
        // A group name that clashes with a fixed keyword raises the same TypeError a Python call
        // with a doubled keyword would.
        for (auto [key, value] : nb::cast<nb::dict>(match.attr("groupdict")())) {
            if (kw.contains(key))
                tk::raise(PyExc_TypeError, "LogExecute() got multiple values for keyword argument '" +
                                               nb::cast<std::string>(nb::str(key)) + "'");
            kw[key] = value;
        }
        // An execution still open when the lines run out is never stored in the result.
        open = log_execute(archive, **kw);
    }
    return executions;
}

}  // namespace ombix::parser_base
