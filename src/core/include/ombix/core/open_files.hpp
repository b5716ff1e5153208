#pragma once
// Task logs kept open between page reads.
//
// A page of a log would otherwise cost resolving its name, opening it and
// checking the opened file against the root directory before the one read
// that counts.  OpenFiles remembers, by the name it was asked by, each file
// that was opened and checked inside a root, so that the next page is read
// from the same descriptor.
//
// Containment stays bound to the descriptor that is read: an entry is the
// very file that was checked when it was opened, and a name that leads
// elsewhere later (a link swapped in, a file replaced or removed, another
// working directory for a relative name) never reaches a file that was not
// checked.  Before each use the name is looked at once more (one stat): an
// entry whose name no longer leads to its file is dropped, so the caller
// opens and checks the name anew and a replaced or removed file is seen as
// it is now.  The same status gives the file's size of the moment, so a
// growing log is read to its current end.
//
// One set serves one root: asked for another root, it drops every file it
// holds.  Only regular files are kept.  The set is bounded (least recently used
// dropped first); a dropped file is closed once no read still uses it.
// Every member may be called from several threads.
#include <cerrno>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include "log_file.hpp"

namespace ombix::core {

class OpenFiles {
  public:
    static constexpr std::size_t default_capacity = 64;

    explicit OpenFiles(std::size_t capacity = default_capacity) : capacity_(capacity ? capacity : 1) {}
    OpenFiles(const OpenFiles&) = delete;
    OpenFiles& operator=(const OpenFiles&) = delete;

    struct Found {
        std::shared_ptr<const File> file;
        FileSizes sizes;  // as its status says now
    };

    // The file kept for `path` (file-system bytes, as given) when it was
    // checked inside the resolved directory `root` and `path` still leads to
    // it; nothing otherwise (an entry that no longer fits is dropped).
    std::optional<Found> find(const std::string& path, std::string_view root) {
        std::shared_ptr<const File> file;
        {
            std::list<Entry> dropped;  // closed after the lock is let go
            std::lock_guard<std::mutex> lock(mutex_);
            if (root != root_) {
                dropped.swap(entries_);
                index_.clear();
                return std::nullopt;
            }
            auto it = index_.find(path);
            if (it == index_.end())
                return std::nullopt;
            entries_.splice(entries_.begin(), entries_, it->second);
            file = it->second->file;
        }
        struct stat st;
        int r;
        do {
            r = ::stat(path.c_str(), &st);
        } while (r != 0 && errno == EINTR);
        if (r != 0 || !file->same_file(st)) {
            forget(path, file);
            return std::nullopt;
        }
        return Found{std::move(file), file_sizes(st)};
    }

    // Whether a file is kept for `path` as checked inside `root` (its name is
    // not looked at: find() does that before the file is used).
    bool holds(const std::string& path, std::string_view root) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return root == root_ && index_.count(path) != 0;
    }

    // Keep `file`, opened by `path` and checked inside `root` (a file that is
    // no regular file is not kept).
    void keep(const std::string& path, std::string_view root, std::shared_ptr<const File> file) {
        if (!file->regular() || path.find('\0') != std::string::npos)
            return;
        std::list<Entry> dropped;  // closed after the lock is let go
        std::lock_guard<std::mutex> lock(mutex_);
        if (root != root_) {
            dropped.swap(entries_);
            index_.clear();
            root_ = root;
        }
        auto it = index_.find(path);
        if (it != index_.end()) {
            dropped.splice(dropped.begin(), entries_, it->second);
            index_.erase(it);
        }
        entries_.push_front(Entry{path, std::move(file)});
        index_.emplace(path, entries_.begin());
        while (entries_.size() > capacity_) {
            auto last = std::prev(entries_.end());
            index_.erase(last->path);
            dropped.splice(dropped.begin(), entries_, last);
        }
    }

    // Drop `path` if it is still kept as `file`.
    void forget(const std::string& path, const std::shared_ptr<const File>& file) {
        std::list<Entry> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = index_.find(path);
        if (it != index_.end() && it->second->file == file) {
            dropped.splice(dropped.begin(), entries_, it->second);
            index_.erase(it);
        }
    }

    // Drop every file (each is closed once no read still uses it).
    void clear() {
        std::list<Entry> dropped;
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(entries_);
        index_.clear();
    }

    std::size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_.size();
    }

  private:
    struct Entry {
        std::string path;
        std::shared_ptr<const File> file;
    };
    using Index = std::unordered_map<std::string, std::list<Entry>::iterator>;

    std::size_t capacity_;
    mutable std::mutex mutex_;
    std::string root_;          // the root every kept file was checked inside
    std::list<Entry> entries_;  // most recently used first
    Index index_;
};

}  // namespace ombix::core
