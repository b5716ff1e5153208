#pragma once
// Writing bytes to a file descriptor, one system call at a time.
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix::core {

struct WriteResult {
    std::size_t written = 0;  // bytes written from the start
    int error = 0;            // errno of a failed write; 0 when it wrote something
};

// One write of `data` to `fd`.  It may write less than all of it (a pipe, or
// a signal arriving after part was written).  A write that takes nothing of
// a non-empty text counts as failed (EIO).
inline WriteResult write_some(int fd, std::string_view data) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0)
        return {0, errno};
    if (n == 0 && !data.empty())
        return {0, EIO};
    return {(std::size_t)n, 0};
}

// An open file by its device and inode: the same whatever descriptor or
// stream it is written through.
struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool known = false;  // false: no file (a failed look), equal to none
    bool same(const FileId& other) const noexcept {
        return known && other.known && dev == other.dev && ino == other.ino;
    }
};

// What a writer of whole lines needs to know of the file behind a
// descriptor, from one look at it.
struct DescriptorFile {
    FileId id;
    // Whether one write() to it lands whole and alone, whatever other
    // writers do meanwhile: true of a regular file alone, to which the system
    // writes each write() in one piece under the file's own lock (a regular
    // file takes less only when it can grow no further).  A pipe, FIFO,
    // socket or terminal takes a large write in parts, and another writer's
    // bytes land between two of them; even a write a pipe takes in one piece
    // (PIPE_BUF bytes or fewer) lands between two parts of another writer's
    // large write.
    bool lands_whole = false;
};

inline DescriptorFile describe_descriptor(int fd) noexcept {
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) < 0)
        return {};
    return {FileId{st.st_dev, st.st_ino, true}, S_ISREG(st.st_mode)};
}

}  // namespace ombix::core
