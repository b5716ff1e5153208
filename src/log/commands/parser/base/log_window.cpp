// Byte arithmetic of log windows (see log_window.hpp).
#include "log_window.hpp"

namespace ombix::parser_base {

std::int64_t window_to_end(std::int64_t file_size, std::int64_t log_start) {
    return file_size > log_start ? file_size - log_start : 0;
}

}  // namespace ombix::parser_base
