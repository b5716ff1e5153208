#pragma once
// Plain C++ core of the archive module: byte windows and line slices of task
// logs.  No Python objects here; the binding layer turns SysError into OSError.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::archive::core {

// A failed system call; `err` is its errno.
struct SysError {
    int err;
};

// Size in bytes of the file at `path` (stat, following links).
std::uint64_t file_size(const std::string& path);

// The bytes of [begin, end) of the file at `path`, cut at the end of the
// file.  With `utf8`, the window is moved to whole characters: leading
// continuation bytes are skipped (that character belongs to the window
// before) and a character that starts inside the window but ends after it
// is finished, so consecutive windows neither split nor repeat a character.
std::string read_window(const std::string& path, std::uint64_t begin, std::uint64_t end, bool utf8);

// Adjust [0, main) of `data` (which may hold up to three bytes more than
// `main`) to whole UTF-8 characters; returns the [first, last) to keep.
struct Span {
    std::size_t first;
    std::size_t last;
};
Span utf8_span(std::string_view data, std::size_t main);

// The lines of the file from byte `start` on, each with its line feed (a
// last line without one is kept as it is).  With `limit` > 0 reading stops
// after the line with which the running byte total first exceeds `limit`
// (a total equal to it reads on); otherwise every line to the end of the
// file.  With `utf8`, continuation bytes at `start` are skipped.  The lines
// are [offset, offset+length) spans of `buffer`.
struct Lines {
    std::string buffer;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};
Lines read_lines(const std::string& path, std::uint64_t start, std::int64_t limit, bool utf8);

}  // namespace ombix::archive::core
