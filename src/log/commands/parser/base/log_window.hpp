#pragma once
// Byte arithmetic of a section's log window, free of Python objects.
//
// A window is the stretch [log_start, log_start + log_size) of a task-log
// file, in bytes.  A page of it is asked for by a byte offset inside the
// window and a byte limit; every position and size here counts bytes, so
// consecutive pages tile the window exactly, whatever the text's encoding.
#include <cstdint>

namespace ombix::parser_base {

struct LogPage {
    enum class Kind {
        Past,   // the offset is at or beyond the window's end: no page
        Empty,  // a nonzero offset with no limit: an empty page
        Read,   // read `length` bytes of the file from byte `start`
        Overflow,  // positions do not fit in 64 bits
    };
    Kind kind;
    std::int64_t start = 0;
    std::int64_t length = 0;
};

// The window length that stands for "to the end of the file" when a section
// gives none: what lies from log_start to the end, never negative.
std::int64_t window_to_end(std::int64_t file_size, std::int64_t log_start);

// The page at `offset` with at most `limit` bytes (both >= 0) of the window
// [log_start, log_start + log_size); offset 0 with limit 0 is the whole window.
LogPage page_of_window(std::int64_t log_start, std::int64_t log_size, std::int64_t offset, std::int64_t limit);

}  // namespace ombix::parser_base
