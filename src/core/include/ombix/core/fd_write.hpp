#pragma once
// Writing bytes to a file descriptor as far as the system takes them.
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <unistd.h>

namespace ombix::core {

struct WriteResult {
    std::size_t written = 0;  // bytes written from the start
    int error = 0;            // errno of the write that stopped it; 0 when all was written
};

// Writes `data` to `fd`, going on after short writes; stops at the first
// failing write (an interrupted one included, so that the caller can look
// at its signals before going on) or at a write that takes nothing.
inline WriteResult write_all(int fd, std::string_view data) {
    WriteResult r;
    while (r.written < data.size()) {
        ssize_t n = ::write(fd, data.data() + r.written, data.size() - r.written);
        if (n < 0) {
            r.error = errno;
            return r;
        }
        if (n == 0) {
            r.error = EIO;
            return r;
        }
        r.written += (std::size_t)n;
    }
    return r;
}

}  // namespace ombix::core
