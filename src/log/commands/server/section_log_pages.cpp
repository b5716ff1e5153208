// The section log, one byte window at a time, and an execution's log.
#include <cstdint>
#include <optional>

#include <ombix/toolkit/decode_errors.hpp>

#include "page_links.hpp"
#include "server.hpp"

namespace ombix::server {

namespace {

const char* const BAD_PAGE = "offset must be greater or equal to 0, limit must be greater than 0";

// A query value as a 64-bit integer (the interpreter's int() of the text),
// a value beyond 64 bits held at the nearest end of the range, so that it
// follows the page rule (a far offset is beyond every window, a huge limit is
// clamped); nothing for a value that is not an integer text.
std::optional<std::int64_t> query_integer(nb::handle query, const char* name, nb::handle fallback) {
    nb::object value = query.attr("get")(name);
    try {
        nb::object number = value.is_none() ? nb::borrow(fallback) : nb::object(nb::int_(value));
        if (!PyLong_Check(number.ptr()))
            number = nb::int_(number);
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred())
            tk::rethrow();
        if (overflow)
            return overflow > 0 ? INT64_MAX : INT64_MIN;
        return (std::int64_t)v;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError) && !e.matches(PyExc_OverflowError))
            throw;
        return std::nullopt;
    }
}

nb::object link_or_none(nb::handle path, std::optional<std::int64_t> offset, std::int64_t limit) {
    if (!offset)
        return nb::none();
    std::string link = page_link(tk::utf8_view(path), *offset, limit);
    return nb::str(link.c_str(), link.size());
}

}  // namespace

tk::Coro logfile_sec(nb::object self, nb::object request) {
    nb::object section;
    nb::object uuid = nb::str("");
    try {
        uuid = request.attr("match_info")["section_uuid"];
        section = reader_of(self).attr("get_section")(uuid);
    } catch (...) {
        tk::caught_exception();
    }
    if (!section.is_valid())
        co_return failure_answer(self, nb::str("Section_{}_RETRIEVE_FAIL").attr("format")(uuid));

    nb::object query = request.attr("query");
    auto offset = query_integer(query, "offset", nb::int_(0));
    auto limit = query_integer(query, "limit", self.attr("fread_size"));
    if (!offset || !limit || *offset < 0 || *limit <= 0)
        co_return failure_answer(self, BAD_PAGE);
    if (*limit > MAX_PAGE_LIMIT)
        limit = MAX_PAGE_LIMIT;

    co_return answer_or_error(
        self, "Exception encountered when get log content of the section:", "SECTION_LOG_READ_FAIL", [&] {
            nb::object offset_obj = nb::int_((long long)*offset);
            nb::object limit_obj = nb::int_((long long)*limit);
            // The page as its UTF-8 bytes where the section and its archive
            // read it the stock way: written into the answer without being
            // made a str first.  Anything else (NotImplemented) gives its text.
            nb::object content;
            bool utf8 = false;
            if (own_json_dumps()) {
                static tk::Keep read_utf8 =
                    nb::object(nb::module_::import_("ombix.log.commands.parser.base").attr("_read_log_utf8"));
                content = read_utf8(section, offset_obj, limit_obj);
                utf8 = !content.is(Py_NotImplemented);
            }
            if (!utf8) {
                // A byte that is no UTF-8 shows as U+FFFD, the rest of the log
                // as it is (the bytes above are written so too).
                tk::DecodeErrorsScope replacing(true);
                content = section.attr("read_logs")(offset_obj, limit_obj);
            }
            // Read only now: a section that runs to the end of its file
            // learns its size from the read.
            nb::object size = section.attr("log_size");
            int overflow = 0;
            long long log_size = PyLong_AsLongLongAndOverflow(nb::int_(size).ptr(), &overflow);
            if (log_size == -1 && PyErr_Occurred())
                tk::rethrow();
            if (overflow > 0)
                log_size = INT64_MAX;
            PageLinks links = page_links(*offset, *limit, (std::int64_t)log_size);
            // The encoded path, so that a link names the same section however
            // its id is spelled.
            nb::object path = request.attr("rel_url").attr("raw_path");
            nb::object previous = link_or_none(path, links.previous, *limit);
            nb::object next = link_or_none(path, links.next, *limit);
            if (utf8)
                return page_answer_utf8(self, previous, next, content);
            const TextField page[] = {{"previous", previous}, {"next", next}, {"file_content", content}};
            return text_object_answer(self, page, 3);
        });
}

tk::Coro logfile_exe(nb::object self, nb::object request) {
    co_return answer_or_error(
        self, "Exception encountered when get log content of the execution:", "EXECUTION_LOG_READ_FAIL", [&] {
            tk::DecodeErrorsScope replacing(true);
            nb::object info = request.attr("match_info");
            nb::object section = reader_of(self).attr("get_section")(info["section_uuid"]);
            nb::object execution = section.attr("get_execution")(info["execution_uuid"]);
            if (execution.is_none())
                tk::raise(PyExc_KeyError, "no such execution in the section");
            nb::dict answer;
            answer["file_content"] = execution.attr("read_logs")();
            answer["section_name"] = section.attr("get")("section_name", section.attr("get")("step_name"));
            return json_answer(self, answer);
        });
}

}  // namespace ombix::server
