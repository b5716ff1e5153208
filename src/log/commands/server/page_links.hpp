#pragma once
// Byte-window arithmetic of the paginated section log, free of Python.
//
// A page is the window [offset, offset + limit) of a section that is
// log_size bytes long (in bytes, like the offsets).  There is a next page
// only while bytes remain after this one, and a previous page only when a
// whole page fits before this one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombix::server {

// The most one page holds, whatever the request or the server's page length
// asks: a larger limit is clamped to it, and the page's links carry the
// clamped limit, so that one request never holds a whole section.
constexpr std::int64_t MAX_PAGE_LIMIT = std::int64_t{1} << 20;

struct PageLinks {
    std::optional<std::int64_t> previous;  // offset of the page before
    std::optional<std::int64_t> next;      // offset of the page after
};

// offset >= 0, limit > 0; log_size may be anything (<= 0 is an empty section).
PageLinks page_links(std::int64_t offset, std::int64_t limit, std::int64_t log_size);

// "{path}?offset={offset}&limit={limit}"
std::string page_link(std::string_view path, std::int64_t offset, std::int64_t limit);

}  // namespace ombix::server
