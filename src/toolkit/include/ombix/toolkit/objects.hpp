#pragma once
// The interpreter's protocols on any object, for C++ code: truth value,
// membership and special-method lookup, with failures raised as the
// interpreter raises them.

#include <nanobind/nanobind.h>

#include <string_view>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// bool(obj).
inline bool truth(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        rethrow();
    return r != 0;
}

// `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        rethrow();
    return r != 0;
}

// The special method `name` of `obj`, looked up on its type and bound to it
// as the interpreter does for statements and operators (the instance
// __dict__ is not consulted); an invalid object when the type has none.
inline nb::object lookup_special(nb::handle obj, const char* name) {
    nb::object key = check(PyUnicode_InternFromString(name));
    PyObject* descr = _PyType_Lookup(Py_TYPE(obj.ptr()), key.ptr());  // borrowed
    if (!descr)
        return nb::object();
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get)
        return nb::borrow(descr);
    return check(get(descr, obj.ptr(), (PyObject*)Py_TYPE(obj.ptr())));
}

// ---- Text as UTF-8 ---------------------------------------------------------

// The UTF-8 bytes of the str `text`, valid while `text` lives (the
// interpreter keeps them with the string); a str that has no UTF-8 form
// (lone surrogates) raises UnicodeEncodeError.
inline std::string_view utf8_view(nb::handle text) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p)
        rethrow();
    return std::string_view(p, (std::size_t)n);
}

}  // namespace ombix::tk
