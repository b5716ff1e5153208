// Page arithmetic of log windows (see log_window.hpp).
#include "log_window.hpp"

#include <algorithm>

namespace ombix::parser_base {

std::int64_t window_to_end(std::int64_t file_size, std::int64_t log_start) {
    return file_size > log_start ? file_size - log_start : 0;
}

LogPage page_of_window(std::int64_t log_start, std::int64_t log_size, std::int64_t offset, std::int64_t limit) {
    if (offset >= log_size)
        return {LogPage::Kind::Past};
    std::int64_t length;
    if (limit == 0) {
        if (offset != 0)
            return {LogPage::Kind::Empty};
        length = log_size;
    } else {
        length = std::min(limit, log_size - offset);
    }
    std::int64_t start = 0, end = 0;
    if (__builtin_add_overflow(log_start, offset, &start) || __builtin_add_overflow(start, length, &end))
        return {LogPage::Kind::Overflow};
    return {LogPage::Kind::Read, start, length};
}

}  // namespace ombix::parser_base
