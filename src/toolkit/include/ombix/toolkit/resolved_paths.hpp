#pragma once
// Path-like objects resolved for the containment test of the core's paths.hpp.
//
// A path is resolved by the C library when it exists and by the
// interpreter's os.path.realpath otherwise (it resolves what exists and keeps
// the rest as written), so a missing or malformed path fails as the
// interpreter's own file functions make it fail.  RootCache remembers the
// resolved root directory: the same directory is checked on every page read.

#include <nanobind/nanobind.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include <ombix/core/paths.hpp>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// os.fspath(path) as text (bytes decoded with the file-system encoding).
inline nb::object fs_text(nb::handle path) {
    nb::object p = check(PyOS_FSPath(path.ptr()));
    if (PyBytes_Check(p.ptr()))
        return check(PyUnicode_DecodeFSDefaultAndSize(PyBytes_AS_STRING(p.ptr()), PyBytes_GET_SIZE(p.ptr())));
    return p;
}

// os.fspath(path) as file-system bytes (text encoded with the file-system
// encoding).
inline std::string fs_bytes(nb::handle path) {
    nb::object p = check(PyOS_FSPath(path.ptr()));
    if (PyUnicode_Check(p.ptr()))
        p = check(PyUnicode_EncodeFSDefault(p.ptr()));
    return std::string(PyBytes_AS_STRING(p.ptr()), (size_t)PyBytes_GET_SIZE(p.ptr()));
}

// The resolved file-system bytes of `path`, whose bytes are `raw`: realpath(3)
// without the interpreter lock, else os.path.realpath(path).
inline std::string resolve_path(nb::handle path, const std::string& raw) {
    std::optional<std::string> resolved;
    {
        nb::gil_scoped_release unlocked;
        resolved = core::resolve_existing(raw);
    }
    if (resolved)
        return std::move(*resolved);
    return fs_bytes(nb::module_::import_("os.path").attr("realpath")(path));
}

inline std::string resolve_path(nb::handle path) { return resolve_path(path, fs_bytes(path)); }

// The last root directory resolved, for one module (guarded by the
// interpreter lock).  Only an absolute path to an existing directory is
// remembered: a relative one resolves against the working directory of the
// moment, and a missing one may yet be created.
class RootCache {
  public:
    std::string resolve(nb::handle root) {
        std::string dir = fs_bytes(root);
        if (!dir_.empty() && dir_ == dir)
            return resolved_;
        std::string resolved = resolve_path(root, dir);
        if (!dir.empty() && dir.front() == '/' && core::is_directory(resolved)) {
            dir_ = dir;
            resolved_ = resolved;
        }
        return resolved;
    }

  private:
    std::string dir_;
    std::string resolved_;
};

// FileNotFoundError(ENOENT, strerror, path): how a path outside the root is
// refused, exactly as a missing file.
[[noreturn]] inline void raise_missing(nb::handle path) {
    raise_args(PyExc_FileNotFoundError, nb::make_tuple(ENOENT, nb::str(std::strerror(ENOENT)), path));
}

// The OSError of the kind errno `err` names (FileNotFoundError for ENOENT,
// and so on), for a failed system call on `path`.
[[noreturn]] inline void raise_errno(int err, nb::handle path) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    rethrow();
}

}  // namespace ombix::tk
