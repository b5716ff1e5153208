// Merging a child's task log into its parent's: see file_merge.hpp.
#include "file_merge.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombix::zarvo::merge {
namespace {

// Each read asks for 1 MiB. The buffer only grows, to the held partial line plus one chunk.
constexpr std::size_t kChunk = 1 << 20;
// A line longer than this is written in pieces: the whole-line rule would
// otherwise hold an unbounded line in memory.
constexpr std::size_t kLongestWholeLine = 64u << 20;

// Closes on every exit, including a throw, and closing the output file gives its lock back.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Loops over short writes and retries on EINTR. Any other failure becomes SysError naming `path`.
void write_all(int fd, const char* p, std::size_t n, const std::string& path) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw SysError{errno, path};
        }
        p += w;
        n -= (std::size_t)w;
    }
}

// A file system without locks still gets whole lines.
void lock_exclusive(int fd, const std::string& path) {
    int r;
    do {
        r = ::flock(fd, LOCK_EX);
    } while (r < 0 && errno == EINTR);
    // These errno values mean the file system cannot lock. The merge then goes on unlocked,
    // relying on whole-line writes only.
    if (r < 0 && errno != ENOLCK && errno != EOPNOTSUPP && errno != EINVAL)
        throw SysError{errno, path};
}

}  // namespace

HeldLock::HeldLock(int fd, const std::string& path) {
    // A failed constructor runs no destructor, so the duplicate is closed below before the error
    // is rethrown.
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (fd_ < 0)
        throw SysError{errno, path};
    try {
        lock_exclusive(fd_, path);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

HeldLock::~HeldLock() {
    // The duplicate shares the open file, which may have other descriptors
    // still open: the lock is given back explicitly.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

Source::Source(const std::string& path) : path_(path) {
    do {
        // O_NONBLOCK keeps opening a FIFO from waiting for a writer. It is cleared once fstat
        // shows a regular file, so later reads block normally.
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0)
        throw SysError{errno, path};
    struct stat st;
    if (::fstat(fd_, &st) < 0) {
        int err = errno;
        ::close(fd_);
        throw SysError{err, path};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd_);
        throw NotRegular{path};
    }
    // Kept so remove() can check that the path still names this same file.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
}

Source::~Source() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Source::remove() const {
    struct stat st;
    // lstat, not stat: a symbolic link put at the path fails the S_ISREG test instead of being
    // followed.
    if (::lstat(path_.c_str(), &st) < 0)
        throw SysError{errno, path_};
    if (!S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_)
        throw NotRegular{path_};
    if (::unlink(path_.c_str()) < 0)
        throw SysError{errno, path_};
}

unsigned long long append_lines(const Source& source, const std::string& dest) {
    Fd out;
    do {
        out.fd = ::open(dest.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    } while (out.fd < 0 && errno == EINTR);
    if (out.fd < 0)
        throw SysError{errno, dest};
    lock_exclusive(out.fd, dest);

    std::string buf;
    std::size_t held = 0;  // bytes of buf not yet written (a partial line)
    unsigned long long total = 0;
    ::lseek(source.fd(), 0, SEEK_SET);
    for (;;) {
        if (buf.size() < held + kChunk)
            buf.resize(held + kChunk);
        ssize_t got = ::read(source.fd(), buf.data() + held, kChunk);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SysError{errno, source.path()};
        }
        if (got == 0)
            break;
        std::size_t end = held + (std::size_t)got;
        const void* nl = nullptr;
        // Only the newly read bytes are searched, since the held part has no line feed. For
        // example, held "abc" and read "d\nef" give end 7 and whole 5. That writes "abcd\n" and
        // keeps "ef" as held 2.
        for (std::size_t i = end; i > held; --i) {
            if (buf[i - 1] == '\n') {
                nl = buf.data() + i - 1;
                break;
            }
        }
        std::size_t whole = nl ? (std::size_t)((const char*)nl - buf.data()) + 1 : 0;
        // With no line feed and 64 MiB held, everything is written, splitting that line across
        // writes.
        if (!nl && end >= kLongestWholeLine)
            whole = end;
        if (whole) {
            write_all(out.fd, buf.data(), whole, dest);
            total += whole;
            std::memmove(buf.data(), buf.data() + whole, end - whole);
        }
        held = end - whole;
    }
    // A last line without a line feed gets one, and it is counted in the returned total.
    if (held) {
        buf.resize(held);
        buf.push_back('\n');
        write_all(out.fd, buf.data(), buf.size(), dest);
        total += buf.size();
    }
    return total;  // closing the file gives the lock back
}

}  // namespace ombix::zarvo::merge
