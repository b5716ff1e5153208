#pragma once
// The byte window of a log section and the pages read from it: the one rule
// every reader of a section's log follows (the archive's page read and the
// results model's section).
//
// A window is the stretch of a task-log file from byte `log_start`,
// `log_size` bytes long; a size of zero or less means "from log_start to the
// end of the file".  A page is asked for by a byte `offset` inside the window
// and a byte `limit`; offset and limit both 0 ask for the whole window.  A
// page that starts at or beyond the window's end does not exist.
//
// Positions come from outside and may be any integer: callers clamp them to
// the 64-bit range.  Every value at the top of that range lies past the end
// of any file, so a clamped position gives the answer the exact one would.
#include <cstdint>
#include <optional>

namespace ombix::core {

// Whether a window of `log_size` needs the file's size to be known.
inline bool window_to_end(std::int64_t log_size) { return log_size <= 0; }

// The window's length: `log_size` when it is positive, otherwise what lies
// from `log_start` to the end of a file of `file_size` bytes (never negative).
inline std::int64_t window_size(std::int64_t log_size, std::int64_t log_start, std::uint64_t file_size) {
    if (!window_to_end(log_size))
        return log_size;
    std::uint64_t start = log_start > 0 ? (std::uint64_t)log_start : 0;
    if (file_size <= start)
        return 0;
    std::uint64_t rest = file_size - start;
    return rest > (std::uint64_t)INT64_MAX ? INT64_MAX : (std::int64_t)rest;
}

// Whether a page at `offset` lies at or beyond the end of a window of
// `size` bytes: there is no such page.
inline bool beyond_window(std::int64_t offset, std::int64_t size) { return offset >= size; }

// The file bytes [begin, end) of one page; `end` may lie past the end of the
// file (the read is cut there).
struct ByteRange {
    std::uint64_t begin;
    std::uint64_t end;
};

// The bytes of the page at `offset` of `limit` bytes, cut at the end of the
// window of `size` bytes (a size from window_size) that starts at
// `log_start`; none when the page lies beyond the window.  `log_start`,
// `offset` and `limit` are not negative.
inline std::optional<ByteRange> page_range(std::int64_t log_start, std::int64_t size, std::int64_t offset,
                                           std::int64_t limit) {
    if (beyond_window(offset, size))
        return std::nullopt;
    // Two values below 2^63 never overflow 64 unsigned bits.
    std::uint64_t begin = (std::uint64_t)log_start + (std::uint64_t)offset;
    std::uint64_t length = offset == 0 && limit == 0 ? (std::uint64_t)size
                           : limit > size - offset   ? (std::uint64_t)(size - offset)
                                                     : (std::uint64_t)limit;
    std::uint64_t end = begin + length;
    if (end < begin)
        end = UINT64_MAX;
    return ByteRange{begin, end};
}

}  // namespace ombix::core
