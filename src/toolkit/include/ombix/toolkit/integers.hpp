#pragma once
// Integers of the interpreter as 64-bit positions and sizes.
//
// Byte positions and sizes come from results files and requests and may be
// any integer.  They are clamped to the 64-bit range: every value past it
// lies beyond the end of any file, so the core's window arithmetic answers
// for the clamped value what it would answer for the exact one.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// The value of `v` when it is an exact int that fits in 64 bits (reading it
// runs no code and cannot fail); none otherwise.
inline std::optional<long long> exact_int64(PyObject* v) noexcept {
    if (!PyLong_CheckExact(v))
        return std::nullopt;
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow)
        return std::nullopt;
    return x;
}

// `value` (an int, or an object with __index__) clamped to the 64-bit range;
// TypeError naming `what` for anything else.
inline std::int64_t clamped_int64(nb::handle value, const char* what) {
    if (!PyLong_Check(value.ptr()) && !PyIndex_Check(value.ptr()))
        raise(PyExc_TypeError, std::string(what) + " must be an integer, not " + Py_TYPE(value.ptr())->tp_name);
    nb::object number = check(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow)
        return overflow > 0 ? INT64_MAX : INT64_MIN;
    if (v == -1 && PyErr_Occurred())
        rethrow();
    return v;
}

// The same for a value that must not be negative: ValueError naming `what`.
inline std::int64_t non_negative_int64(nb::handle value, const char* what) {
    std::int64_t v = clamped_int64(value, what);
    if (v < 0)
        raise(PyExc_ValueError, std::string(what) + " must not be negative, got " +
                                    nb::str(value).c_str());
    return v;
}

}  // namespace ombix::tk
