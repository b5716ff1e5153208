#pragma once
// Byte arithmetic of a section's log window, free of Python objects.
//
// A window is the stretch [log_start, log_start + log_size) of a task-log
// file, in bytes.  Pages of it are asked for by a byte offset inside the
// window and a byte limit, and the archive reads them; every position and
// size counts bytes, so consecutive pages tile the window exactly, whatever
// the text's encoding.
#include <cstdint>

namespace ombix::parser_base {

// The window length that stands for "to the end of the file" when a section
// gives none: what lies from log_start to the end, never negative.
std::int64_t window_to_end(std::int64_t file_size, std::int64_t log_start);

// Whether a page at `offset` lies at or beyond the end of a window of
// `log_size` bytes: there is no such page.
inline bool beyond_window(std::int64_t offset, std::int64_t log_size) { return offset >= log_size; }

}  // namespace ombix::parser_base
