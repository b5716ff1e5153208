#pragma once
// Raising and handling Python exceptions from C++.
//
// Module code raises the interpreter's standard exception kinds with exact
// messages through `raise`; it never lets a C++ exception cross into the
// interpreter (`guarded` converts at raw C API entry points; nanobind does
// the same for functions it wraps).  `log_traceback` writes the traceback of
// a handled failure to a logger, as the code of this package does at debug.

#include <nanobind/nanobind.h>

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <string>
#include <string_view>

namespace ombix::tk {
namespace nb = nanobind;

// Raise `type(message)` in the interpreter and unwind the C++ stack.
[[noreturn]] inline void raise(PyObject* type, std::string_view message) {
    PyObject* text = PyUnicode_FromStringAndSize(message.data(), (Py_ssize_t)message.size());
    if (text) {
        PyErr_SetObject(type, text);
        Py_DECREF(text);
    }
    throw nb::python_error();
}

// Raise `type(*args)`, for exceptions whose arguments carry more than a text
// (for example FileNotFoundError(errno, strerror, filename)).
[[noreturn]] inline void raise_args(PyObject* type, nb::handle args_tuple) {
    PyObject* exc = PyObject_Call(type, args_tuple.ptr(), nullptr);
    if (exc) {
        PyErr_SetObject(type, exc);
        Py_DECREF(exc);
    }
    throw nb::python_error();
}

// Raise `exc` (an exception instance) as it stands.
[[noreturn]] inline void raise_object(nb::handle exc) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

// Raise `exc` (an exception instance) as `raise exc from cause` does in an
// except block that handles `cause`: the cause is kept as both __cause__ and
// __context__, and shown as the direct cause.
// Set without PyErr_SetObject, whose chaining would replace that context by
// whatever exception the calling Python code is handling.
[[noreturn]] inline void raise_from(nb::handle exc, nb::handle cause) {
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyException_SetContext(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_Restore(nb::borrow(Py_TYPE(exc.ptr())).release().ptr(), nb::borrow(exc).release().ptr(),
                  PyException_GetTraceback(exc.ptr()));
    throw nb::python_error();
}

// Replaces the message of the exception object `exc` in place: its `args`
// become (text,), and a SyntaxError kind's `msg` becomes `text` too.  The
// object itself, and so its kind, traceback, cause and other attributes,
// stays.
inline void replace_message(nb::handle exc, nb::handle text) {
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_SyntaxError) &&
        PyObject_SetAttrString(exc.ptr(), "msg", text.ptr()) < 0)
        throw nb::python_error();
    if (PyObject_SetAttrString(exc.ptr(), "args", nb::make_tuple(text).ptr()) < 0)
        throw nb::python_error();
}

// Propagate an error already set in the interpreter (after a C API call
// returned NULL or -1).
[[noreturn]] inline void rethrow() { throw nb::python_error(); }

// Returns `p` as a new reference, or propagates the pending Python error.
inline nb::object check(PyObject* p) {
    if (!p)
        throw nb::python_error();
    return nb::steal(p);
}

// Keeps the error being raised (if any) aside while cleanup code runs --
// destructors and finalisers that call into the interpreter -- and puts it
// back when the cleanup ends, so that the cleanup neither loses nor
// replaces it.
class KeptError {
  public:
    KeptError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~KeptError() { PyErr_Restore(type_, value_, traceback_); }
    KeptError(const KeptError&) = delete;
    KeptError& operator=(const KeptError&) = delete;

  private:
    PyObject *type_, *value_, *traceback_;
};

// obj.name() from cleanup code (a destructor: nothing can be raised): the
// error being raised is kept; a failure of the call is written as
// unraisable, or dropped when `report` is false.
inline void call_in_cleanup(nb::handle obj, const char* name, bool report = true) noexcept {
    KeptError kept;
    PyObject* r = PyObject_CallMethod(obj.ptr(), name, nullptr);
    if (r)
        Py_DECREF(r);
    else if (report)
        PyErr_WriteUnraisable(obj.ptr());
    else
        PyErr_Clear();
}

// The exception instance carried by a caught python_error.
inline nb::object exception_of(const nb::python_error& e) { return nb::borrow(e.value()); }

// Set the interpreter's error for a failure of the C++ runtime, worded as
// the interpreter words the same failure.  The runtime's own texts
// ("std::bad_alloc", "basic_string::_M_create", "vector::_M_realloc_insert",
// "stoi", ...) name the library's insides, not what the caller asked for, so
// none of them reaches a message: memory that cannot be had, or a size no
// container can hold, is the interpreter's MemoryError; the other kinds the
// runtime throws get the interpreter's exception kind and a fixed text.  A
// plain std::runtime_error is this package's own and keeps its text.
// `p` must hold a std::exception.
inline void set_error_from_std_exception(const std::exception_ptr& p) noexcept {
    try {
        std::rethrow_exception(p);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range&) {
        PyErr_SetString(PyExc_IndexError, "index out of range");
    } catch (const std::overflow_error&) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert");
    } catch (const std::invalid_argument&) {
        PyErr_SetString(PyExc_ValueError, "invalid value");
    } catch (const std::domain_error&) {
        PyErr_SetString(PyExc_ValueError, "math domain error");
    } catch (const std::range_error&) {
        PyErr_SetString(PyExc_ValueError, "value out of range");
    } catch (const std::system_error& e) {
        errno = e.code().value();
        PyErr_SetFromErrno(PyExc_OSError);
    } catch (const std::runtime_error& e) {  // this package's own failures carry their own text
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const std::bad_cast&) {  // a nanobind conversion that failed without a Python error
        PyErr_SetString(PyExc_TypeError, "an argument or result has an unsupported type");
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "internal error in an extension module");
    }
}

// Set the interpreter's error from the exception being handled; for use in a
// catch (...) block of a raw C API entry point.
inline void set_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (nb::python_error& e) {
        e.restore();
    } catch (const nb::builtin_exception& e) {
        PyObject* type = PyExc_RuntimeError;
        switch (e.type()) {
            case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
            case nb::exception_type::index_error: type = PyExc_IndexError; break;
            case nb::exception_type::key_error: type = PyExc_KeyError; break;
            case nb::exception_type::value_error: type = PyExc_ValueError; break;
            case nb::exception_type::type_error: type = PyExc_TypeError; break;
            case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
            case nb::exception_type::import_error: type = PyExc_ImportError; break;
            case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
            default: break;
        }
        PyErr_SetString(type, e.what());
    } catch (const std::exception&) {
        set_error_from_std_exception(std::current_exception());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown failure in an extension module");
    }
}

// nanobind's hook for the functions and methods it wraps: the same errors
// and wording as at the raw entry points.  Registered by every module at load.
inline void translate_cpp_exception(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (...) {
        set_error_from_current_exception();
    }
}

// The pending Python error, taken out of the interpreter as an exception
// instance (with its traceback attached); null when none is pending.
inline nb::object fetch_exception() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value)
        PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

// isinstance(obj, kind) for a class given as a C API pointer (PyExc_...).
inline bool is_instance(nb::handle obj, PyObject* kind) {
    int r = PyObject_IsInstance(obj.ptr(), kind);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// In a catch (...) block that handles failures the way `except Exception`
// does: the exception being handled, as a Python exception instance.
// Anything outside the Exception family (KeyboardInterrupt, SystemExit,
// asyncio.CancelledError, GeneratorExit) is raised on instead.
inline nb::object caught_exception() {
    set_error_from_current_exception();
    nb::object exc = fetch_exception();
    if (!exc.is_valid())
        raise(PyExc_SystemError, "failure without an exception");
    int r = PyObject_IsInstance(exc.ptr(), PyExc_Exception);
    if (r < 0)
        throw nb::python_error();
    if (r == 0)
        raise_object(exc);
    return exc;
}

// Run `f` at a raw C API entry point: a C++ exception becomes the matching
// Python error and `fail` is returned.
template <typename R, typename F>
R guarded(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_error_from_current_exception();
        return fail;
    }
}

// Log the traceback of a handled failure (an exception instance) on
// `logger` at `level` ("debug" by default), as one message with no logging
// arguments.
inline void log_traceback(nb::handle logger, nb::handle exc, const char* level = "debug") {
    nb::object tb_mod = nb::module_::import_("traceback");
    nb::object lines = tb_mod.attr("format_exception")(exc);
    nb::object text = nb::str("").attr("join")(lines);
    logger.attr(level)(text);
}

inline void log_traceback(nb::handle logger, const nb::python_error& e, const char* level = "debug") {
    log_traceback(logger, nb::handle(e.value()), level);
}

}  // namespace ombix::tk
