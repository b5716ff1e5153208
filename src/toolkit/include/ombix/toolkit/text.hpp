#pragma once
// Text between the interpreter and plain C++: UTF-8 views of str objects
// (no copy; valid while the str lives), str objects made from UTF-8, and
// bytes objects filled in place.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <ombix/core/utf8_text.hpp>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// The UTF-8 form of a str, viewed in place.  Anything else is a TypeError;
// a str that has no UTF-8 form (lone surrogates) a UnicodeEncodeError.
inline std::string_view utf8_view(nb::handle text) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p)
        rethrow();
    return {p, (size_t)n};
}

// The UTF-8 view of `text` when it is a str that has one; nothing (and no
// error pending) for any other object, so that the caller can take the
// interpreter's path for it.
inline std::optional<std::string_view> try_utf8_view(nb::handle text) noexcept {
    if (!PyUnicode_Check(text.ptr()))
        return std::nullopt;
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(p, (size_t)n);
}

// The text of an exact str whose characters are all ASCII: its own bytes,
// with no conversion and no error (nothing when it is not one).
inline std::optional<std::string_view> ascii_view(PyObject* text) noexcept {
    if (!PyUnicode_CheckExact(text) || !PyUnicode_IS_ASCII(text))
        return std::nullopt;
    return std::string_view((const char*)PyUnicode_1BYTE_DATA(text), (size_t)PyUnicode_GET_LENGTH(text));
}

// A copy of the UTF-8 form of a str (errors as utf8_view).
inline std::string utf8(nb::handle text) { return std::string(utf8_view(text)); }

// Whether every byte of `bytes` is ASCII; looks eight bytes at a time and
// stops at the first that is not.
inline bool all_ascii(std::string_view bytes) {
    auto p = (const unsigned char*)bytes.data();
    return core::utf8_detail::ascii_run(p, p + bytes.size()) == bytes.size();
}

// The str of bytes the caller knows to be ASCII, copied as they are.
inline nb::str ascii_text(std::string_view bytes) {
    nb::object text = check(PyUnicode_New((Py_ssize_t)bytes.size(), 127));
    std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), bytes.data(), bytes.size());
    return nb::steal<nb::str>(text.release());
}

// The interned str of `text`: a name or key made once and kept by the caller.
inline nb::object interned(const char* text) { return check(PyUnicode_InternFromString(text)); }

// The interned str of a string literal named in the source (its address
// stands for it), made on first use and kept for the process's life.
inline PyObject* literal_key(const char* literal) {
    static std::unordered_map<const char*, PyObject*> made;
    auto found = made.find(literal);
    if (found != made.end())
        return found->second;
    return made.emplace(literal, interned(literal).release().ptr()).first->second;
}

// The str of UTF-8 bytes; bytes that are not UTF-8 are a UnicodeDecodeError.
// Most texts of a log are ASCII: those are copied as they are, without
// decoding.
inline nb::str decode_utf8(std::string_view bytes) {
    if (!all_ascii(bytes))
        return nb::steal<nb::str>(
            check(PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), "strict")).release());
    return ascii_text(bytes);
}

// A new bytes object of `size` bytes not yet written, to be filled in place
// (through PyBytes_AS_STRING) before anything else sees it.
inline nb::object new_bytes(std::size_t size) { return check(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)size)); }

// Give a bytes object made by new_bytes, and held only here, the size
// `size`, its first bytes kept; it may move.
inline void resize_bytes(nb::object& bytes, std::size_t size) {
    PyObject* raw = bytes.release().ptr();
    if (_PyBytes_Resize(&raw, (Py_ssize_t)size) < 0)
        throw nb::python_error();  // the object is gone: `bytes` is left empty
    bytes = nb::steal(raw);
}

// Whether two exact str objects hold the same characters; compares their
// data in place and runs no code.
inline bool same_text(PyObject* a, PyObject* b) noexcept {
    if (a == b)
        return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == (int)PyUnicode_KIND(b) &&
           std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)n * (size_t)kind) == 0;
}

// A new exact str with the characters of the str `text`: a copy that a
// cache can keep without keeping its caller's object alive.
inline nb::object own_copy(PyObject* text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    nb::object copy = check(PyUnicode_New(n, PyUnicode_MAX_CHAR_VALUE(text)));
    if (PyUnicode_CopyCharacters(copy.ptr(), 0, text, 0, n) < 0)
        throw nb::python_error();
    return copy;
}

}  // namespace ombix::tk
