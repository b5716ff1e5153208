#pragma once
// Resolved file-system paths and the test that keeps reads inside one
// directory; where a zip member is unpacked; a bounded count of what a
// directory holds; whether a file system has file entries left; what a
// file starts with.
//
// Files named by outside input (results files, archive routes) are read only
// when they resolve -- every symbolic link, "." and ".." followed -- to a
// place inside a given root directory.  Both sides are compared resolved and
// component by component, so "/a/bc" is not inside "/a/b".  A check made on
// a name before it is opened can be outrun (a link swapped in between), so
// readers check the file they actually opened, by its descriptor.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ombix::core {

// The absolute path of an existing `path` (file-system bytes) with every
// symbolic link, "." and ".." resolved, by realpath(3); nothing when the
// system cannot resolve it (a missing component, a loop, no permission, an
// embedded NUL), so the caller can fall back to a lenient resolution.
inline std::optional<std::string> resolve_existing(const std::string& path) {
    if (path.find('\0') != std::string::npos)
        return std::nullopt;
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

// Whether the root directory itself counts as inside it.
enum class RootItself { inside, outside };

namespace detail {
// The next component of `s` (leading slashes skipped), removed from `s`.
inline std::string_view next_component(std::string_view& s) {
    while (!s.empty() && s.front() == '/')
        s.remove_prefix(1);
    std::size_t n = s.find('/');
    std::string_view part = s.substr(0, n);
    s.remove_prefix(n == std::string_view::npos ? s.size() : n);
    return part;
}
}  // namespace detail

// Whether the absolute, resolved `path` lies below the absolute, resolved
// directory `root`, compared component by component; `root_itself` says
// whether `path` naming the root counts.  A relative side is never inside.
inline bool path_inside(std::string_view root, std::string_view path, RootItself root_itself) {
    if (root.empty() || root.front() != '/' || path.empty() || path.front() != '/')
        return false;
    for (;;) {
        std::string_view r = detail::next_component(root);
        std::string_view p = detail::next_component(path);
        if (r.empty())
            return !p.empty() || root_itself == RootItself::inside;
        if (p != r)
            return false;
    }
}

// Where the zip member named `name` (its '/'-separated name as the zip
// holds it, file-system bytes) is unpacked under the absolute directory
// `root`: the name's empty, "." and ".." components dropped (so an absolute
// name counts from the root, and one of nothing but such components names
// the root itself), the rest joined under the root -- the rule of Python's
// zipfile on POSIX.  Nothing when that place would not lie inside (or at)
// the root, so that no member ever reaches outside it.
inline std::optional<std::string> member_path(std::string_view root, std::string_view name) {
    if (root.empty() || root.front() != '/')
        return std::nullopt;
    std::string path(root);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    while (!name.empty()) {
        std::string_view part = detail::next_component(name);
        if (part.empty() || part == "." || part == "..")
            continue;
        if (path.back() != '/')
            path += '/';
        path += part;
    }
    if (!path_inside(root, path, RootItself::inside))
        return std::nullopt;
    return path;
}

// Whether `path` names an existing directory (following links).
inline bool is_directory(const std::string& path) {
    struct stat st;
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The resolved path of the file that the open descriptor `fd` refers to, as
// the system knows it (links resolved when it was opened); nothing when the
// system cannot tell.
inline std::optional<std::string> descriptor_path(int fd) {
#if defined(__APPLE__)
    char buf[PATH_MAX];
    if (::fcntl(fd, F_GETPATH, buf) == -1)
        return std::nullopt;
    return std::string(buf);
#else
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string buf(256, '\0');
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0)
            return std::nullopt;
        if ((std::size_t)n < buf.size()) {
            buf.resize((std::size_t)n);
            break;
        }
        buf.resize(buf.size() * 2);
    }
    // A file removed since it was opened keeps its old place, marked.
    constexpr std::string_view removed = " (deleted)";
    if (buf.size() > removed.size() && std::string_view(buf).substr(buf.size() - removed.size()) == removed)
        buf.resize(buf.size() - removed.size());
    if (buf.empty() || buf.front() != '/')
        return std::nullopt;  // no file-system path (a pipe, a socket)
    return buf;
#endif
}

// Whether the file open as `fd` lies inside the resolved directory `root`.
// Where the system cannot name an open file (no /proc), `path` (the name it
// was opened by) is resolved now and must lead, inside the root, to the very
// file that is open: a link swapped before or after the opening is caught
// either way.
inline bool descriptor_inside(int fd, std::string_view root, const std::string& path) {
    if (std::optional<std::string> opened = descriptor_path(fd))
        return path_inside(root, *opened, RootItself::outside);
    std::optional<std::string> resolved = resolve_existing(path);
    struct stat by_name, by_fd;
    return resolved && path_inside(root, *resolved, RootItself::outside) &&
           ::stat(resolved->c_str(), &by_name) == 0 && ::fstat(fd, &by_fd) == 0 &&
           by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
}

// Whether the directory `dir` (file-system bytes) holds more than `limit`
// entries, files and directories at any depth, counted only up to the
// limit.  Symbolic links are counted, not followed; a directory that cannot
// be read, or goes while it is walked, counts what was seen of it.
inline bool holds_more_than(const std::string& dir, std::size_t limit) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
        if (++count > limit)
            return true;
    return false;
}

// Whether the file system holding `path` (file-system bytes) has no file
// entries (inodes) left for a new file or folder while it still has blocks
// free.  A file system that makes its entries out of free space reports
// none left once the space is gone: that one ran out of space.  False
// where it cannot be told: the path cannot be looked at, or the file system
// keeps no count of its entries (it reports none at all).
inline bool out_of_file_entries(const std::string& path) {
    struct statvfs st;
    return path.find('\0') == std::string::npos && ::statvfs(path.c_str(), &st) == 0 && st.f_files > 0 &&
           st.f_favail == 0 && st.f_bfree > 0;
}

// The first `n` bytes of the file at `path` (file-system bytes): fewer when
// it is shorter, none when it cannot be opened or read.
inline std::string file_head(const std::string& path, std::size_t n) {
    std::string head;
    if (path.find('\0') != std::string::npos)
        return head;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return head;
    head.resize(n);
    std::size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, head.data() + got, n - got, (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += (std::size_t)r;
    }
    ::close(fd);
    head.resize(got);
    return head;
}

}  // namespace ombix::core
