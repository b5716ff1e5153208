#pragma once
// Byte windows and line slices of task-log files, read with plain system
// calls (one bounded pread per page, whatever the size of the file).  The
// archive reads pages and lines with it, and the results model's execution
// scan reads lines with it too, so that both agree on where every line
// starts.  Failures are thrown as SysError (an errno); callers turn them
// into the interpreter's OSError.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "paths.hpp"
#include "utf8_text.hpp"

namespace ombix::core {

// A failed system call; `err` is its errno.
struct SysError {
    int err;
};

// What a file's status says of its size: `size` bounds every read (unbounded
// for kinds that are no regular file), `reported` is where a window "to the
// end of the file" ends (0 for most kinds that are no regular file).
struct FileSizes {
    std::uint64_t size;
    std::uint64_t reported;
};

inline FileSizes file_sizes(const struct stat& st) {
    return {S_ISREG(st.st_mode) ? (std::uint64_t)st.st_size : UINT64_MAX,
            st.st_size > 0 ? (std::uint64_t)st.st_size : 0};
}

// One file opened for reading (never a directory).  Opening does not wait
// for a writer (a FIFO opens at once) and never takes a controlling terminal.
class File {
  public:
    explicit File(const std::string& path) { open_file(path); }

    // The file at `path`, which must lie inside the resolved directory
    // `root`: the file actually opened is checked, so a link swapped in
    // after an earlier check by name is not followed out of the root.  A
    // file outside is refused as a missing one (ENOENT).
    File(const std::string& path, std::string_view root) {
        open_file(path);
        if (!descriptor_inside(fd_, root, path)) {
            ::close(fd_);
            fd_ = -1;
            throw SysError{ENOENT};
        }
    }

    ~File() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return fd_; }
    // Size of a regular file when opened; unbounded for other kinds.
    std::uint64_t size() const { return sizes_.size; }
    // The size its file status reports (0 for most kinds that are no
    // regular file): where a window "to the end of the file" ends.
    std::uint64_t reported_size() const { return sizes_.reported; }
    FileSizes sizes() const { return sizes_; }
    bool regular() const { return regular_; }
    // Whether the status `st` (of a name, say) is of this very file.
    bool same_file(const struct stat& st) const { return st.st_dev == dev_ && st.st_ino == ino_; }

    // Read up to `n` bytes at `pos` into `out` (appended); returns the count.
    std::size_t pread_into(std::string& out, std::size_t n, std::uint64_t pos) const {
        std::size_t old = out.size();
        out.resize(old + n);
        std::size_t got = read_at(out.data() + old, n, pos);
        out.resize(old + got);
        return got;
    }

    // Read up to `n` bytes at `pos` into `to`; returns the count (short only
    // at the end of the file).  Nothing lies at a position past 2^63.
    std::size_t read_at(char* to, std::size_t n, std::uint64_t pos) const {
        return read_at_split(nullptr, 0, to, n, pos);
    }

    // Read the `h` bytes at `pos` into `head` and the up to `n` bytes after
    // them into `to`, with one system call where it can; returns the count
    // of both together (short only at the end of the file).
    std::size_t read_at_split(char* head, std::size_t h, char* to, std::size_t n, std::uint64_t pos) const {
        // Positions end at 2^63 - 1, and a read must not cross that end.
        constexpr std::uint64_t last = (std::uint64_t)INT64_MAX;
        if (pos >= last)
            return 0;
        std::size_t total = h + n;
        if (total > last - pos)
            total = (std::size_t)(last - pos);
        std::size_t got = 0;
        while (got < total) {
            struct iovec iov[2];
            int count = 0;
            if (got < h)
                iov[count++] = {head + got, (total < h ? total : h) - got};
            std::size_t into = got > h ? got - h : 0;
            if (total > h)
                iov[count++] = {to + into, total - h - into};
            ssize_t r = ::preadv(fd_, iov, count, (off_t)(pos + got));
            if (r < 0) {
                if (errno == EINTR)
                    continue;
                throw SysError{errno};
            }
            if (r == 0)
                break;
            got += (std::size_t)r;
        }
        return got;
    }

  private:
    void open_file(const std::string& path) {
        if (path.find('\0') != std::string::npos)
            throw SysError{ENOENT};
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0)
            throw SysError{errno};
        // A constructor that throws runs no destructor: close here.
        struct stat st;
        int err = ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (err) {
            ::close(fd_);
            fd_ = -1;
            throw SysError{err};
        }
        sizes_ = file_sizes(st);
        regular_ = S_ISREG(st.st_mode);
        dev_ = st.st_dev;
        ino_ = st.st_ino;
    }

  private:
    int fd_ = -1;
    FileSizes sizes_{0, 0};
    bool regular_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// Adjust the window [0, main) of `data` (which holds up to three bytes more
// than `main`, where the file has them) to whole units of text (see
// utf8_boundary), given the up to three bytes before it in `before`;
// returns the [first, last) of `data` to keep.  A unit that begins before
// the window belongs to the window before, and one that starts inside the
// window but ends after it is finished, so consecutive windows neither
// split nor repeat a character, nor a sequence that is no UTF-8.
struct Span {
    std::size_t first;
    std::size_t last;
};

inline Span utf8_span(std::string_view before, std::string_view data, std::size_t main) {
    std::size_t end = main < data.size() ? main : data.size();
    // Where the unit at `pos` of `data` ends, from the bytes around it (a
    // unit is at most four bytes long).
    auto edge = [&](std::size_t pos) -> std::size_t {
        if (pos >= 3 || before.empty())
            return utf8_boundary(data, pos);
        char joined[3 + 2 + 4];
        std::size_t k = before.size();
        std::memcpy(joined, before.data(), k);
        std::size_t more = data.size() < pos + 4 ? data.size() : pos + 4;
        std::memcpy(joined + k, data.data(), more);
        return utf8_boundary(std::string_view(joined, k + more), k + pos) - k;
    };
    std::size_t first = edge(0);
    if (first >= end)
        return {first, first};
    return {first, edge(end)};
}

// How many bytes before `begin` a UTF-8 read takes along to tell where the
// unit of text at `begin` starts.
inline std::size_t utf8_lead(std::uint64_t begin) { return begin < 3 ? (std::size_t)begin : 3; }

// What to read for the window [begin, end) of a file whose size is
// `file_size` (as last seen: a growing file is read up to what it holds
// now): `main` bytes from `begin`, nothing past the end of the file however
// large the window, and with `utf8` up to three bytes more (`room` in all)
// and the `lead` bytes before `begin`, to see the units of text the
// window's edges cut.
struct WindowRead {
    std::uint64_t begin = 0;
    std::size_t lead = 0;
    std::size_t main = 0;
    std::size_t room = 0;
};

inline WindowRead window_read(std::uint64_t file_size, std::uint64_t begin, std::uint64_t end, bool utf8) {
    if (end > file_size)
        end = file_size;
    if (end <= begin)
        return {begin, 0, 0, 0};
    auto main = (std::size_t)(end - begin);
    return {begin, utf8 ? utf8_lead(begin) : 0, main, main + (utf8 ? 3 : 0)};
}

// Reads `w` into `buf` (room for w.room bytes; the bytes before the window
// are read along in the same call, elsewhere); the [first, last) of what
// was read that the window holds, moved to whole units of text with `utf8`
// (see utf8_span).
inline Span read_window_into(const File& file, const WindowRead& w, bool utf8, char* buf) {
    if (w.room == 0)
        return {0, 0};
    if (!utf8) {
        std::size_t got = file.read_at(buf, w.room, w.begin);
        return {0, got < w.main ? got : w.main};
    }
    char before[3];
    std::size_t got = file.read_at_split(before, w.lead, buf, w.room, w.begin - w.lead);
    if (got <= w.lead)
        return {0, 0};
    return utf8_span(std::string_view(before, w.lead), std::string_view(buf, got - w.lead), w.main);
}

// The bytes of [begin, end) of `file`, cut at `file_size`, as read_window_into
// keeps them.
inline std::string read_window(const File& file, std::uint64_t file_size, std::uint64_t begin, std::uint64_t end,
                               bool utf8) {
    WindowRead w = window_read(file_size, begin, end, utf8);
    std::string data(w.room, '\0');
    Span s = read_window_into(file, w, utf8, data.data());
    data.resize(s.last);
    data.erase(0, s.first);
    return data;
}

// The same, cut at the file's size when it was opened.
inline std::string read_window(const File& file, std::uint64_t begin, std::uint64_t end, bool utf8) {
    return read_window(file, file.size(), begin, end, utf8);
}

// The lines of the file from byte `start` on, each with its line feed (a
// last line without one is kept as it is).  With `limit` > 0 reading stops
// after the line with which the running byte total first exceeds `limit`
// (a total equal to it reads on); otherwise every line to the end of the
// file.  With `utf8`, a unit of text that begins before `start` (see
// utf8_boundary) is left to what comes before: its bytes are skipped.  Reading
// also stops once `max_lines` lines are read (a caller that needs only the
// first lines of a long window).  The lines are [offset, offset+length)
// spans of `buffer`.
struct Lines {
    std::string buffer;
    std::vector<std::pair<std::size_t, std::size_t>> spans;
};

inline Lines read_lines(const File& file, std::uint64_t start, std::int64_t limit, bool utf8,
                        std::size_t max_lines = SIZE_MAX) {
    Lines out;
    std::string& buf = out.buffer;
    std::size_t lead = utf8 ? utf8_lead(start) : 0;  // bytes read before `start`
    std::uint64_t pos = start - lead;
    std::size_t line_start = 0;  // start of the line being collected
    std::size_t scanned = 0;     // bytes of buf already searched for a line feed
    std::uint64_t total = 0;
    bool skipped = !utf8;
    constexpr std::size_t chunk = 1 << 20;
    // A bounded window is read at about its own size first: a page of a few
    // kilobytes costs no megabyte read.
    constexpr std::size_t margin = 4096;
    std::size_t want = chunk;
    if (limit > 0 && (std::uint64_t)limit < chunk - margin)
        want = (std::size_t)limit + margin;
    if (max_lines == 0)
        return out;
    for (;;) {
        std::size_t got = file.pread_into(buf, want, pos);
        pos += got;
        if (!skipped && !buf.empty()) {
            line_start = scanned = lead < buf.size() ? utf8_boundary(buf, lead) : buf.size();
            skipped = true;
        }
        for (;;) {
            const char* nl = (const char*)std::memchr(buf.data() + scanned, '\n', buf.size() - scanned);
            if (!nl) {
                scanned = buf.size();
                break;
            }
            std::size_t e = (std::size_t)(nl - buf.data()) + 1;
            out.spans.emplace_back(line_start, e - line_start);
            total += e - line_start;
            line_start = scanned = e;
            if ((limit > 0 && total > (std::uint64_t)limit) || out.spans.size() >= max_lines)
                return out;
        }
        if (got < want)
            break;
        want = chunk;
    }
    if (line_start < buf.size())
        out.spans.emplace_back(line_start, buf.size() - line_start);
    return out;
}

}  // namespace ombix::core
