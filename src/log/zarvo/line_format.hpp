#pragma once
// The ZarvoLog line formats as plain text operations on UTF-8, with no
// interpreter objects: the binding layer gathers the fields and these
// functions lay them out, so the bytes of a task-log and a screen line are
// decided in one place.
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The lines the interpreter's str.splitlines gives for `s`, no more than
// `limit`: line(begin, end) for each, the byte offsets of its text without
// its line end.  Returns their number.
template <typename Line>
std::size_t scan_lines(std::string_view s, std::size_t limit, Line&& line) {
    std::size_t lines = 0;
    std::size_t start = 0;  // start of the current line
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n && lines < limit) {
        // Eight bytes at a time past text that holds no byte below 0x20 and
        // none from 0x80: no line end starts there.  A word that may hold
        // one is looked at byte by byte.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (((w - 0x2020202020202020ULL) | w) & 0x8080808080808080ULL)
                break;
            i += 8;
        }
        if (i >= n)
            break;
        auto c = (unsigned char)s[i];
        std::size_t end_len = 0;
        switch (c) {
            case 0x0A: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
                end_len = 1;
                break;
            case 0x0D:
                end_len = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
                break;
            case 0xC2:  // U+0085 NEXT LINE
                if (i + 1 < n && (unsigned char)s[i + 1] == 0x85)
                    end_len = 2;
                break;
            case 0xE2:  // U+2028, U+2029
                if (i + 2 < n && (unsigned char)s[i + 1] == 0x80 &&
                    ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9))
                    end_len = 3;
                break;
            default:
                break;
        }
        if (end_len) {
            line(start, i);
            ++lines;
            i += end_len;
            start = i;
        } else {
            ++i;
        }
    }
    if (lines < limit && start < n) {
        line(start, n);
        ++lines;
    }
    return lines;
}

// Number of lines the interpreter's str.splitlines gives for `text`,
// counting no further than `limit`.
std::size_t count_lines(std::string_view text, std::size_t limit);

// Decimal text of `v` into `buf` (at least 24 bytes).
std::string_view decimal(std::int64_t v, char* buf);

}  // namespace ombix::zarvo::line
