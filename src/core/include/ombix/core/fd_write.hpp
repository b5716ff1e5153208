#pragma once
// Writing bytes to a file descriptor, one system call at a time.
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <unistd.h>

namespace ombix::core {

struct WriteResult {
    std::size_t written = 0;  // bytes written from the start
    int error = 0;            // errno of a failed write; 0 when it wrote something
};

// One write of `data` to `fd`.  It may write less than all of it (a pipe, or
// a signal arriving after part was written): the caller looks at its signals
// before writing the rest, as the interpreter's own files do.  A write that
// takes nothing of a non-empty text counts as failed (EIO).
inline WriteResult write_some(int fd, std::string_view data) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0)
        return {0, errno};
    if (n == 0 && !data.empty())
        return {0, EIO};
    return {(std::size_t)n, 0};
}

}  // namespace ombix::core
