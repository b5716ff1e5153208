#pragma once
// Definitions shared by the files of the zarvo module.
#include <ombix/toolkit/toolkit.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ombix::zarvo {
namespace nb = nanobind;

// The module's namespace; constants that callers may patch
// (ZARVO_MSG_SEV_MAP, LOG_SEQUENCE_COUNTER, get_time, logger,
// managed_handlers) are read from it at call time.
extern tk::ModuleGlobals globals;

// Interned texts of the hot paths: attribute names, keys and templates.
struct Names {
    PyObject *name, *levelname, *process, *processName, *thread, *threadName, *msg, *args, *created, *exc_info,
        *exc_text, *stack_info, *message, *asctime, *seqnum, *hostname, *tags, *zarvo_appname, *zarvo_sev,
        *zarvo_msgname, *parts, *pid, *pname, *tid, *tname, *part, *INFO, *get, *upper, *splitlines, *getMessage,
        *usesTime, *formatTime, *converter, *formatException, *formatStack, *formatMessage, *_style, *_fmt,
        *_defaults, *datefmt, *timetuple, *gethostname, *active_count, *__iter__, *__str__, *empty, *newline,
        *asctime_search, *copy, *__init__, *__new__, *_active, *_limbo, *format, *_format, *write, *flush, *filters, *lock, *acquire, *release, *formatter, *stream, *terminator, *emit, *filter, *handleError, *_defaultFormatter, *LOG_SEQUENCE_COUNTER, *ZARVO_MSG_SEV_MAP, *get_time, *part_kwnames, *threading, *socket, *sys, *stdout_, *asctime_search_attr, *time, *strftime, *datetime;
};
extern Names names;
void init_names();

// Classes and functions needed at call time (process lifetime).
struct Refs {
    tk::Keep LogRecord, LogRecord_init, LogRecord_getMessage, Formatter, Formatter_init, Formatter_usesTime,
        Formatter_formatTime, Formatter_formatMessage, PercentStyle, PercentStyle_format, PercentStyle__format,
        PercentStyle_usesTime, time_module, socket, threading, one, empty_tuple;
    tk::Keep object_new, active_count, gethostname, ZarvoLogTags_copy, ZarvoLogRecordPart_init, get_time, defaultdict, count_type;
    tk::Keep ZarvoLogTags, ZarvoLogRecordPart, ZarvoLogRecord, ZarvoLogRecord_iter, ZarvoLogTags_str,
        ZarvoLogFormatter_converter, ZarvoLogFormatter_format, ScreenFormatter, ColouredScreenFormatter, TaskLogFormatter,
        ColouredTaskLogFormatter, ScreenHandler, TaskLogHandler;
    tk::Keep screen_template, task_log_template;
    tk::Keep Handler_handle, Handler_format, Handler_acquire, Handler_release, Filterer_filter, StreamHandler_emit,
        StreamHandler_flush, logging_module;
};
extern Refs refs;

void define_records(nb::module_& m);
void define_formatters(nb::module_& m);
void define_screen_handler(nb::module_& m);
void define_task_log_handler(nb::module_& m);
void define_forked_logs(tk::PyClass& cls);
void define_managed_handlers(nb::module_& m);

// The tags text of a ZarvoLogTags appended to `out` (UTF-8); false when the
// tags need the interpreter's generic path (keys that are not plain text).
// With `plain_only`, also false (`out` as it was) for tags whose text would
// need str() of a value: then no code of the interpreter's objects ran.
bool append_tags_text(std::string& out, PyObject* tags, bool plain_only = false);

// Whether formatter.format is ZarvoLogFormatter's format: found the generic
// way, with no `format` of the instance's own.
bool stock_format(PyObject* formatter);

// ZarvoLogFormatter.format(record); with `terminator`, the text a handler
// writes for a formatter whose format is that one (stock_format): the
// text ending with the terminator (the handler's line end, added in the
// same buffer).  With `utf8`, a
// text made here from the line layouts is appended to it as UTF-8 instead
// and the result is an invalid object; a text the interpreter's code made
// is returned as the str it is.
nb::object format_record(PyObject* self, PyObject* record, PyObject* terminator = nullptr,
                         std::string* utf8 = nullptr);

// The line parts of a record whose message is `message` (built at the
// first call and kept on the record: the record's `parts` as it stands,
// which need not be a tuple), or an invalid object for a message of at most
// one line.  With `built`, the parts built by this call, when they were
// made here as copies of the record's unchanged attributes whose keys are
// all exact text, get the version stamps of their attribute dictionaries
// as built, in order (else none).
nb::object parts_of(PyObject* record, PyObject* message, std::vector<tk::Stamp>* built = nullptr);

// The attribute dictionary of `o` when reading and setting `name` on it is
// reading and setting the dictionary's entry: the generic lookups, no
// attribute of that name along the class's MRO.  Null otherwise.  `attr`,
// when given, keeps the class's lookup of `name` (one per call site).
inline PyObject* plain_attr_dict(PyObject* o, PyObject* name, getattrofunc get, setattrofunc set,
                                 tk::TypeAttr* attr) {
    PyTypeObject* tp = Py_TYPE(o);
    if ((get && tp->tp_getattro != get) || (set && tp->tp_setattro != set) ||
        (attr ? attr->get(tp, name) : tk::type_lookup(tp, name)))
        return nullptr;
    return tk::current_dict(o);
}

// getattr(record, name) for the fields of a record, read from its
// dictionary where that is what the lookup does.
inline nb::object field(PyObject* record, PyObject* name, tk::TypeAttr* attr = nullptr) {
    if (PyObject* d = plain_attr_dict(record, name, PyObject_GenericGetAttr, nullptr, attr)) {
        PyObject* v = PyDict_GetItemWithError(d, name);
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    return nb::getattr(record, name);  // the class's value, or the interpreter's error
}

// setattr(record, name, value) for the fields of a record.
inline void set_field(PyObject* record, PyObject* name, PyObject* value, tk::TypeAttr* attr = nullptr) {
    if (PyObject* d = plain_attr_dict(record, name, nullptr, PyObject_GenericSetAttr, attr)) {
        if (PyDict_SetItem(d, name, value) < 0)
            throw nb::python_error();
        return;
    }
    nb::setattr(record, name, value);
}

// The `coloured` setter of the two handlers: keeps the value and installs a
// new formatter of the matching class (which installs the record factory).
inline void set_coloured_formatter(nb::handle self, nb::handle value, const tk::Keep& coloured,
                                   const tk::Keep& plain) {
    self.attr("_coloured") = value;
    nb::object formatter = tk::truth(self.attr("_coloured")) ? coloured() : plain();
    self.attr("setFormatter")(formatter);
}

// Holds a handler's lock (its acquire/release) for a scope, released on
// every exit.  A failing release cannot be reported from a destructor: it
// is written as unraisable and any error already in flight is kept.
struct HandlerLock {
    nb::handle self;
    explicit HandlerLock(nb::handle s) : self(s) { self.attr("acquire")(); }
    ~HandlerLock() { tk::call_in_cleanup(self, "release"); }
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;
};

// The object a cached view was read from, referred to weakly: `is` holds
// for that very object only, and only while it lives (the reference is
// cleared before its memory is given back, so a later object at the same
// address is never taken for it).  While it holds, the dictionaries the
// object itself keeps are alive, so their stamps can be read; a
// dictionary made in place of a dropped one gets a stamp of its own.
class ViewOwner {
  public:
    ViewOwner() = default;
    ViewOwner(const ViewOwner&) = delete;
    ViewOwner& operator=(const ViewOwner&) = delete;

    bool is(PyObject* o) const { return ref_ && tk::weak_target(ref_) == o; }
    // False (no error set) for an object that takes no weak references.
    bool set(PyObject* o) {
        reset();
        ref_ = PyWeakref_NewRef(o, nullptr);
        if (!ref_)
            PyErr_Clear();
        return ref_ != nullptr;
    }
    void reset() { Py_CLEAR(ref_); }

  private:
    PyObject* ref_ = nullptr;
};

// os.fspath(name) as file-system bytes for the system calls; an embedded
// NUL is the interpreter's ValueError, as open() gives it.
inline std::string fs_path(nb::handle name) {
    std::string path = tk::fs_bytes(name);
    if (path.find('\0') != std::string::npos)
        tk::raise(PyExc_ValueError, "embedded null byte");
    return path;
}

// OSError for a failed system call on the file named `name`.
[[noreturn]] inline void raise_errno(int err, nb::handle name) {
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name.ptr());
    throw nb::python_error();
}

}  // namespace ombix::zarvo
