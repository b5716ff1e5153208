// The execution scan of a log section: reads the lines of the section's log
// window exactly as the archive's read_lines does (same reader, so the line
// indexes of an execution agree with LogExecute.read_logs), lets the plain
// C++ core find the executions, and builds the LogExecute objects only for
// the executions it found.  A section whose record-line or time method, or
// one of Pattern's expressions, was replaced is scanned through the
// interpreter instead (execution_scan_interpreted.cpp).
//
// Positions count bytes, as everywhere in this module: the window starts at
// byte log_start and log_size is a byte budget for the line list.
#include <cerrno>
#include <string>

#include <ombix/core/log_file.hpp>
#include <ombix/toolkit/integers.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include "base.hpp"
#include "execution_scan_core.hpp"

namespace ombix::parser_base {
namespace {

std::string_view utf8_of(nb::handle text) {
    Py_ssize_t n = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!data)
        tk::rethrow();
    return {data, (size_t)n};
}

nb::object text_of(std::string_view bytes) {
    return tk::check(PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict"));
}

nb::object text_or_none(const std::optional<std::string_view>& bytes) {
    return bytes ? text_of(*bytes) : nb::none();
}

// The codec task logs are read with: the interpreter's default text
// encoding, asked at every scan as the archive asks it at every read.
std::string text_codec() {
    nb::object preferred = nb::module_::import_("locale").attr("getpreferredencoding")(false);
    nb::object name = nb::module_::import_("codecs").attr("lookup")(preferred).attr("name");
    return std::string(utf8_of(name));
}

// The window's lines as UTF-8: checked in place when the codec is UTF-8
// (text that does not decode raises the interpreter's own error), else
// decoded line by line and re-encoded.
struct WindowText {
    std::string converted;
    std::string_view buffer;
    scan::Spans spans;
};

void as_utf8(WindowText& out, core::Lines& lines, const std::string& codec) {
    if (codec == "utf-8") {
        out.buffer = lines.buffer;
        out.spans = std::move(lines.spans);
        if (out.spans.empty())
            return;
        std::size_t first = out.spans.front().first;
        std::size_t last = out.spans.back().first + out.spans.back().second;
        if (scan::valid_utf8(out.buffer.substr(first, last - first)))
            return;
        for (auto [start, len] : out.spans)
            if (!scan::valid_utf8(out.buffer.substr(start, len)))
                text_of(out.buffer.substr(start, len));  // raises the decoding error
        return;
    }
    for (auto [start, len] : lines.spans) {
        nb::object line = tk::check(PyUnicode_Decode(lines.buffer.data() + start, (Py_ssize_t)len, codec.c_str(), "strict"));
        std::size_t at = out.converted.size();
        std::string_view bytes = utf8_of(line);
        out.converted.append(bytes);
        out.spans.emplace_back(at, bytes.size());
    }
    out.buffer = out.converted;
}

// The section's host as the scan looks for it: none when the host is not
// text or is empty (then no line is a record line of this section).
std::optional<std::string_view> host_text(nb::handle host) {
    if (!PyUnicode_Check(host.ptr()) || PyUnicode_GET_LENGTH(host.ptr()) == 0)
        return std::nullopt;
    Py_ssize_t n = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(host.ptr(), &n))
        return std::string_view(data, (size_t)n);
    // A host with lone surrogates occurs in no decoded text; nor does the
    // byte 0xFF in well-formed UTF-8.
    PyErr_Clear();
    return std::string_view("\xff");
}

}  // namespace

nb::object scan_executions(nb::handle self) {
    // Without a host no line is a record line: nothing opens an execution,
    // and nothing would close one.
    nb::object host_obj = self.attr("host");
    std::optional<std::string_view> host = host_text(host_obj);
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
    core::Lines lines;
    try {
        nb::gil_scoped_release unlocked;
        core::File file(raw, root);
        lines = core::read_lines(file, (std::uint64_t)log_start, log_size, codec == "utf-8");
    } catch (const core::SysError& e) {
        tk::raise_errno(e.err, path);
    }
    WindowText window;
    as_utf8(window, lines, codec);

    if (!scan_parts_are_own(self)) {
        nb::list texts;
        for (auto [start, len] : window.spans)
            texts.append(text_of(window.buffer.substr(start, len)));
        return scan_executions_interpreted(self, archive, logfile, log_start_obj, log_size_obj, texts);
    }

    nb::object ping_ip = globals["Pattern"].attr("pattern_ping_ip").attr("match");
    scan::TargetOracle oracle = [&](std::string_view s) -> std::optional<std::string> {
        nb::object found = ping_ip(text_of(s));
        if (found.is_none())
            return std::nullopt;
        return std::string(utf8_of(found.attr("group")("ip")));
    };
    scan::ScanResult result = scan::scan(window.buffer, window.spans, *host, oracle);

    nb::object log_execute = globals["LogExecute"];
    nb::object uuid4 = globals["uuid"].attr("uuid4");
    nb::object parent_id = self.attr("get")("section_id");
    nb::dict executions;
    for (const scan::Execution& e : result.executions) {
        nb::object execute_id = nb::str(uuid4());
        nb::dict kw;
        kw["start_line"] = nb::int_(e.start_line);
        kw["start_time"] = text_or_none(e.start_time);
        kw["logfile"] = logfile;
        kw["parent_id"] = parent_id;
        kw["execute_id"] = execute_id;
        kw["section_log_start"] = log_start_obj;
        kw["section_log_size"] = log_size_obj;
        kw["device"] = text_of(e.device);
        kw["execute_type"] = text_of(e.execute_type);
        if (e.title && !e.title_from_target)
            kw["title"] = text_of(*e.title);
        nb::object execution = log_execute(archive, **kw);
        if (e.title_from_target)
            execution.attr("title") = text_of(*e.title);
        execution.attr("end_line") = nb::int_(e.end_line);
        execution.attr("stop_time") = text_or_none(e.stop_time);
        if (!e.title)
            execution.attr("logs") = text_of(e.logs);
        executions[execute_id] = execution;
    }
    return executions;
}

}  // namespace ombix::parser_base
