#pragma once
// How task-log text that does not decode is read: strictly, the readers'
// default (the interpreter's decoding error reaches the caller), or with
// every ill-formed sequence replaced by U+FFFD as the interpreter's
// "replace" error handler does, which the log viewer's server asks for
// while it builds an answer, so that one stray byte does not hide a whole
// log.  The choice is the context variable `_decode_errors` of
// ombix.log.commands.archive ("strict" or "replace"): every module that
// decodes task logs reads the same one, and a reader that someone replaced
// but that calls the stock one underneath follows it too.
#include <Python.h>
#include <nanobind/nanobind.h>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

inline constexpr const char* DECODE_ERRORS_MODULE = "ombix.log.commands.archive";
inline constexpr const char* DECODE_ERRORS_NAME = "_decode_errors";

// The context variable, made by the archive module when it loads (looked up
// there once, at first use).
inline PyObject* decode_errors_var() {
    static PyObject* var = nullptr;
    if (!var) {
        nb::object found = nb::module_::import_(DECODE_ERRORS_MODULE).attr(DECODE_ERRORS_NAME);
        if (!PyContextVar_CheckExact(found.ptr()))
            throw nb::type_error("ombix.log.commands.archive._decode_errors is no context variable");
        var = found.release().ptr();  // the module keeps it too
    }
    return var;
}

// Whether text that does not decode is replaced at this moment.
inline bool replacing_decode_errors() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(decode_errors_var(), nullptr, &value) < 0)
        throw nb::python_error();
    bool replace = value && PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "replace") == 0;
    Py_XDECREF(value);
    return replace;
}

// The error handler's name for the interpreter's decoders.
inline const char* decode_errors() { return replacing_decode_errors() ? "replace" : "strict"; }

// Sets the variable for as long as it lives (never across a suspension of
// a coroutine: the variable belongs to the running task's context).
class DecodeErrorsScope {
  public:
    explicit DecodeErrorsScope(bool replace) {
        nb::str value(replace ? "replace" : "strict");
        token_ = PyContextVar_Set(decode_errors_var(), value.ptr());
        if (!token_)
            throw nb::python_error();
    }
    DecodeErrorsScope(const DecodeErrorsScope&) = delete;
    DecodeErrorsScope& operator=(const DecodeErrorsScope&) = delete;
    ~DecodeErrorsScope() {
        KeptError kept;  // an error on its way out stays as it is
        if (PyContextVar_Reset(decode_errors_var(), token_) < 0)
            PyErr_WriteUnraisable(token_);
        Py_DECREF(token_);
    }

  private:
    PyObject* token_ = nullptr;
};

}  // namespace ombix::tk
