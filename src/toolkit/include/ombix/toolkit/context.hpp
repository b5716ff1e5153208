#pragma once
// The `with` statement for C++ code.
//
//   tk::with_context(manager, [&](nb::handle value) { ... });
//
// runs the body as `with manager as value:` does: __enter__ and __exit__ are
// looked up on the manager's type (both before entering), an exception from
// the body -- a C++ one is converted first -- is passed to __exit__ while it
// is the exception being handled (so an exception raised by __exit__ chains
// to it), and is propagated unless __exit__ returns a true value.
//
//   tk::HandlingFailure handling(e);  // in a catch of nb::python_error
//
// makes a caught failure the exception being handled, as the except clause
// of the Python frame that called into C++ would see it (for handlers the
// interpreter's code calls from an except clause).

#include <nanobind/nanobind.h>

#include <string>

#include "errors.hpp"
#include "objects.hpp"

namespace ombix::tk {
namespace nb = nanobind;

namespace detail {
// Makes `exc` the exception being handled (sys.exc_info()) for its lifetime.
class HandlingException {
  public:
    explicit HandlingException(nb::handle exc) : saved_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandlingException() {
        PyErr_SetHandledException(saved_);
        Py_XDECREF(saved_);
    }
    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

  private:
    PyObject* saved_;
};

}  // namespace detail

using detail::HandlingException;

// Puts the entry of the running Python frame at the head of the traceback
// of the exception `exc`, as the interpreter does when an exception raised
// in C reaches a Python frame: code that reads the traceback then finds the
// frame that called into C++, and through it that frame's callers.  Nothing
// changes when no Python frame runs (a call straight from C).
inline void add_traceback_here(nb::handle exc) noexcept {
    PyFrameObject* frame = PyEval_GetFrame();
    if (!frame)
        return;
    KeptError kept;
    PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()), PyException_GetTraceback(exc.ptr()));
    if (PyTraceBack_Here(frame) < 0) {
        PyErr_Clear();
        return;
    }
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (value && traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
}

// Makes the caught failure `e` the exception being handled (sys.exc_info(),
// sys.exception()) for its lifetime, as the except clause of the running
// Python frame would see it: with that frame at the head of its traceback
// (see add_traceback_here).  For handlers that the interpreter's code runs
// from an except clause, such as logging's handleError, which walks the
// traceback to the caller's frames.
class HandlingFailure {
  public:
    explicit HandlingFailure(const nb::python_error& e) : handling_(traced(e.value())) {}

  private:
    static nb::handle traced(nb::handle exc) noexcept {
        add_traceback_here(exc);
        return exc;
    }
    HandlingException handling_;
};

namespace detail {

[[noreturn]] inline void refuse_manager(nb::handle manager, const char* detail) {
    if (PyErr_Occurred())
        rethrow();
    raise(PyExc_TypeError, std::string("'") + Py_TYPE(manager.ptr())->tp_name +
                               "' object does not support the context manager protocol" + detail);
}
}  // namespace detail

template <typename Body>
void with_context(nb::handle manager, Body&& body) {
    nb::object enter = lookup_special(manager, "__enter__");
    if (!enter.is_valid())
        detail::refuse_manager(manager, "");
    nb::object exit = lookup_special(manager, "__exit__");
    if (!exit.is_valid())
        detail::refuse_manager(manager, " (missed __exit__ method)");
    nb::object value = enter();
    try {
        try {
            body(nb::handle(value));
        } catch (nb::python_error&) {
            throw;
        } catch (...) {
            set_error_from_current_exception();
            throw nb::python_error();
        }
    } catch (nb::python_error& e) {
        nb::object tb = e.traceback();
        bool suppressed;
        {
            detail::HandlingException handling(e.value());
            suppressed = truth(exit(e.type(), e.value(), tb.is_valid() ? tb : nb::none()));
        }
        if (!suppressed)
            throw;
        return;
    }
    exit(nb::none(), nb::none(), nb::none());
}

}  // namespace ombix::tk
