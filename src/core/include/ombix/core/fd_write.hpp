#pragma once
// Writing bytes to a file descriptor, one system call at a time.
#include <cerrno>
#include <cstddef>
#include <fcntl.h>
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

// A descriptor of one's own for the open file behind another one: the file
// stays open, and keeps this number, whatever is done with the other
// number meanwhile (closed, and given to the next file opened).  Closed when
// it goes.  Not valid (get() < 0, error() the errno) when the system had no
// descriptor to spare.
class KeptFile {
  public:
    KeptFile() = default;
    explicit KeptFile(int fd) : fd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)), error_(fd_ < 0 ? errno : 0) {}
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;
    KeptFile(KeptFile&& other) noexcept : fd_(other.fd_), error_(other.error_) { other.fd_ = -1; }
    KeptFile& operator=(KeptFile&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.fd_;
            error_ = other.error_;
            other.fd_ = -1;
        }
        return *this;
    }
    ~KeptFile() { reset(); }

    int get() const noexcept { return fd_; }
    int error() const noexcept { return error_; }

  private:
    void reset() noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace ombix::core
