// The fields a ZarvoLogRecord adds to the base record: sequence number,
// host name, tags, application and message names and severity.  The module
// globals they are read from, the host name and the severity of the last
// level are kept between records while what they were read from is
// unchanged (dictionary stamps).
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "line_format.hpp"
#include "records.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

// --- application and message names ------------------------------------------

// Logger name -> (own copy of the name, (application name, message name or
// None)).  The names depend on the logger name alone.  Only names of at most
// kKeptTextLength characters are kept, and the cache is emptied when it
// would hold more than kNameCacheLimit names or kNameCacheBytes of their
// texts: records made with endless distinct names, or loggers made and
// dropped at run time, cannot grow it without limit.
tk::Keep name_cache;
constexpr Py_ssize_t kNameCacheLimit = 4096;
constexpr std::size_t kNameCacheBytes = std::size_t{1} << 20;
std::size_t name_cache_bytes = 0;  // of the texts of its entries

std::size_t text_bytes(PyObject* text) {
    return PyUnicode_Check(text) ? (std::size_t)(PyUnicode_GET_LENGTH(text) + 1) * PyUnicode_KIND(text) : 0;
}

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
// one logger share its name (strong references).  The name kept, here and
// as the cache's key, is a copy of its own: a logger made at run time and
// dropped takes its name with it.
struct NamesSeen {
    PyObject *name = nullptr, *pair = nullptr;
} names_seen;

// (own copy of the name, (application, message) names) of an exact text
// logger name of a length worth keeping, from the cache.
nb::object cached_names(PyObject* name) {
    PyObject* hit = PyDict_GetItemWithError(name_cache.ptr(), name);
    if (hit)
        return nb::borrow(hit);
    if (PyErr_Occurred())
        throw nb::python_error();
    nb::object key = tk::own_copy(name);
    nb::object pair = classify(name);
    nb::object entry = nb::make_tuple(key, pair);
    std::size_t bytes = text_bytes(key.ptr()) + text_bytes(PyTuple_GET_ITEM(pair.ptr(), 0)) +
                        text_bytes(PyTuple_GET_ITEM(pair.ptr(), 1));
    if (PyDict_GET_SIZE(name_cache.ptr()) >= kNameCacheLimit || name_cache_bytes + bytes > kNameCacheBytes) {
        PyDict_Clear(name_cache.ptr());
        name_cache_bytes = 0;
    }
    if (PyDict_SetItem(name_cache.ptr(), key.ptr(), entry.ptr()) < 0)
        throw nb::python_error();
    name_cache_bytes += bytes;
    return entry;
}

nb::object names_of_logger(PyObject* name) {
    if (!PyUnicode_CheckExact(name) || !short_text(name))
        return classify(name);
    NamesSeen& seen = names_seen;
    if (seen.name && tk::same_text(name, seen.name))
        return nb::borrow(seen.pair);
    nb::object entry = cached_names(name);
    Py_XSETREF(seen.name, Py_NewRef(PyTuple_GET_ITEM(entry.ptr(), 0)));
    Py_XSETREF(seen.pair, Py_NewRef(PyTuple_GET_ITEM(entry.ptr(), 1)));
    return nb::borrow(seen.pair);
}

// --- records ----------------------------------------------------------------

// The module globals a record reads (this module's LOG_SEQUENCE_COUNTER,
// socket, threading and ZARVO_MSG_SEV_MAP, socket.gethostname,
// threading.active_count, _active and _limbo), as last read: valid while
// the three namespaces are unchanged (their stamps), so a record does
// not look them up again.  Only plain modules are kept; anything else is
// read through its attributes at every record.
struct Sources {
    tk::DictSet<3> stamps;  // none while nothing is kept
    // borrowed from the three dictionaries while their tags hold
    PyObject *counters = nullptr, *gethostname = nullptr, *threading = nullptr, *active_count = nullptr,
             *active = nullptr, *limbo = nullptr, *sev_map = nullptr;
} sources;

const Sources* record_sources() {
    Sources& c = sources;
    if (c.stamps.size() && c.stamps.unchanged())
        return &c;
    c.stamps.clear();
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
    c.stamps.add(zd);
    c.stamps.add(sd);
    c.stamps.add(td);
    return &c;
}


}  // namespace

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

namespace {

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
    tk::DictSet<1> map_stamp;
} sev_seen;


}  // namespace

void fill_fields(PyObject* self, nb::object* out, PyObject* process, PyObject* process_name, PyObject* thread,
                 PyObject* thread_name, PyObject* name, PyObject* levelname) {
    int at = 0;
    auto put = [&](PyObject* key, PyObject* value) {
        if (out)
            out[at++] = nb::borrow(value);
        else if (PyObject_SetAttr(self, key, value) < 0)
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
        seen.map_stamp.unchanged()) {
        sev = nb::borrow(seen.sev);
    } else if (PyDict_CheckExact(sev_map.ptr())) {
        PyObject* v = tk::dict_item(sev_map.ptr(), levelname);
        sev = v ? nb::borrow(v) : info;
        // Looking an exact text up runs no code: the map is as read.
        if (PyUnicode_CheckExact(levelname)) {
            Py_XSETREF(seen.levelname, Py_NewRef(levelname));
            Py_XSETREF(seen.sev, Py_NewRef(sev.ptr()));
            seen.map = sev_map.ptr();
            seen.map_stamp.clear();
            seen.map_stamp.add(sev_map.ptr());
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

// The default factory of LOG_SEQUENCE_COUNTER.  It runs inside the draw that
// creates a process's counter, so it calls the class kept at load and no
// import: an import can run Python code (a replaced __import__) that draws
// too, and the counter made meanwhile would be replaced by this one.
nb::object new_count() { return tk::check(PyObject_CallNoArgs(refs.count_type.ptr())); }

void define_record_fields(nb::module_& m) {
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
}

}  // namespace ombix::zarvo
