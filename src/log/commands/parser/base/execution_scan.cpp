// The execution scan of a log section.  With the module's own record-line
// and time methods and expressions, and text in UTF-8, the plain C++ core
// streams the window and finds the executions (execution_scan_core.cpp) and
// the LogExecute objects are made here for what it found, without a call
// into the interpreter each.  A section whose record-line or time method,
// or one of Pattern's expressions, was replaced, or a log in another
// encoding, is scanned through the interpreter instead
// (execution_scan_interpreted.cpp); a replaced LogExecute class or
// uuid.uuid4 is called as it is.
//
// Both scans read the window's lines as the archive's read_lines does, so
// the line indexes of an execution agree with LogExecute.read_logs.
// Positions count bytes, as everywhere in this module: the window starts at
// byte log_start and log_size is a byte budget for the line list.
#include <string>
#include <utility>
#include <vector>

#include <ombix/core/log_file.hpp>
#include <ombix/core/random_ids.hpp>
#include <ombix/toolkit/random_ids.hpp>
#include <ombix/toolkit/gc_pause.hpp>
#include <ombix/toolkit/integers.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include "base.hpp"
#include "execution_scan_core.hpp"

namespace ombix::parser_base {
namespace {

nb::object text_or_none(const std::optional<std::string>& bytes) {
    return bytes ? nb::object(tk::decode_utf8(*bytes)) : nb::none();
}

// The codec task logs are read with: the interpreter's default text
// encoding, asked at every scan as the archive asks it at every read.
std::string text_codec() {
    nb::object preferred = nb::module_::import_("locale").attr("getpreferredencoding")(false);
    nb::object name = nb::module_::import_("codecs").attr("lookup")(preferred).attr("name");
    return tk::utf8(name);
}

// The section's host as the scan looks for it: none when the host is not
// text or is empty (then no line is a record line of this section).
std::optional<std::string_view> host_text(nb::handle host) {
    if (!PyUnicode_Check(host.ptr()) || PyUnicode_GET_LENGTH(host.ptr()) == 0)
        return std::nullopt;
    if (auto text = tk::try_utf8_view(host))
        return text;
    // A host with lone surrogates occurs in no decoded text; nor does the
    // byte 0xFF in well-formed UTF-8.
    return std::string_view("\xff");
}

// Attribute names of an execution, made once.
struct Names {
    tk::Keep archive, start_line, start_time, logfile, parent_id, execute_id, section_log_start, section_log_size,
        device, execute_type, title, end_line, stop_time, logs;
};
Names& names() {
    static Names n{nb::str("archive"), nb::str("start_line"), nb::str("start_time"), nb::str("logfile"),
                   nb::str("parent_id"), nb::str("execute_id"), nb::str("section_log_start"),
                   nb::str("section_log_size"), nb::str("device"), nb::str("execute_type"), nb::str("title"),
                   nb::str("end_line"), nb::str("stop_time"), nb::str("logs")};
    return n;
}

// Attributes of the module's own LogExecute (its __setattr__ is the generic one).
void set_own(nb::handle obj, const tk::Keep& name, nb::handle value) {
    if (PyObject_GenericSetAttr(obj.ptr(), name.ptr(), value.ptr()) < 0)
        tk::rethrow();
}

// Texts that recur in most executions of a log (device names, command
// types) made once per scan: a few distinct values, looked up by their bytes.
class RecurringTexts {
  public:
    nb::object get(std::string_view bytes) {
        for (auto& [key, text] : seen_)
            if (key == bytes)
                return text;
        nb::object text = tk::decode_utf8(bytes);
        if (seen_.size() < 16)
            seen_.emplace_back(std::string(bytes), text);
        return text;
    }

  private:
    std::vector<std::pair<std::string, nb::object>> seen_;
};

// What every execution of one scan shares.
struct Common {
    nb::object archive, logfile, parent_id, log_start, log_size;
};

// An execution made as LogExecute(archive, **keywords) would make it, with
// the same attributes in the same order, but without running the
// interpreter: for the module's own LogExecute only.
nb::object make_execution(PyTypeObject* type, const Common& c, const scan::Execution& e, nb::handle id,
                          nb::handle no_args, RecurringTexts& recurring) {
    const Names& n = names();
    nb::object obj = tk::check(type->tp_new(type, no_args.ptr(), nullptr));
    set_own(obj, n.archive, c.archive);
    set_own(obj, n.start_line, nb::int_(e.start_line));
    set_own(obj, n.start_time, text_or_none(e.start_time));
    set_own(obj, n.logfile, c.logfile);
    set_own(obj, n.parent_id, c.parent_id);
    set_own(obj, n.execute_id, id);
    set_own(obj, n.section_log_start, c.log_start);
    set_own(obj, n.section_log_size, c.log_size);
    set_own(obj, n.device, recurring.get(e.device));
    // As _format_type leaves it.
    std::string_view type_text = e.execute_type == "executing"   ? std::string_view("execute")
                                 : e.execute_type == "configure" ? std::string_view("config")
                                                                 : std::string_view(e.execute_type);
    set_own(obj, n.execute_type, recurring.get(type_text));
    if (e.title)
        set_own(obj, n.title, tk::decode_utf8(*e.title));
    return obj;
}

// The same through the interpreter: LogExecute and uuid.uuid4 as they are now.
nb::object make_execution_interpreted(nb::handle log_execute, const Common& c, const scan::Execution& e,
                                      nb::handle id) {
    nb::dict kw;
    kw["start_line"] = nb::int_(e.start_line);
    kw["start_time"] = text_or_none(e.start_time);
    kw["logfile"] = c.logfile;
    kw["parent_id"] = c.parent_id;
    kw["execute_id"] = id;
    kw["section_log_start"] = c.log_start;
    kw["section_log_size"] = c.log_size;
    kw["device"] = tk::decode_utf8(e.device);
    kw["execute_type"] = tk::decode_utf8(e.execute_type);
    if (e.title && !e.title_from_target)
        kw["title"] = tk::decode_utf8(*e.title);
    nb::object execution = log_execute(c.archive, **kw);
    if (e.title_from_target)
        execution.attr("title") = tk::decode_utf8(*e.title);
    return execution;
}

}  // namespace

nb::object scan_executions(nb::handle self, bool replace) {
    // Without a host no line is a record line: nothing opens an execution,
    // and nothing would close one.
    std::optional<std::string_view> host = host_text(self.attr("host"));
    if (!host)
        return nb::dict();
    nb::object archive = self.attr("archive");
    nb::object logfile = self.attr("logfile");
    std::string root = check_log_path(logfile, archive.attr("dir"));
    nb::object log_start_obj = self.attr("log_start");
    nb::object log_size_obj = self.attr("log_size");
    std::int64_t log_start = tk::non_negative_int64(log_start_obj, "log_start");
    std::int64_t log_size = tk::clamped_int64(log_size_obj, "log_size");

    std::string codec = text_codec();
    nb::object path = tk::fs_text(logfile);
    std::string raw = tk::fs_bytes(path);

    // The interpreter's way, over the window's lines as text: `errors` is how
    // they are decoded.
    auto interpreted = [&](const char* errors) {
        core::Lines lines;
        try {
            nb::gil_scoped_release unlocked;
            core::File file(raw, root);
            lines = core::read_lines(file, (std::uint64_t)log_start, log_size, codec == "utf-8");
        } catch (const core::SysError& e) {
            tk::raise_errno(e.err, path);
        }
        nb::list texts;
        for (auto [start, len] : lines.spans)
            texts.append(tk::check(PyUnicode_Decode(lines.buffer.data() + start, (Py_ssize_t)len, codec.c_str(),
                                                    errors)));
        return scan_executions_interpreted(self, archive, logfile, log_start_obj, log_size_obj, texts);
    };
    if (codec != "utf-8" || !scan_parts_are_own(self))
        return interpreted(replace ? "replace" : "strict");

    // Ping targets with other digits than ASCII ones are left to the expression.
    nb::object ping_ip = globals["Pattern"].attr("pattern_ping_ip").attr("match");
    std::optional<nb::python_error> oracle_error;
    scan::TargetOracle oracle = [&](std::string_view s) -> std::optional<std::string> {
        nb::gil_scoped_acquire locked;
        if (oracle_error)
            return std::nullopt;
        try {
            nb::object found = ping_ip(tk::decode_utf8(s));
            if (found.is_none())
                return std::nullopt;
            return tk::utf8(found.attr("group")("ip"));
        } catch (nb::python_error& e) {
            oracle_error.emplace(std::move(e));
            return std::nullopt;
        }
    };
    scan::ScanResult result;
    try {
        nb::gil_scoped_release unlocked;
        core::File file(raw, root);
        result = scan::scan_window(file, (std::uint64_t)log_start, log_size, *host, oracle);
    } catch (const core::SysError& e) {
        tk::raise_errno(e.err, path);
    }
    if (oracle_error)
        throw std::move(*oracle_error);
    if (result.undecodable_line) {
        // A log with bytes that are no UTF-8 is read as the interpreter
        // decodes it, each ill-formed sequence one U+FFFD.
        if (replace)
            return interpreted("replace");
        tk::decode_utf8(*result.undecodable_line);  // raises the interpreter's decoding error
        tk::raise(PyExc_UnicodeError, "the section's log is not UTF-8");
    }

    Common common{archive, logfile, self.attr("get")("section_id"), log_start_obj, log_size_obj};
    nb::object log_execute = globals["LogExecute"];
    bool own = log_execute_is_own(log_execute);
    nb::object uuid4 = globals["uuid"].attr("uuid4");
    bool own_ids = tk::uuid4_is_own(uuid4);
    nb::object no_args = nb::steal(tk::check(PyTuple_New(0)));
    core::Uuid4Source ids;
    RecurringTexts recurring;
    const Names& n = names();
    nb::dict executions;
    tk::GcPause paused;
    for (const scan::Execution& e : result.executions) {
        nb::object execute_id;
        if (own_ids) {
            execute_id = tk::next_uuid4_text(ids);
        } else {
            execute_id = nb::str(uuid4());
        }
        nb::object execution = own ? make_execution((PyTypeObject*)log_execute.ptr(), common, e, execute_id, no_args, recurring)
                                   : make_execution_interpreted(log_execute, common, e, execute_id);
        nb::setattr(execution, n.end_line, nb::int_(e.end_line));
        nb::setattr(execution, n.stop_time, text_or_none(e.stop_time));
        if (!e.title)
            nb::setattr(execution, n.logs, tk::decode_utf8(e.logs));
        executions[execute_id] = execution;
    }
    return executions;
}

}  // namespace ombix::parser_base
