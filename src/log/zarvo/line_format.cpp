// Layout of the task-log and screen lines; read back byte for byte by the
// results model, so every separator lives here and nowhere else.
#include "line_format.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace ombix::zarvo::line {

namespace {

// Writes pieces at a cursor into space reserved beforehand: the lines are
// made of many short pieces, and one size check per line beats one per piece.
struct Cursor {
    char* p;
    void put(std::string_view s) {
        std::memcpy(p, s.data(), s.size());
        p += s.size();
    }
    void put(char c) { *p++ = c; }
};

char* grow(std::string& out, std::size_t extra) {
    std::size_t at = out.size();
    out.resize(at + extra);
    return out.data() + at;
}

constexpr std::size_t size_of(std::string_view s) { return s.size(); }
constexpr std::size_t size_of(char) { return 1; }

// Appends the pieces in order, with one size check for them all.
template <class... Piece>
void append_pieces(std::string& out, const Piece&... pieces) {
    Cursor c{grow(out, (size_of(pieces) + ...))};
    (c.put(pieces), ...);
}

}  // namespace

void append_task_log_header(std::string& out, const Header& h) {
    append_pieces(out, h.seqnum, ": ", h.hostname, ": ", h.asctime, ": %", h.appname, '-', h.sev, '-', h.msgname,
                  ": ");
}

void append_screen_line(std::string& out, const Header& h, std::string_view message) {
    append_pieces(out, h.asctime, ": %", h.appname, '-', h.msgname, ": ", message);
}

namespace {

// Insertion sort: a record has a handful of tags.
void sort_tags(std::span<Tag> tags) {
    for (std::size_t i = 1; i < tags.size(); ++i) {
        Tag t = tags[i];
        std::size_t j = i;
        for (; j > 0 && t.key < tags[j - 1].key; --j)
            tags[j] = tags[j - 1];
        tags[j] = t;
    }
}

constexpr std::size_t piece_size(const Tag& t) { return t.key.size() + t.value.size() + 3; }  // "[" "=" "]"

void put_piece(Cursor& c, const Tag& t) {
    c.put('[');
    c.put(t.key);
    c.put('=');
    c.put(t.value);
    c.put(']');
}

}  // namespace

void append_tags(std::string& out, std::span<Tag> tags) {
    if (tags.empty())
        return;
    sort_tags(tags);
    std::size_t size = 3;  // "%" ": "
    for (const Tag& t : tags)
        size += piece_size(t);
    Cursor c{grow(out, size)};
    c.put('%');
    for (const Tag& t : tags)
        put_piece(c, t);
    c.put(": ");
}

std::size_t append_tag_pieces(std::string& out, std::span<Tag> tags, std::string_view key) {
    sort_tags(tags);
    std::size_t size = 0, at = 0;
    for (const Tag& t : tags) {
        size += piece_size(t);
        if (t.key < key)
            at = size;
    }
    Cursor c{grow(out, size)};
    for (const Tag& t : tags)
        put_piece(c, t);
    return at;
}

void append_tags_with(std::string& out, std::string_view pieces, std::size_t at, const Tag* extra) {
    if (pieces.empty() && !extra)
        return;
    Cursor c{grow(out, pieces.size() + 3 + (extra ? piece_size(*extra) : 0))};
    c.put('%');
    c.put(pieces.substr(0, at));
    if (extra)
        put_piece(c, *extra);
    c.put(pieces.substr(at));
    c.put(": ");
}

std::size_t count_lines(std::string_view s, std::size_t limit) {
    return scan_lines(s, limit, [](std::size_t, std::size_t) {});
}

std::string_view decimal(std::int64_t v, char* buf) {
    auto r = std::to_chars(buf, buf + 24, v);
    return std::string_view(buf, (std::size_t)(r.ptr - buf));
}

}  // namespace ombix::zarvo::line
