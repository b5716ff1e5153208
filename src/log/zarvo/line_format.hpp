#pragma once
// The ZarvoLog line formats as plain text operations on UTF-8, with no
// interpreter objects: the binding layer gathers the fields and these
// functions lay them out, so the bytes of a task-log and a screen line are
// decided in one place.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ombix::zarvo::line {

// Header fields of one record, as text (numbers already in decimal).
struct Header {
    std::string_view seqnum;
    std::string_view hostname;
    std::string_view asctime;
    std::string_view appname;
    std::string_view sev;
    std::string_view msgname;
};

// The task-log line up to the tags text, which the caller appends with the
// message: "<seqnum>: <host>: <time>: %<APP>-<sev>-<MSG>: <tags><message>"
void append_task_log_header(std::string& out, const Header& h);

// "<time>: %<APP>-<MSG>: <message>"
void append_screen_line(std::string& out, const Header& h, std::string_view message);

struct Tag {
    std::string_view key;
    std::string_view value;
};

// The tags text: empty for no tags, else "%[k=v]...: " in ascending key
// order (UTF-8 byte order is code point order, the interpreter's string order).
// Sorts `tags` in place.
void append_tags(std::string& out, std::span<Tag> tags);

// The "[k=v]" pieces of `tags` in ascending key order, appended to `out`
// (sorts `tags` in place); returns the offset within them where the piece of
// a tag keyed `key` (a key none of `tags` has) would go.
std::size_t append_tag_pieces(std::string& out, std::span<Tag> tags, std::string_view key);

// The tags text made of `pieces` (from append_tag_pieces) with the tag
// `extra`, if given, placed at `at` within them: what append_tags gives for
// the same tags and `extra`.
void append_tags_with(std::string& out, std::string_view pieces, std::size_t at, const Tag* extra);

// Number of lines the interpreter's str.splitlines gives for `text`,
// counting no further than `limit`.
std::size_t count_lines(std::string_view text, std::size_t limit);

// Decimal text of `v` into `buf` (at least 24 bytes).
std::string_view decimal(std::int64_t v, char* buf);

}  // namespace ombix::zarvo::line
