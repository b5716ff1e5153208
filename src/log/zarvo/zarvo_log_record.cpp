// ZarvoLogRecord, its line parts and its tags: the record factory of the
// process.  Record construction runs inside every logging call, so it is a
// raw vectorcall that keeps only what it stores on the record.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "line_format.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

// --- tags -----------------------------------------------------------------

constexpr int kMaxFastTags = 8;

nb::object tags_str_generic(PyObject* self) {
    if (!tk::truth(self))
        return nb::borrow(names.empty);
    nb::object view = PyDict_Check(self) ? tk::check(PyDict_Items(self))
                                         : tk::check(PyObject_CallMethod(self, "items", nullptr));
    nb::object items = tk::check(PySequence_List(view.ptr()));
    if (PyList_Sort(items.ptr()) < 0)
        throw nb::python_error();
    nb::object text = nb::str("%");
    for (nb::handle pair : items) {
        nb::object piece = nb::str("[") + nb::str(pair[0]) + nb::str("=") + nb::str(pair[1]) + nb::str("]");
        text = text + piece;
    }
    return text + nb::str(": ");
}

PyObject* tags_str(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const slots[] = {"self"};
    return tk::bound_call("ZarvoLogTags.__str__", slots, args, nargsf, kwnames, [](PyObject** a) -> PyObject* {
        PyObject* self = a[0];
        // Called on an object that is not a dictionary: the generic steps
        // give the interpreter's errors.
        if (!PyDict_Check(self))
            return tags_str_generic(self).release().ptr();
        if (PyDict_GET_SIZE(self) == 0)
            return Py_NewRef(names.empty);
        std::string out;
        if (append_tags_text(out, self))
            return tk::decode_utf8(out).release().ptr();
        if (PyErr_Occurred())
            return nullptr;
        return tags_str_generic(self).release().ptr();
    });
}

// A new ZarvoLogTags of the exact class, without running an initialiser.
nb::object new_tags() {
    auto* tp = (PyTypeObject*)refs.ZarvoLogTags.ptr();
    return tk::check(tp->tp_new(tp, refs.empty_tuple.ptr(), nullptr));
}

nb::object tags_copy(nb::handle self) {
    if (!PyDict_Check(self.ptr())) {
        PyErr_Format(PyExc_TypeError, "%.200s() argument after ** must be a mapping, not %.200s",
                     Py_TYPE(self.ptr())->tp_name, Py_TYPE(self.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(self.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            tk::raise(PyExc_TypeError, "keywords must be strings");
    }
    if (Py_TYPE(self.ptr()) == (PyTypeObject*)refs.ZarvoLogTags.ptr()) {
        nb::object copy = new_tags();
        if (PyDict_Update(copy.ptr(), self.ptr()) < 0)
            throw nb::python_error();
        return copy;
    }
    nb::object kwargs = tk::check(PyDict_Copy(self.ptr()));
    return tk::check(PyObject_Call((PyObject*)Py_TYPE(self.ptr()), refs.empty_tuple.ptr(), kwargs.ptr()));
}

// --- application and message names ------------------------------------------

// Logger name -> (application name, message name or None).  The names depend
// on the logger name alone; the cache is bounded so that records made with
// endless distinct names cannot grow it without limit.
tk::Keep name_cache;
constexpr Py_ssize_t kNameCacheLimit = 4096;

bool starts_with(PyObject* s, const char* prefix) {
    nb::object p = nb::str(prefix);
    Py_ssize_t r = PyUnicode_Tailmatch(s, p.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

// The `index`-th piece of `s` split at ".", empty pieces included; the
// empty text when there are fewer pieces.
nb::object component(PyObject* s, int index) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(s);
    Py_ssize_t start = 0;
    for (int i = 0; i < index; ++i) {
        Py_ssize_t dot = PyUnicode_FindChar(s, '.', start, len, 1);
        if (dot == -2)
            throw nb::python_error();
        if (dot < 0)
            return nb::borrow(names.empty);
        start = dot + 1;
    }
    Py_ssize_t end = PyUnicode_FindChar(s, '.', start, len, 1);
    if (end == -2)
        throw nb::python_error();
    if (end < 0)
        end = len;
    return tk::check(PyUnicode_Substring(s, start, end));
}

nb::object upper(nb::handle s) { return tk::check(PyObject_CallMethodNoArgs(s.ptr(), names.upper)); }

// (appname, msgname or None) for a text logger name.
nb::object classify(PyObject* name) {
    nb::object app;
    nb::object msg = nb::none();
    if (PyUnicode_CompareWithASCIIString(name, "__main__") == 0) {
        app = nb::str("SCRIPT");
    } else if (starts_with(name, "ombix.log.tcl.")) {
        app = nb::str("TCL");
        msg = upper(component(name, 3));
    } else if (starts_with(name, "ombix.vetrix.testscript.")) {
        app = nb::str("SCRIPT");
    } else if (starts_with(name, "ombix.") || starts_with(name, "zarvo_shared.") || starts_with(name, "regression.") ||
               starts_with(name, "qel_shared.")) {
        app = component(name, 1);
    } else {
        app = component(name, 0);
    }
    return nb::make_tuple(upper(app), msg);
}

// The last logger name and its (application, message) names: the records of
// one logger share its name (strong references).
struct NamesSeen {
    PyObject *name = nullptr, *pair = nullptr;
} names_seen;

nb::object names_of(PyObject* name) {
    if (!PyUnicode_CheckExact(name))
        return classify(name);
    if (name == names_seen.name)
        return nb::borrow(names_seen.pair);
    PyObject* hit = PyDict_GetItemWithError(name_cache.ptr(), name);
    if (hit)
        return nb::borrow(hit);
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object result = classify(name);
    if (PyDict_GET_SIZE(name_cache.ptr()) >= kNameCacheLimit)
        PyDict_Clear(name_cache.ptr());
    if (PyDict_SetItem(name_cache.ptr(), name, result.ptr()) < 0)
        throw nb::python_error();
    return result;
}

nb::object names_of_logger(PyObject* name) {
    nb::object pair = names_of(name);
    if (PyUnicode_CheckExact(name) && name != names_seen.name) {
        Py_XSETREF(names_seen.name, Py_NewRef(name));
        Py_XSETREF(names_seen.pair, Py_NewRef(pair.ptr()));
    }
    return pair;
}

// --- records ----------------------------------------------------------------

// The module globals a record reads (this module's LOG_SEQUENCE_COUNTER,
// socket, threading and ZARVO_MSG_SEV_MAP, socket.gethostname,
// threading.active_count, _active and _limbo), as last read: valid while
// the three namespaces are unchanged (their stamps), so a record does
// not look them up again.  Only plain modules are kept; anything else is
// read through its attributes at every record.
struct Sources {
    PyObject *zdict = nullptr, *sdict = nullptr, *tdict = nullptr;
    tk::Stamp zver = 0, sver = 0, tver = 0;
    // borrowed from the three dictionaries while their tags hold
    PyObject *counters = nullptr, *gethostname = nullptr, *threading = nullptr, *active_count = nullptr,
             *active = nullptr, *limbo = nullptr, *sev_map = nullptr;
} sources;

const Sources* record_sources() {
    Sources& c = sources;
    if (c.zdict && tk::dict_stamp(c.zdict) == c.zver && tk::dict_stamp(c.sdict) == c.sver &&
        tk::dict_stamp(c.tdict) == c.tver)
        return &c;
    c.zdict = nullptr;
    PyObject* module = globals.module().ptr();
    if (Py_TYPE(module) != &PyModule_Type)
        return nullptr;
    PyObject* zd = PyModule_GetDict(module);
    PyObject* counters = tk::dict_item(zd, names.LOG_SEQUENCE_COUNTER);
    PyObject* socket = tk::dict_item(zd, names.socket);
    PyObject* threading = tk::dict_item(zd, names.threading);
    PyObject* sev_map = tk::dict_item(zd, names.ZARVO_MSG_SEV_MAP);
    if (!counters || !socket || !threading || !sev_map || Py_TYPE(socket) != &PyModule_Type ||
        Py_TYPE(threading) != &PyModule_Type)
        return nullptr;
    PyObject* sd = PyModule_GetDict(socket);
    PyObject* td = PyModule_GetDict(threading);
    PyObject* gethostname = tk::dict_item(sd, names.gethostname);
    PyObject* active_count = tk::dict_item(td, names.active_count);
    if (!gethostname || !active_count)
        return nullptr;
    c.counters = counters;
    c.gethostname = gethostname;
    c.threading = threading;
    c.active_count = active_count;
    c.active = tk::dict_item(td, names._active);
    c.limbo = tk::dict_item(td, names._limbo);
    c.sev_map = sev_map;
    c.zdict = zd;
    c.sdict = sd;
    c.tdict = td;
    c.zver = tk::dict_stamp(zd);
    c.sver = tk::dict_stamp(sd);
    c.tver = tk::dict_stamp(td);
    return &c;
}

nb::object draw_seqnum(PyObject* process) {
    const Sources* src = record_sources();
    if (src && Py_TYPE(src->counters) == (PyTypeObject*)refs.defaultdict.ptr() &&
        (PyLong_CheckExact(process) || process == Py_None)) {
        // The counter already made for the process: what the map's own
        // lookup gives, hashing an integer or None runs no code.
        PyObject* counter = PyDict_GetItemWithError(src->counters, process);
        if (counter) {
            nb::object held = nb::borrow(counter);
            return tk::next(counter);
        }
        if (PyErr_Occurred())
            throw nb::python_error();
    }
    nb::object counters = src ? nb::borrow(src->counters)
                              : tk::module_attr(globals.module().ptr(), names.LOG_SEQUENCE_COUNTER);
    nb::object counter = tk::check(PyObject_GetItem(counters.ptr(), process));
    return tk::next(counter.ptr());
}

// threading.active_count() > 1.  The standard function counts the
// threads in two registries under a lock; holding the interpreter lock, the
// two sizes are read here directly.  A replaced function is called.
int several_threads() {
    const Sources* src = record_sources();
    if (src && src->active_count == refs.active_count.ptr() && src->threading == refs.threading.ptr() &&
        src->active && src->limbo && PyDict_CheckExact(src->active) && PyDict_CheckExact(src->limbo))
        return PyDict_GET_SIZE(src->active) + PyDict_GET_SIZE(src->limbo) > 1;
    nb::object threading = tk::module_attr(globals.module().ptr(), names.threading);
    nb::object active_count = tk::module_attr(threading.ptr(), names.active_count);
    if (active_count.ptr() == refs.active_count.ptr() && threading.ptr() == refs.threading.ptr()) {
        nb::object active = tk::module_attr(threading.ptr(), names._active);
        nb::object limbo = tk::module_attr(threading.ptr(), names._limbo);
        if (PyDict_CheckExact(active.ptr()) && PyDict_CheckExact(limbo.ptr()))
            return PyDict_GET_SIZE(active.ptr()) + PyDict_GET_SIZE(limbo.ptr()) > 1;
    }
    nb::object active = tk::check(PyObject_CallNoArgs(active_count.ptr()));
    int several = PyObject_RichCompareBool(active.ptr(), refs.one.ptr(), Py_GT);
    if (several < 0)
        throw nb::python_error();
    return several;
}

// socket.gethostname().  With the standard function in place the name is
// read here directly, at most once a second (a system call per record
// costs as much as the rest of the record), and the text object is reused
// while the name stays the same.  A replaced function is called for every
// record.
struct HostName {
    char last[1024] = {};
    PyObject* text = nullptr;  // process lifetime
    struct timespec read_at = {};
} host_cache;

void forget_host_name() { host_cache.read_at = {}; }

bool host_name_fresh() {
    static bool registered = (::pthread_atfork(nullptr, nullptr, &forget_host_name), true);
    (void)registered;
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const HostName& c = host_cache;
    if (!c.text || (c.read_at.tv_sec == 0 && c.read_at.tv_nsec == 0))
        return false;
    long long elapsed_ns = (long long)(now.tv_sec - c.read_at.tv_sec) * 1000000000LL + (now.tv_nsec - c.read_at.tv_nsec);
    return elapsed_ns >= 0 && elapsed_ns < 1000000000LL;
}

nb::object host_name() {
    const Sources* src = record_sources();
    nb::object fn = src ? nb::borrow(src->gethostname)
                        : tk::module_attr(tk::module_attr(globals.module().ptr(), names.socket).ptr(), names.gethostname);
    if (fn.ptr() != refs.gethostname.ptr())
        return tk::check(PyObject_CallNoArgs(fn.ptr()));
    if (PySys_Audit("socket.gethostname", nullptr) < 0)
        throw nb::python_error();
    if (host_name_fresh())
        return nb::borrow(host_cache.text);
    char buf[1024];
    if (gethostname(buf, sizeof buf - 1) < 0)
        return tk::check(PyObject_CallNoArgs(fn.ptr()));  // the interpreter reports the error
    buf[sizeof buf - 1] = '\0';
    HostName& c = host_cache;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &c.read_at);
    if (c.text && std::strcmp(buf, c.last) == 0)
        return nb::borrow(c.text);
    nb::object text = tk::check(PyUnicode_DecodeFSDefault(buf));
    std::memcpy(c.last, buf, sizeof buf);
    Py_XSETREF(c.text, Py_NewRef(text.ptr()));
    return text;
}

// The severity of the last level name, while the severity map is unchanged
// (strong references, process lifetime).
struct SevSeen {
    PyObject *levelname = nullptr, *sev = nullptr, *map = nullptr;
    tk::Stamp map_version = 0;
} sev_seen;

// The record's own fields after the base ones, from the values the base
// initialisation gave.  `dict` is the record's attribute dictionary being
// built (the stock path), or null to set them as attributes.
void fill_fields(PyObject* self, PyObject* dict, PyObject* process, PyObject* process_name, PyObject* thread,
                 PyObject* thread_name, PyObject* name, PyObject* levelname) {
    auto put = [&](PyObject* key, PyObject* value) {
        if (dict ? PyDict_SetItem(dict, key, value) < 0 : PyObject_SetAttr(self, key, value) < 0)
            throw nb::python_error();
    };
    put(names.seqnum, draw_seqnum(process).ptr());
    put(names.hostname, host_name().ptr());

    nb::object tags = new_tags();
    if (PyDict_SetItem(tags.ptr(), names.pid, process) < 0 ||
        PyDict_SetItem(tags.ptr(), names.pname, process_name) < 0)
        throw nb::python_error();
    if (several_threads()) {
        nb::object tid = thread ? nb::borrow(thread) : nb::getattr(self, names.thread);
        nb::object tname = thread_name ? nb::borrow(thread_name) : nb::getattr(self, names.threadName);
        if (PyDict_SetItem(tags.ptr(), names.tid, tid.ptr()) < 0 ||
            PyDict_SetItem(tags.ptr(), names.tname, tname.ptr()) < 0)
            throw nb::python_error();
    }
    put(names.tags, tags.ptr());

    // A logger name that is not text (logging.makeLogRecord passes None)
    // gets empty application and message names.
    nb::object app, msgname;
    if (PyUnicode_Check(name)) {
        nb::object pair = names_of_logger(name);
        app = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0));
        msgname = nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1));
    } else {
        app = nb::borrow(names.empty);
        msgname = nb::borrow(names.empty);
    }
    put(names.zarvo_appname, app.ptr());

    const Sources* src = record_sources();
    nb::object sev_map = src ? nb::borrow(src->sev_map)
                             : tk::module_attr(globals.module().ptr(), names.ZARVO_MSG_SEV_MAP);
    nb::object info;
    if (PyDict_CheckExact(sev_map.ptr())) {
        // map["INFO"] is evaluated first, and fails first, as in map.get(name, map["INFO"])
        PyObject* v = PyDict_GetItemWithError(sev_map.ptr(), names.INFO);
        if (!v) {
            if (!PyErr_Occurred())
                PyErr_SetObject(PyExc_KeyError, names.INFO);
            throw nb::python_error();
        }
        info = nb::borrow(v);
    } else {
        info = tk::check(PyObject_GetItem(sev_map.ptr(), names.INFO));
    }
    nb::object sev;
    SevSeen& seen = sev_seen;
    if (PyDict_CheckExact(sev_map.ptr()) && seen.sev && seen.levelname == levelname && seen.map == sev_map.ptr() &&
        tk::dict_stamp(sev_map.ptr()) == seen.map_version) {
        sev = nb::borrow(seen.sev);
    } else if (PyDict_CheckExact(sev_map.ptr())) {
        PyObject* v = tk::dict_item(sev_map.ptr(), levelname);
        sev = v ? nb::borrow(v) : info;
        // Looking an exact text up runs no code: the map is as read.
        if (PyUnicode_CheckExact(levelname)) {
            Py_XSETREF(seen.levelname, Py_NewRef(levelname));
            Py_XSETREF(seen.sev, Py_NewRef(sev.ptr()));
            seen.map = sev_map.ptr();
            seen.map_version = tk::dict_stamp(sev_map.ptr());
        }
    } else {
        sev = tk::check(PyObject_CallMethodObjArgs(sev_map.ptr(), names.get, levelname, info.ptr(), nullptr));
    }
    put(names.zarvo_sev, sev.ptr());
    put(names.zarvo_msgname, msgname.is_none() ? levelname : msgname.ptr());
}

void fill_record(PyObject* self) {
    nb::object process = nb::getattr(self, names.process);
    nb::object process_name = nb::getattr(self, names.processName);
    nb::object name = nb::getattr(self, names.name);
    nb::object levelname = nb::getattr(self, names.levelname);
    fill_fields(self, nullptr, process.ptr(), process_name.ptr(), nullptr, nullptr, name.ptr(), levelname.ptr());
}

// --- the base record's fields, built here --------------------------------
//
// LogRecord.__init__ of this interpreter, step by step, for an exact
// ZarvoLogRecord while every function it calls is the stock one (read from
// the logging module at every record, as the Python code reads them).
// Anything patched or unusual takes the interpreter's own initialiser.

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#define OMBIX_STOCK_RECORD 1
#endif

#ifdef OMBIX_STOCK_RECORD
struct Stock {
    tk::Keep logging, time_time, getLevelName, basename, splitext, getpid, get_ident, current_thread,
        thread_name, mp_current_process, mp_process, process_name;
    PyObject *k_time, *k_getLevelName, *k_os, *k_path, *k_basename, *k_splitext, *k_getpid, *k_threading,
        *k_get_ident, *k_current_thread, *k_sys, *k_modules, *k_multiprocessing, *k_current_process,
        *k_logThreads, *k_logMultiprocessing, *k_logProcesses, *k_startTime, *k_levelToName, *k_nameToLevel,
        *k_collections, *k_abc, *k_Mapping, *k_name_, *k_current_process_, *k_MainProcess, *k_levelno,
        *k_pathname, *k_filename, *k_module, *k_lineno, *k_funcName, *k_msecs, *k_relativeCreated, *k_level_fmt,
        *k_unknown_module;
    bool ready = false;
} stock;

PyObject* intern_key(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o)
        throw nb::python_error();
    return o;  // process lifetime
}

void init_stock(nb::handle logging) {
    Stock& k = stock;
    k.logging = logging;
    nb::object os = nb::module_::import_("os");
    nb::object threading = nb::module_::import_("threading");
    nb::object mp = nb::module_::import_("multiprocessing");
    k.time_time = nb::module_::import_("time").attr("time");
    k.getLevelName = logging.attr("getLevelName");
    k.basename = os.attr("path").attr("basename");
    k.splitext = os.attr("path").attr("splitext");
    k.getpid = os.attr("getpid");
    k.get_ident = threading.attr("get_ident");
    k.current_thread = threading.attr("current_thread");
    k.thread_name = nb::borrow(tk::type_lookup((PyTypeObject*)threading.attr("Thread").ptr(), intern_key("name")));
    k.mp_current_process = mp.attr("current_process");
    k.mp_process = nb::module_::import_("multiprocessing.process");
    k.process_name =
        nb::borrow(tk::type_lookup((PyTypeObject*)k.mp_process.attr("BaseProcess").ptr(), intern_key("name")));
    k.k_time = intern_key("time");
    k.k_getLevelName = intern_key("getLevelName");
    k.k_os = intern_key("os");
    k.k_path = intern_key("path");
    k.k_basename = intern_key("basename");
    k.k_splitext = intern_key("splitext");
    k.k_getpid = intern_key("getpid");
    k.k_threading = intern_key("threading");
    k.k_get_ident = intern_key("get_ident");
    k.k_current_thread = intern_key("current_thread");
    k.k_sys = intern_key("sys");
    k.k_modules = intern_key("modules");
    k.k_multiprocessing = intern_key("multiprocessing");
    k.k_current_process = intern_key("current_process");
    k.k_logThreads = intern_key("logThreads");
    k.k_logMultiprocessing = intern_key("logMultiprocessing");
    k.k_logProcesses = intern_key("logProcesses");
    k.k_startTime = intern_key("_startTime");
    k.k_levelToName = intern_key("_levelToName");
    k.k_nameToLevel = intern_key("_nameToLevel");
    k.k_collections = intern_key("collections");
    k.k_abc = intern_key("abc");
    k.k_Mapping = intern_key("Mapping");
    k.k_name_ = intern_key("_name");
    k.k_current_process_ = intern_key("_current_process");
    k.k_MainProcess = intern_key("MainProcess");
    k.k_levelno = intern_key("levelno");
    k.k_pathname = intern_key("pathname");
    k.k_filename = intern_key("filename");
    k.k_module = intern_key("module");
    k.k_lineno = intern_key("lineno");
    k.k_funcName = intern_key("funcName");
    k.k_msecs = intern_key("msecs");
    k.k_relativeCreated = intern_key("relativeCreated");
    k.k_level_fmt = intern_key("Level %s");
    k.k_unknown_module = intern_key("Unknown module");
    k.ready = true;
}

// A global of a plain module, borrowed; null when absent or not a plain module.
PyObject* global_of(PyObject* module, PyObject* key) {
    if (!module || Py_TYPE(module) != &PyModule_Type)
        return nullptr;
    PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), key);
    if (!v)
        PyErr_Clear();
    return v;
}

// A value from an instance's own dictionary (borrowed), or null.
PyObject* own_attr(PyObject* obj, PyObject* key) {
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    PyObject* d = nullptr;
    if (dictptr)
        d = *dictptr;
    if (!d) {
        if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT))
            return nullptr;
        PyObject* got = PyObject_GenericGetDict(obj, nullptr);
        if (!got) {
            PyErr_Clear();
            return nullptr;
        }
        PyObject* v = PyDict_GetItemWithError(got, key);
        Py_DECREF(got);  // the instance keeps its dictionary
        if (!v)
            PyErr_Clear();
        return v;
    }
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v)
        PyErr_Clear();
    return v;
}

// The process id as an object, asked of the system once per process (a
// forked child forgets the parent's).
long cached_pid = -1;
void forget_pid() { cached_pid = -1; }

nb::object process_id() {
    static long last = -1;
    static PyObject* text = nullptr;  // process lifetime
    if (cached_pid < 0) {
        static bool registered = (::pthread_atfork(nullptr, nullptr, &forget_pid), true);
        (void)registered;
        cached_pid = (long)::getpid();
    }
    long pid = cached_pid;
    if (pid != last || !text) {
        PyObject* v = PyLong_FromLong(pid);
        if (!v)
            throw nb::python_error();
        Py_XSETREF(text, v);
        last = pid;
    }
    return nb::borrow(text);
}

// name.rpartition("/")[2] for posixpath.basename of a text path.
nb::object base_name(PyObject* p) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(p);
    Py_ssize_t i = PyUnicode_FindChar(p, '/', 0, len, -1);
    if (i == -2)
        throw nb::python_error();
    return tk::check(PyUnicode_Substring(p, i + 1, len));
}

// posixpath.splitext(name)[0] of a text name without "/".
nb::object stem(PyObject* p) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(p);
    Py_ssize_t dot = PyUnicode_FindChar(p, '.', 0, len, -1);
    if (dot == -2)
        throw nb::python_error();
    if (dot > 0) {
        int kind = PyUnicode_KIND(p);
        const void* data = PyUnicode_DATA(p);
        for (Py_ssize_t i = 0; i < dot; ++i)
            if (PyUnicode_READ(kind, data, i) != '.')
                return tk::check(PyUnicode_Substring(p, 0, dot));
    }
    return nb::borrow(p);
}

// The module globals that LogRecord.__init__ reads, checked to be the
// stock ones.  The check is redone only when one of the dictionaries it
// read has changed since (their stamps).
struct Globals {
    static constexpr int kWatched = 10;
    PyObject* dicts[kWatched] = {};
    tk::Stamp versions[kWatched] = {};
    int count = 0;
    bool stock = false;
    PyObject *os, *threading, *sys, *start_time, *log_threads, *log_mp, *log_processes, *level_to_name,
        *name_to_level, *active, *modules, *mp, *current_process;

    void watch_dict(PyObject* d) {
        if (count < kWatched && d && PyDict_Check(d)) {
            dicts[count] = d;
            versions[count] = tk::dict_stamp(d);
            ++count;
        }
    }
    void watch(PyObject* module) {
        if (module && Py_TYPE(module) == &PyModule_Type)
            watch_dict(PyModule_GetDict(module));
    }
    bool unchanged() const {
        if (count == 0)
            return false;
        for (int i = 0; i < count; ++i)
            if (tk::dict_stamp(dicts[i]) != versions[i])
                return false;
        return true;
    }
} globals_seen;

bool check_globals() {
    Stock& k = stock;
    Globals& g = globals_seen;
    g.count = 0;
    PyObject* logging = k.logging.ptr();
    g.watch(logging);
    PyObject* time_mod = global_of(logging, k.k_time);
    g.os = global_of(logging, k.k_os);
    PyObject* os_path = global_of(g.os, k.k_path);
    g.threading = global_of(logging, k.k_threading);
    g.sys = global_of(logging, k.k_sys);
    g.watch(time_mod);
    g.watch(g.os);
    g.watch(os_path);
    g.watch(g.threading);
    g.watch(g.sys);
    g.start_time = global_of(logging, k.k_startTime);
    g.log_threads = global_of(logging, k.k_logThreads);
    g.log_mp = global_of(logging, k.k_logMultiprocessing);
    g.log_processes = global_of(logging, k.k_logProcesses);
    g.level_to_name = global_of(logging, k.k_levelToName);
    g.name_to_level = global_of(logging, k.k_nameToLevel);
    g.active = global_of(g.threading, names._active);
    g.modules = global_of(g.sys, k.k_modules);
    g.watch_dict(g.modules);
    g.mp = nullptr;
    if (g.modules && PyDict_CheckExact(g.modules)) {
        g.mp = PyDict_GetItemWithError(g.modules, k.k_multiprocessing);
        if (!g.mp)
            PyErr_Clear();
    }
    g.watch(g.mp);
    g.watch(k.mp_process.ptr());
    g.current_process = nullptr;
    if (g.mp && global_of(g.mp, k.k_current_process) == k.mp_current_process.ptr())
        g.current_process = global_of(k.mp_process.ptr(), k.k_current_process_);
    int expected = 8 + (g.mp && Py_TYPE(g.mp) == &PyModule_Type ? 1 : 0);
    return global_of(time_mod, k.k_time) == k.time_time.ptr() &&
           global_of(logging, k.k_getLevelName) == k.getLevelName.ptr() &&
           global_of(os_path, k.k_basename) == k.basename.ptr() &&
           global_of(os_path, k.k_splitext) == k.splitext.ptr() && global_of(g.os, k.k_getpid) == k.getpid.ptr() &&
           global_of(g.threading, k.k_get_ident) == k.get_ident.ptr() &&
           global_of(g.threading, k.k_current_thread) == k.current_thread.ptr() && g.start_time &&
           PyFloat_CheckExact(g.start_time) && g.sys && g.log_threads && g.log_mp && g.log_processes &&
           g.modules && PyDict_CheckExact(g.modules) && g.count == expected;
}

// The level name of the last exact integer level, while the two level
// tables are unchanged (strong references, process lifetime).
struct LevelName {
    PyObject *level = nullptr, *name = nullptr;
    PyObject *to_name = nullptr, *to_level = nullptr;
    tk::Stamp to_name_version = 0, to_level_version = 0;
} level_name;

// The file and module names of the last text path (strong references).
struct FileNames {
    PyObject *path = nullptr, *filename = nullptr, *module = nullptr;
} file_names;

// Whether no class along the record class's MRO has an attribute named
// as one of the record's fields, decided once per version of the class.
bool plain_fields(PyTypeObject* tp) {
    static PyTypeObject* type = nullptr;
    static tk::Stamp version = 0;
    static bool plain = false;
    if (!version || tp != type || tk::type_stamp(tp) != version) {
        Stock& k = stock;
        plain = true;
        for (PyObject* key : {names.name, names.msg, names.args, names.levelname, k.k_levelno, k.k_pathname,
                              k.k_filename, k.k_module, names.exc_info, names.exc_text, names.stack_info, k.k_lineno,
                              k.k_funcName, names.created, k.k_msecs, k.k_relativeCreated, names.thread,
                              names.threadName, names.processName, names.process, names.seqnum, names.hostname,
                              names.tags, names.zarvo_appname, names.zarvo_sev, names.zarvo_msgname})
            plain = plain && tk::type_lookup(tp, key) == nullptr;
        // The lookups give the class a version tag when it has none.
        type = tp;
        version = tk::type_stamp(tp);
    }
    return plain;
}

bool stock_globals() {
    Globals& g = globals_seen;
    if (!g.unchanged())
        g.stock = check_globals();
    return g.stock;
}

// LogRecord.__init__(self, name, level, pathname, lineno, msg, args,
// exc_info, func=None, sinfo=None) and the record's own fields, as one new
// attribute dictionary in the order the two initialisers give; false when
// the interpreter's initialiser must run instead (nothing done then).
bool stock_record_init(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kwnames) {
    Stock& k = stock;
    PyTypeObject* tp = Py_TYPE(self);
    if (!k.ready || kwnames || n < 7 || n > 9 || tp != (PyTypeObject*)refs.ZarvoLogRecord.ptr() ||
        tp->tp_setattro != PyObject_GenericSetAttr ||
        tk::type_lookup((PyTypeObject*)refs.LogRecord.ptr(), names.__init__) != refs.LogRecord_init.ptr())
        return false;
    if (!stock_globals())
        return false;
    Globals& g = globals_seen;
    PyObject* logging = k.logging.ptr();
    // Code of the arguments' own objects (their truth, length, hash or
    // text) may run below and change the globals read here: the values are
    // held, and the switches are read again where the namespaces changed
    // meanwhile, at the point the interpreter's initialiser reads them.
    nb::object os = nb::borrow(g.os);
    nb::object start_time_held = nb::borrow(g.start_time);
    PyObject* start_time = start_time_held.ptr();
    auto switch_value = [&](PyObject* seen, PyObject* key) {
        return g.unchanged() ? nb::borrow(seen) : nb::getattr(logging, key);
    };

    PyObject* name = a[0];
    PyObject* level = a[1];
    PyObject* pathname = a[2];
    PyObject* lineno = a[3];
    PyObject* msg = a[4];
    PyObject* args = a[5];
    PyObject* exc_info = a[6];
    PyObject* func = n > 7 ? a[7] : Py_None;
    PyObject* sinfo = n > 8 ? a[8] : Py_None;

    nb::object ct = tk::check(PyObject_CallNoArgs(k.time_time.ptr()));
    // Stored in the order the interpreter's initialisers store them.  With
    // no class attribute of these names, setting an attribute is storing it
    // in the instance's dictionary: the dictionary (sharing the class's
    // keys, as the attribute storage it is made from) is filled directly.
    nb::object dict_held;
    if (plain_fields(tp))
        dict_held = tk::check(PyObject_GenericGetDict(self, nullptr));
    PyObject* dict = dict_held.ptr();
    auto put = [&](PyObject* key, PyObject* value) {
        if (dict ? PyDict_SetItem(dict, key, value) < 0 : PyObject_GenericSetAttr(self, key, value) < 0)
            throw nb::python_error();
    };
    put(names.name, name);
    put(names.msg, msg);
    nb::object the_args = nb::borrow(args);
    if (!(PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 0) && tk::truth(args)) {
        Py_ssize_t len = PyObject_Length(args);
        if (len < 0)
            throw nb::python_error();
        if (len == 1) {
            nb::object zero = tk::check(PyLong_FromLong(0));
            nb::object first = tk::check(PyObject_GetItem(args, zero.ptr()));
            nb::object collections = tk::check(PyObject_GetAttr(logging, k.k_collections));
            nb::object abc = nb::getattr(collections.ptr(), k.k_abc);
            nb::object mapping = nb::getattr(abc.ptr(), k.k_Mapping);
            int is_mapping = PyObject_IsInstance(first.ptr(), mapping.ptr());
            if (is_mapping < 0)
                throw nb::python_error();
            if (is_mapping && tk::truth(first))
                the_args = first;
        }
    }
    put(names.args, the_args.ptr());
    nb::object levelname;
    {
        stock_globals();  // the namespaces as they are now (code may have run)
        PyObject* to_name = globals_seen.level_to_name;
        PyObject* to_level = globals_seen.name_to_level;
        LevelName& c = level_name;
        if (!to_name || !to_level || !PyDict_CheckExact(to_name) || !PyDict_CheckExact(to_level)) {
            levelname = tk::check(PyObject_CallOneArg(k.getLevelName.ptr(), level));
        } else if (c.name && level == c.level && to_name == c.to_name && to_level == c.to_level &&
                   tk::dict_stamp(to_name) == c.to_name_version && tk::dict_stamp(to_level) == c.to_level_version) {
            levelname = nb::borrow(c.name);
        } else {
            for (PyObject* table : {to_name, to_level}) {
                PyObject* v = PyDict_GetItemWithError(table, level);
                if (v && v != Py_None) {
                    levelname = nb::borrow(v);
                    break;
                }
                if (!v && PyErr_Occurred())
                    throw nb::python_error();
            }
            if (!levelname.is_valid())
                levelname = tk::check(PyUnicode_Format(k.k_level_fmt, level));
            // An exact integer level: looking it up ran no code, so the
            // two tables are as read.
            if (PyLong_CheckExact(level) && PyUnicode_CheckExact(levelname.ptr())) {
                Py_XSETREF(c.level, Py_NewRef(level));
                Py_XSETREF(c.name, Py_NewRef(levelname.ptr()));
                c.to_name = to_name;
                c.to_level = to_level;
                c.to_name_version = tk::dict_stamp(to_name);
                c.to_level_version = tk::dict_stamp(to_level);
            }
        }
    }
    put(names.levelname, levelname.ptr());
    put(k.k_levelno, level);
    put(k.k_pathname, pathname);
    if (PyUnicode_CheckExact(pathname)) {
        // Records of one call site share their path: its two texts are kept.
        FileNames& c = file_names;
        if (pathname != c.path) {
            nb::object filename = base_name(pathname);
            nb::object module = stem(filename.ptr());
            Py_XSETREF(c.path, Py_NewRef(pathname));
            Py_XSETREF(c.filename, filename.release().ptr());
            Py_XSETREF(c.module, module.release().ptr());
        }
        nb::object filename = nb::borrow(c.filename), module = nb::borrow(c.module);
        put(k.k_filename, filename.ptr());
        put(k.k_module, module.ptr());
    } else {
        nb::object filename, module;
        PyObject* f = PyObject_CallOneArg(k.basename.ptr(), pathname);
        if (f) {
            filename = nb::steal(f);
            PyObject* parts = PyObject_CallOneArg(k.splitext.ptr(), filename.ptr());
            if (parts) {
                nb::object held = nb::steal(parts);
                PyObject* first = PySequence_GetItem(parts, 0);
                if (first)
                    module = nb::steal(first);
            }
        }
        if (!module.is_valid()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
                !PyErr_ExceptionMatches(PyExc_AttributeError))
                throw nb::python_error();
            PyErr_Clear();
            filename = nb::borrow(pathname);
            module = nb::borrow(k.k_unknown_module);
        }
        put(k.k_filename, filename.ptr());
        put(k.k_module, module.ptr());
    }
    put(names.exc_info, exc_info);
    put(names.exc_text, Py_None);
    put(names.stack_info, sinfo);
    put(k.k_lineno, lineno);
    put(k.k_funcName, func);
    put(names.created, ct.ptr());
    double t = PyFloat_AsDouble(ct.ptr());
    if (t == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    volatile double frac = t - std::trunc(t);
    volatile double ms = frac * 1000.0;
    nb::object msecs = tk::check(PyFloat_FromDouble(std::trunc(ms) + 0.0));
    put(k.k_msecs, msecs.ptr());
    volatile double rel = (t - PyFloat_AS_DOUBLE(start_time)) * 1000.0;
    nb::object relative = tk::check(PyFloat_FromDouble(rel));
    put(k.k_relativeCreated, relative.ptr());

    nb::object thread = nb::none(), thread_name = nb::none();
    if (tk::truth(switch_value(g.log_threads, k.k_logThreads))) {
        thread = tk::check(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
        PyObject* active = g.unchanged() ? g.active : nullptr;
        PyObject* current = nullptr;
        if (active && PyDict_CheckExact(active)) {
            current = tk::dict_item(active, thread.ptr());
        }
        nb::object t_obj = current ? nb::borrow(current) : tk::check(PyObject_CallNoArgs(k.current_thread.ptr()));
        PyObject* own = tk::type_lookup(Py_TYPE(t_obj.ptr()), stock.k_name_) == nullptr &&
                                tk::type_lookup(Py_TYPE(t_obj.ptr()), names.name) == k.thread_name.ptr()
                            ? own_attr(t_obj.ptr(), k.k_name_)
                            : nullptr;
        thread_name = own ? nb::borrow(own) : nb::getattr(t_obj.ptr(), names.name);
    }
    put(names.thread, thread.ptr());
    put(names.threadName, thread_name.ptr());

    nb::object process_name = nb::none();
    if (tk::truth(switch_value(g.log_mp, k.k_logMultiprocessing))) {
        process_name = nb::borrow(k.k_MainProcess);
        if (!g.unchanged())
            stock_globals();  // the namespaces as they are now
        nb::object mp_held = nb::borrow(globals_seen.mp);
        PyObject* mp = globals_seen.mp;
        if (mp && mp != Py_None) {
            PyObject* own = nullptr;
            PyObject* proc = globals_seen.current_process;
            if (proc && tk::type_lookup(Py_TYPE(proc), names.name) == k.process_name.ptr() &&
                tk::type_lookup(Py_TYPE(proc), k.k_name_) == nullptr)
                own = own_attr(proc, k.k_name_);
            if (own) {
                process_name = nb::borrow(own);
            } else {
                PyObject* got = nullptr;
                PyObject* cp = PyObject_GetAttr(mp, k.k_current_process);
                if (cp) {
                    PyObject* p = PyObject_CallNoArgs(cp);
                    Py_DECREF(cp);
                    if (p) {
                        got = PyObject_GetAttr(p, names.name);
                        Py_DECREF(p);
                    }
                }
                if (got)
                    process_name = nb::steal(got);
                else if (PyErr_ExceptionMatches(PyExc_Exception))
                    PyErr_Clear();
                else
                    throw nb::python_error();
            }
        }
    }
    put(names.processName, process_name.ptr());

    nb::object process = nb::none();
    // os.getpid was found the stock one, in an os namespace unchanged since.
    if (tk::truth(switch_value(g.log_processes, k.k_logProcesses)) &&
        (g.unchanged() || PyObject_HasAttr(os.ptr(), k.k_getpid)))
        process = process_id();
    put(names.process, process.ptr());

    fill_fields(self, dict, process.ptr(), process_name.ptr(), thread.ptr(), thread_name.ptr(), name,
                levelname.ptr());
    return true;
}
#endif

// ZarvoLogRecord.__init__(self, *args, **kwargs) with the arguments after self.
void init_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
#ifdef OMBIX_STOCK_RECORD
    if (stock_record_init(self, args, nargs, kwnames))
        return;
#endif
    // The base initialiser as the class's MRO gives it now (a patched one included).
    nb::object init = tk::super(refs.ZarvoLogRecord, nb::handle(self)).attr("__init__");
    nb::object r = tk::check(PyObject_Vectorcall(init.ptr(), args, nargs, kwnames));
    fill_record(self);
}

PyObject* record_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (PyVectorcall_NARGS(nargsf) < 1) {
            PyErr_SetString(PyExc_TypeError, "ZarvoLogRecord.__init__() missing argument: 'self'");
            return nullptr;
        }
        init_record(args[0], args + 1, PyVectorcall_NARGS(nargsf) - 1, kwnames);
        return Py_NewRef(Py_None);
    });
}

// Calling the class itself: every logging call makes a record through the
// factory.  While the class keeps object.__new__ and the __init__ defined
// here, the call runs the two directly, as type.__call__ would run them,
// without the argument tuple, the slot dispatch and the bound method; any
// other state of the class (or a subclass) takes type.__call__.
tk::Keep record_init_function;

PyObject* record_class_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* tp = (PyTypeObject*)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (callable != refs.ZarvoLogRecord.ptr() || tp->tp_new != PyBaseObject_Type.tp_new ||
        (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) || tk::type_lookup(tp, names.__new__) != refs.object_new.ptr() ||
        tk::type_lookup(tp, names.__init__) != record_init_function.ptr())
        return tk::type_slot_call(callable, args, nargs, kwnames);
    // object.__new__ as type.__call__ runs it (it ignores the arguments
    // when the class has its own __init__), attribute storage included.
    PyObject* self = tp->tp_new(tp, refs.empty_tuple.ptr(), nullptr);
    if (!self)
        return nullptr;
    if (!PyObject_TypeCheck(self, tp))
        return self;
    bool ok = tk::guarded<bool>(false, [&] {
        init_record(self, args, nargs, kwnames);
        return true;
    });
    if (!ok)
        Py_CLEAR(self);
    return self;
}

// A copy of the parent's tags: the plain class is copied directly, any
// other class (or an overridden copy) through its own `copy`.
nb::object copy_tags(PyObject* tags) {
    if (Py_TYPE(tags) == (PyTypeObject*)refs.ZarvoLogTags.ptr() &&
        tk::type_lookup(Py_TYPE(tags), names.copy) == refs.ZarvoLogTags_copy.ptr()) {
        nb::object copy = new_tags();
        if (PyDict_Update(copy.ptr(), tags) < 0)
            throw nb::python_error();
        return copy;
    }
    return tk::check(PyObject_CallMethodNoArgs(tags, names.copy));
}

// "{seqnum}.{index}/{total}"
nb::object part_text(PyObject* seqnum, PyObject* index, PyObject* total) {
    if (PyLong_CheckExact(seqnum) && PyLong_CheckExact(index) && PyLong_CheckExact(total)) {
        int o1 = 0, o2 = 0, o3 = 0;
        long long a = PyLong_AsLongLongAndOverflow(seqnum, &o1);
        long long b = PyLong_AsLongLongAndOverflow(index, &o2);
        long long c = PyLong_AsLongLongAndOverflow(total, &o3);
        if (!o1 && !o2 && !o3) {
            char buf[80];
            std::string_view sa = line::decimal(a, buf);
            buf[sa.size()] = '.';
            std::string_view sb = line::decimal(b, buf + sa.size() + 1);
            size_t at = sa.size() + 1 + sb.size();
            buf[at] = '/';
            std::string_view sc = line::decimal(c, buf + at + 1);
            auto len = (Py_ssize_t)(at + 1 + sc.size());
            nb::object text = tk::check(PyUnicode_New(len, 127));  // digits, '.', '-' and '/' only
            std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), buf, (size_t)len);
            return text;
        }
    }
    nb::object n = tk::check(PyObject_Format(seqnum, names.empty));
    nb::object i = tk::check(PyObject_Format(index, names.empty));
    nb::object t = tk::check(PyObject_Format(total, names.empty));
    return tk::check(PyUnicode_FromFormat("%U.%U/%U", n.ptr(), i.ptr(), t.ptr()));
}

// `counter`, when given, is the process's number source that a lookup in
// LOG_SEQUENCE_COUNTER would give (see part_counter).
// What make_part copied: the record's attribute dictionary (its identity
// only) and, once built, the stamp of the part's own.
struct PartMade {
    PyObject* copied_from;
    tk::Stamp version;
};

PartMade make_part(PyObject* self, PyObject* record, PyObject* message, PyObject* index, PyObject* total,
                   PyObject* counter = nullptr) {
    nb::object parent = tk::check(PyObject_GenericGetDict(record, nullptr));
    nb::object own = tk::check(PyDict_Copy(parent.ptr()));
    if (PyObject_GenericSetDict(self, own.ptr(), nullptr) < 0)
        throw nb::python_error();
    // The copied values are the parent's own, read from the copy (and held:
    // drawing a number may run code that changes the parent).  A field the
    // parent does not hold itself is looked up as an attribute when needed,
    // which gives the class's value or the interpreter's error.
    auto copied = [&](PyObject* name) { return nb::borrow(tk::dict_item(own.ptr(), name)); };
    nb::object seqnum_of_parent = copied(names.seqnum);
    nb::object tags_of_parent = copied(names.tags);
    int later;
    if (PyLong_CheckExact(index)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
        later = overflow > 0 || (!overflow && i > 1);
    } else {
        later = PyObject_RichCompareBool(index, refs.one.ptr(), Py_GT);
        if (later < 0)
            throw nb::python_error();
    }
    if (later) {
        nb::object number;
        if (counter) {
            number = tk::next(counter);
        } else {
            nb::object process = copied(names.process);
            if (!process.is_valid())
                process = nb::getattr(self, names.process);
            number = draw_seqnum(process.ptr());
        }
        if (PyDict_SetItem(own.ptr(), names.seqnum, number.ptr()) < 0)
            throw nb::python_error();
    }
    if (!tags_of_parent.is_valid())
        tags_of_parent = nb::getattr(record, names.tags);
    nb::object tags = copy_tags(tags_of_parent.ptr());
    if (!seqnum_of_parent.is_valid())
        seqnum_of_parent = nb::getattr(record, names.seqnum);
    nb::object text = part_text(seqnum_of_parent.ptr(), index, total);
    if (PyObject_SetItem(tags.ptr(), names.part, text.ptr()) < 0)
        throw nb::python_error();
    if (PyDict_SetItem(own.ptr(), names.tags, tags.ptr()) < 0 || PyDict_SetItem(own.ptr(), names.message, message) < 0)
        throw nb::python_error();
    return {parent.ptr(), tk::dict_stamp(own.ptr())};
}

// The number source of a record's parts, looked up once for all of them
// when building the parts cannot run any code of the interpreter's objects
// (so nothing can replace the counter meanwhile): exact integers for the
// process and number, plain tags with text keys, and the standard counter
// map already holding an itertools.count for the process.  Otherwise none,
// and every part looks its counter up itself.
nb::object part_counter(PyObject* record_dict) {
    PyObject* tags = PyDict_GetItemWithError(record_dict, names.tags);
    PyObject* process = PyDict_GetItemWithError(record_dict, names.process);
    PyObject* seqnum = PyDict_GetItemWithError(record_dict, names.seqnum);
    if (PyErr_Occurred())
        throw nb::python_error();
    if (!tags || !process || !seqnum || !PyLong_CheckExact(seqnum) ||
        !(PyLong_CheckExact(process) || process == Py_None))
        return nb::object();
    if (Py_TYPE(tags) != (PyTypeObject*)refs.ZarvoLogTags.ptr() ||
        tk::type_lookup(Py_TYPE(tags), names.copy) != refs.ZarvoLogTags_copy.ptr())
        return nb::object();
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(tags, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return nb::object();
    nb::object counters = tk::module_attr(globals.module().ptr(), names.LOG_SEQUENCE_COUNTER);
    if (Py_TYPE(counters.ptr()) != (PyTypeObject*)refs.defaultdict.ptr())
        return nb::object();
    PyObject* counter = PyDict_GetItemWithError(counters.ptr(), process);
    if (!counter) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::object();
    }
    if (Py_TYPE(counter) != (PyTypeObject*)refs.count_type.ptr())
        return nb::object();
    return nb::borrow(counter);
}

PyObject* part_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs < 1) {
            PyErr_SetString(PyExc_TypeError, "ZarvoLogRecordPart.__init__() missing argument: 'self'");
            return nullptr;
        }
        static const char* const slots[] = {"record", "message", "index", "total"};
        PyObject* a[4] = {};
        if (!tk::bind_args("ZarvoLogRecordPart.__init__", args + 1, nargs - 1, kwnames, slots, 4, 4, a))
            return nullptr;
        PyObject* self = args[0];
        (void)make_part(self, a[0], a[1], a[2], a[3]);
        return Py_NewRef(Py_None);
    });
}


// Iteration of a record: itself, or its line parts (built once).
tk::Coro record_iter(nb::object self) {
    nb::object message = nb::getattr(self.ptr(), names.message);
    tk::Local parts = parts_of(self.ptr(), message.ptr());
    if (!parts.is_valid()) {
        co_yield self;
        co_return nb::none();
    }
    // `parts` is whatever the record holds (a caller may have replaced it).
    tk::Local it = nb::iter(parts);
    while (tk::Local part = tk::next_or_end(it))
        co_yield part;
    co_return nb::none();
}

// The default factory of LOG_SEQUENCE_COUNTER.  It runs inside the draw that
// creates a process's counter, so it calls the class kept at load and no
// import: an import can run Python code (a replaced __import__) that draws
// too, and the counter made meanwhile would be replaced by this one.
nb::object new_count() { return tk::check(PyObject_CallNoArgs(refs.count_type.ptr())); }

}  // namespace

namespace {

// Views of a record's tags (at most kMaxFastTags), laid out by
// line::append_tags.
struct TagViews {
    std::array<std::array<char, 24>, kMaxFastTags> digits;
    std::array<line::Tag, kMaxFastTags> tags;

    // Tag i's value as the decimal text of `v` when it is an exact int that
    // fits in 64 bits; false otherwise.
    bool int_value(int i, PyObject* v) {
        if (!PyLong_CheckExact(v))
            return false;
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
        if (overflow)
            return false;
        tags[i].value = line::decimal(x, digits[i].data());
        return true;
    }
    // Tag i's value when it is plain: an int as int_value takes it, or
    // exact ASCII text; false otherwise.
    bool plain_value(int i, PyObject* v) {
        if (int_value(i, v))
            return true;
        auto t = tk::ascii_view(v);
        if (t)
            tags[i].value = *t;
        return t.has_value();
    }
    void append(std::string& out, int n) { line::append_tags(out, std::span<line::Tag>(tags.data(), (size_t)n)); }
};

}  // namespace

// The text of the last plain tags laid out, by the identity of their keys
// and values (held, so that the identities stay theirs), the `part` entry
// left out: the records of one thread hold the same tag values, and the
// line parts of a record differ from it in `part` alone.
struct TagsMemo {
    int n = -1;  // entries kept (part left out); -1: nothing kept yet
    std::array<PyObject*, kMaxFastTags> keys{}, values{};
    std::string pieces;  // the "[k=v]" pieces of the kept entries, in key order
    std::size_t part_at = 0;  // where the part's piece goes within them

    bool holds(const std::array<PyObject*, kMaxFastTags>& k, const std::array<PyObject*, kMaxFastTags>& v,
               int count) const {
        if (count != n)
            return false;
        for (int i = 0; i < count; ++i)
            if (k[i] != keys[i] || v[i] != values[i])
                return false;
        return true;
    }
    void keep(const std::array<PyObject*, kMaxFastTags>& k, const std::array<PyObject*, kMaxFastTags>& v,
              int count) {
        for (int i = 0; i < count; ++i) {
            Py_INCREF(k[i]);
            Py_INCREF(v[i]);
        }
        for (int i = 0; i < std::max(n, 0); ++i) {
            Py_DECREF(keys[i]);
            Py_DECREF(values[i]);
        }
        keys = k;
        values = v;
        n = count;
    }
};
TagsMemo* tags_memo = new TagsMemo();  // process lifetime (never freed at exit)

// Tags whose keys are exact ASCII text and whose values are exact ASCII
// text or integers: converting them runs no code of the interpreter's
// objects, so the dictionary cannot change meanwhile and borrowed
// references suffice.
static bool append_plain_tags_text(std::string& out, PyObject* tags) {
    std::array<PyObject*, kMaxFastTags> keys, values;
    PyObject* key;
    PyObject* value;
    PyObject* part = nullptr;
    Py_ssize_t pos = 0;
    int n = 0;
    while (PyDict_Next(tags, &pos, &key, &value)) {
        if (key == names.part && !part) {
            part = value;
            continue;
        }
        if (n == kMaxFastTags)
            return false;
        keys[n] = key;
        values[n] = value;
        ++n;
    }
    TagViews part_view;
    if (part) {
        part_view.tags[0].key = "part";
        if (!part_view.plain_value(0, part))
            return false;
    }
    TagsMemo& memo = *tags_memo;
    if (!memo.holds(keys, values, n)) {
        TagViews v;
        for (int i = 0; i < n; ++i) {
            auto k = tk::ascii_view(keys[i]);
            if (!k)
                return false;
            v.tags[i].key = *k;
            if (!v.plain_value(i, values[i]))
                return false;
        }
        memo.pieces.clear();
        memo.part_at = line::append_tag_pieces(memo.pieces, std::span<line::Tag>(v.tags.data(), (size_t)n), "part");
        memo.keep(keys, values, n);
    }
    line::append_tags_with(out, memo.pieces, memo.part_at, part ? &part_view.tags[0] : nullptr);
    return true;
}

bool append_tags_text(std::string& out, PyObject* tags, bool plain_only) {
    Py_ssize_t size = PyDict_GET_SIZE(tags);
    if (size == 0)
        return true;
    if (size > kMaxFastTags)
        return false;
    {
        size_t mark = out.size();
        if (append_plain_tags_text(out, tags))
            return true;
        out.resize(mark);
        if (plain_only)
            return false;
    }
    // Hold references: str() of a value may run code that changes the dict.
    std::array<nb::object, kMaxFastTags> keys, values, texts;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    int n = 0;
    while (PyDict_Next(tags, &pos, &key, &value)) {
        if (n == kMaxFastTags || !PyUnicode_CheckExact(key))
            return false;
        keys[n] = nb::borrow(key);
        values[n] = nb::borrow(value);
        ++n;
    }
    TagViews v;
    for (int i = 0; i < n; ++i) {
        auto k = tk::try_utf8_view(keys[i]);
        if (!k)
            return false;
        v.tags[i].key = *k;
        if (v.int_value(i, values[i].ptr()))
            continue;
        texts[i] = PyUnicode_CheckExact(values[i].ptr()) ? values[i] : tk::check(PyObject_Str(values[i].ptr()));
        auto t = tk::try_utf8_view(texts[i]);
        if (!t)
            return false;
        v.tags[i].value = *t;
    }
    v.append(out, n);
    return true;
}

nb::object parts_of(PyObject* record, PyObject* message, std::vector<tk::Stamp>* built) {
    size_t numlines = 0;
    nb::object lines;
    bool counted = false;
    if (PyUnicode_CheckExact(message)) {
        if (auto text = tk::try_utf8_view(message)) {
            numlines = line::count_lines(*text, 2);
            counted = true;
        }
    }
    if (!counted) {
        lines = tk::check(PyObject_CallMethodNoArgs(message, names.splitlines));
        Py_ssize_t n = PyObject_Length(lines.ptr());
        if (n < 0)
            throw nb::python_error();
        numlines = (size_t)n;
    }
    if (numlines <= 1)
        return nb::object();
    // Absent from the instance and the class (and no __getattr__ that could
    // supply it): no lookup, and no exception, is needed to know there are
    // no parts yet.
    bool maybe = tk::type_lookup(Py_TYPE(record), names.parts) != nullptr ||
                 Py_TYPE(record)->tp_getattro != PyObject_GenericGetAttr;
    if (!maybe) {
        nb::object d = tk::check(PyObject_GenericGetDict(record, nullptr));
        PyObject* existing = PyDict_GetItemWithError(d.ptr(), names.parts);
        if (existing)
            return nb::borrow(existing);
        if (PyErr_Occurred())
            throw nb::python_error();
    } else {
        PyObject* existing = PyObject_GetAttr(record, names.parts);
        if (existing)
            return nb::steal(existing);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
    }
    if (!lines.is_valid())
        lines = tk::check(PyUnicode_Splitlines(message, 0));
    else if (!PyList_CheckExact(lines.ptr()))
        lines = tk::check(PySequence_List(lines.ptr()));
    Py_ssize_t total = PyList_GET_SIZE(lines.ptr());
    nb::object total_obj = tk::check(PyLong_FromSsize_t(total));
    nb::object parts = tk::check(PyTuple_New(total));
    auto* part_tp = (PyTypeObject*)refs.ZarvoLogRecordPart.ptr();
    // The part class as defined here is built directly; a patched one is called.
    bool direct = tk::type_lookup(part_tp, names.__init__) == refs.ZarvoLogRecordPart_init.ptr() &&
                  tk::type_lookup(part_tp, names.__new__) == refs.object_new.ptr();
    nb::object counter, record_dict;
    tk::Stamp record_version = 0;
    if (direct) {
        record_dict = tk::check(PyObject_GenericGetDict(record, nullptr));
        counter = part_counter(record_dict.ptr());
        record_version = tk::dict_stamp(record_dict.ptr());
    }
    // Whether every part is a copy of the record's one unchanged dictionary.
    bool copies = direct;
    std::vector<tk::Stamp> versions;
    for (Py_ssize_t i = 0; i < total; ++i) {
        nb::object index = tk::check(PyLong_FromSsize_t(i + 1));
        PyObject* line = PyList_GET_ITEM(lines.ptr(), i);
        PyObject* part;
        if (direct) {
            // object.__new__ without its empty attribute storage: make_part
            // gives the part its own dictionary at once.
            part = part_tp->tp_alloc(part_tp, 0);
            if (!part)
                throw nb::python_error();
            PyTuple_SET_ITEM(parts.ptr(), i, part);
            PartMade made = make_part(part, record, line, index.ptr(), total_obj.ptr(), counter.ptr());
            copies = copies && made.copied_from == record_dict.ptr() &&
                     tk::dict_stamp(record_dict.ptr()) == record_version;
            if (built)
                versions.push_back(made.version);
        } else {
            PyObject* call_args[4] = {record, line, index.ptr(), total_obj.ptr()};
            part = PyObject_Vectorcall(refs.ZarvoLogRecordPart.ptr(), call_args, 0, names.part_kwnames);
            if (!part)
                throw nb::python_error();
            PyTuple_SET_ITEM(parts.ptr(), i, part);
        }
    }
    // Copies of one unchanged record: the parts share its values but for
    // their number, tags and message.
    if (built && copies)
        *built = std::move(versions);
    nb::setattr(record, names.parts, parts.ptr());
    return parts;
}

void define_records(nb::module_& m) {
    nb::object logging = m.attr("logging");
    refs.LogRecord = logging.attr("LogRecord");
    refs.LogRecord_init = refs.LogRecord.attr("__init__");
    refs.LogRecord_getMessage = refs.LogRecord.attr("getMessage");
    refs.defaultdict = m.attr("defaultdict");
    refs.count_type = nb::handle((PyObject*)Py_TYPE(m.attr("count")().ptr()));
    name_cache = nb::dict();

    nb::dict sev;
    const char* levels[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
    for (int i = 0; i < 8; ++i)
        sev[levels[i]] = i;
    m.attr("ZARVO_MSG_SEV_MAP") = sev;
    nb::object factory = tk::function(tk::FunctionInfo{"<lambda>", "<lambda>", m.attr("__name__")}, &new_count);
    m.attr("LOG_SEQUENCE_COUNTER") = m.attr("defaultdict")(factory);

    tk::PyClass tags(m, "ZarvoLogTags", {nb::handle((PyObject*)&PyDict_Type)},
                     "Behaves exactly as a plain dictionary except for its text form, which\n"
                     "follows the tags field of the ZarvoLog format.");
    refs.ZarvoLogTags = tags.type();
    tags.def_raw("__str__", &tags_str);
    refs.ZarvoLogTags_str = tags.type().attr("__str__");
    tags.def("copy", &tags_copy, nb::arg("self"));
    refs.ZarvoLogTags_copy = tags.type().attr("copy");

    tk::PyClass part(m, "ZarvoLogRecordPart", {logging.attr("LogRecord")},
                     "One line of a multi-line ZarvoLogRecord; made only by its parent record,\n"
                     "and it does not work without it.");
    refs.ZarvoLogRecordPart = part.type();
    part.def_raw("__init__", &part_init);
    refs.ZarvoLogRecordPart_init = part.type().attr("__init__");
    refs.object_new = nb::handle((PyObject*)&PyBaseObject_Type).attr("__new__");

    tk::PyClass record(m, "ZarvoLogRecord", {logging.attr("LogRecord")},
                       "Replaces the standard record factory class and stays fully compatible\n"
                       "with it.");
    refs.ZarvoLogRecord = record.type();
    record.def_raw("__init__", &record_init);
    record_init_function = nb::borrow(tk::type_lookup((PyTypeObject*)record.type().ptr(), names.__init__));
    ((PyTypeObject*)record.type().ptr())->tp_vectorcall = &record_class_call;
    record.def("__iter__", &record_iter, nb::arg("self"));
    refs.ZarvoLogRecord_iter = nb::borrow(tk::type_lookup((PyTypeObject*)record.type().ptr(), names.__iter__));
#ifdef OMBIX_STOCK_RECORD
    init_stock(logging);
#endif
}

}  // namespace ombix::zarvo
