#pragma once
// Appending one task log onto the end of another with plain system calls,
// no interpreter objects: the merge of a forked child's log into its
// parent's.  Several processes may append to the same file at once (sibling
// children merging, the parent logging), so every write holds whole lines
// only and the merges themselves are serialised with an exclusive lock on
// the file appended to.
#include <string>

namespace ombix::zarvo::merge {

// A failed system call; `err` is its errno, `what` names the file.
struct SysError {
    int err;
    std::string path;
};

// The source is not a regular file (a device node, a pipe, a directory).
struct NotRegular {
    std::string path;
};

// An open source file and its identity, for the removal after the copy.
class Source {
  public:
    // Opens `path` for reading without blocking on a pipe and without
    // taking a terminal; throws NotRegular for anything but a regular file.
    explicit Source(const std::string& path);
    ~Source();
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // Removes `path` when it still names the regular file that was opened
    // (not a link or another file put in its place); throws NotRegular
    // otherwise, SysError when the removal fails.
    void remove() const;

  private:
    std::string path_;
    int fd_ = -1;
    unsigned long long dev_ = 0, ino_ = 0;
};

// The exclusive lock the merges take, held on the file open at `fd` (a
// descriptor of its own, so closing `fd` meanwhile gives nothing back
// early) until the object goes; waits while another process holds it.  A
// file system without locks goes without.
class HeldLock {
  public:
    HeldLock(int fd, const std::string& path);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

  private:
    int fd_ = -1;
};

// Appends everything `source` holds onto the file at `dest` (created when
// missing), under an exclusive lock on it.  Each write holds whole lines; a
// last line without a line feed gets one, so the next line appended starts
// a line of its own.  Returns the number of bytes appended.
unsigned long long append_lines(const Source& source, const std::string& dest);

}  // namespace ombix::zarvo::merge
