#pragma once
// The task logs a reader object (a FileHandler) keeps open between page
// reads (core::OpenFiles), held by the object itself in its attribute
// `_open_files` as a capsule: every module that reads through the same
// handler shares the set, and the files are closed when the handler is
// gone (or when it is told to let them go).

#include <nanobind/nanobind.h>

#include <ombix/core/open_files.hpp>

#include "errors.hpp"
#include "objects.hpp"

namespace ombix::tk {
namespace nb = nanobind;

inline constexpr const char* OPEN_FILES_ATTRIBUTE = "_open_files";
inline constexpr const char* OPEN_FILES_CAPSULE = "ombix.core.OpenFiles";

// A handler's set, holding the capsule that owns it (drop it with the
// interpreter lock held; the set may be used without the lock).
struct HeldOpenFiles {
    nb::object owner;
    core::OpenFiles* files = nullptr;
    // The function that keeps and reads the files (its identity only): a
    // caller that sees the handler's reader is this one knows that every
    // read checks the file it reads.
    PyObject* reader = nullptr;

    explicit operator bool() const { return files != nullptr; }
    core::OpenFiles* operator->() const { return files; }
};

// The set of `handler`; with `create`, one is made when it has none (an
// object that takes no attributes gets none), for the reading function
// `reader`.  Empty when there is none.
inline HeldOpenFiles open_files_of(nb::handle handler, bool create, nb::handle reader = nb::handle()) {
    static PyObject* name = PyUnicode_InternFromString(OPEN_FILES_ATTRIBUTE);
    PyObject* value = nullptr;
    int found = optional_attr(handler.ptr(), name, &value);
    if (found < 0)
        throw nb::python_error();
    if (found) {
        nb::object held = nb::steal(value);
        if (!PyCapsule_IsValid(held.ptr(), OPEN_FILES_CAPSULE))
            return {};  // something else under that name: nothing is kept
        auto* files = static_cast<core::OpenFiles*>(PyCapsule_GetPointer(held.ptr(), OPEN_FILES_CAPSULE));
        auto* kept_by = static_cast<PyObject*>(PyCapsule_GetContext(held.ptr()));
        return {std::move(held), files, kept_by};
    }
    if (!create)
        return {};
    auto* files = new core::OpenFiles();
    PyObject* capsule = PyCapsule_New(files, OPEN_FILES_CAPSULE, [](PyObject* c) {
        delete static_cast<core::OpenFiles*>(PyCapsule_GetPointer(c, OPEN_FILES_CAPSULE));
    });
    if (!capsule) {
        delete files;
        throw nb::python_error();
    }
    nb::object held = nb::steal(capsule);
    // The reader is one of a module's functions, alive as long as the module.
    if (PyCapsule_SetContext(capsule, reader.ptr()) != 0)
        throw nb::python_error();
    if (PyObject_SetAttr(handler.ptr(), name, held.ptr()) != 0) {
        PyErr_Clear();  // read as before, without keeping files open
        return {};
    }
    return {std::move(held), files, reader.ptr()};
}

// Close every file `handler` keeps open (none kept: nothing to do).
inline void close_open_files(nb::handle handler) {
    if (HeldOpenFiles held = open_files_of(handler, false))
        held->clear();
}

}  // namespace ombix::tk
