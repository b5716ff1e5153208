// The base record's fields of a ZarvoLogRecord built in C++: the steps of
// this interpreter's LogRecord.__init__, while every function it calls is
// the stock one.  The module globals it reads are checked again only when
// one of their namespaces has changed (dictionary stamps).
#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <cmath>
#include <cstdint>

#include "line_format.hpp"
#include "records.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

// --- the base record's fields, built here --------------------------------
//
// LogRecord.__init__ of this interpreter, step by step, for an exact
// ZarvoLogRecord while every function it calls is the stock one (read from
// the logging module at every record, as the Python code reads them).
// Anything patched or unusual takes the interpreter's own initialiser.

// LogRecord.__init__ as 3.11, 3.12 (the asyncio task's name) and 3.13 (the
// time in nanoseconds) write it.
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define OMBIX_STOCK_RECORD 1
#endif
#if PY_VERSION_HEX >= 0x030C0000
#define OMBIX_RECORD_TASK_NAME 1
#endif
#if PY_VERSION_HEX >= 0x030D0000
#define OMBIX_RECORD_TIME_NS 1
#endif

#ifdef OMBIX_STOCK_RECORD
struct Stock {
    tk::Keep logging, getLevelName, basename, splitext, getpid, get_ident, current_thread,
        thread_name, mp_current_process, mp_process, process_name;
    PyObject *k_time_fn, *k_logAsyncioTasks, *k_asyncio, *k_taskName, *k_get_name, *k_current_task, *k_getLevelName, *k_os, *k_path, *k_basename, *k_splitext, *k_getpid,
        *k_get_ident, *k_current_thread, *k_modules, *k_multiprocessing, *k_current_process,
        *k_logThreads, *k_logMultiprocessing, *k_logProcesses, *k_startTime, *k_levelToName, *k_nameToLevel,
        *k_collections, *k_abc, *k_Mapping, *k_name_, *k_current_process_, *k_MainProcess, *k_levelno,
        *k_pathname, *k_filename, *k_module, *k_lineno, *k_funcName, *k_msecs, *k_relativeCreated, *k_level_fmt,
        *k_unknown_module, *k_instancecheck;
    // collections.abc.Mapping, its metaclass's stock __instancecheck__ and
    // the function giving the ABC machinery's cache token
    tk::Keep mapping, abc_meta, instancecheck, abc_cache_token;
    // The interpreter's own clock (time.time, or time.time_ns from 3.13),
    // whatever the time module's name holds at import: a clock that a
    // time-freezing library installed there then is its own function, which
    // the interpreter's initialiser calls with its own frame above it.
    tk::ModuleFunction clock;
    bool ready = false;
} stock;

PyObject* intern_key(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o)
        throw nb::python_error();
    return o;  // process lifetime
}

// --- the record's attribute dictionary ---------------------------------------
//
// A new record's dictionary is made as a copy of a kept one that holds
// every field the stock path stores, in the order it stores them (a copy of
// a dictionary of text keys is a copy of its table, where inserting thirty
// keys one by one costs a lookup and often a resize each).  Before 3.13 the
// kept one shares the record class's keys, as the dictionary of a record
// built by the interpreter does, and so do its copies and theirs (the line
// parts): such a copy is a copy of the values alone.  From 3.13 on it is a
// table of its own, as are its copies: a dictionary sharing its class's
// keys is never taken as unchanged there (see dict_watch.hpp), and the line
// parts' are.  The kept one
// holds, for the fields that are mostly the same from record to record
// (logger, level, call site, thread, process, host...), the values the last
// record had when they are plain values whose life nobody can see (None,
// exact text or integers, the empty tuple), and None for the others; a copy
// then needs only the fields whose values differ set.  Of what the caller
// logs (the message, its arguments, the exception, the stack) nothing but
// the interpreter's own shared objects (None, the booleans, the empty tuple)
// is kept: a text message must not outlive the records that hold it.

enum Field : int {
    F_name, F_msg, F_args, F_levelname, F_levelno, F_pathname, F_filename, F_module, F_exc_info, F_exc_text,
    F_stack_info, F_lineno, F_funcName, F_created, F_msecs, F_relativeCreated, F_thread, F_threadName,
    F_processName, F_process,
#ifdef OMBIX_RECORD_TASK_NAME
    F_taskName,
#endif
    F_own,  // the record's own fields (fill_fields) follow
    kFields = F_own + kOwnFields
};

enum class Keep : unsigned char {
    none,    // a new value at every record
    shared,  // what the caller logs: the interpreter's shared objects only
    plain,   // what the logger, the code or the record holds: any inert value
};

struct Template {
    PyObject* dict = nullptr;        // process lifetime
    PyObject* keys[kFields] = {};    // interned, process lifetime
    PyObject* values[kFields] = {};  // borrowed from dict
    Keep keep[kFields] = {};         // which values of the field are kept from record to record
    // moved whenever a value is replaced, so that a copy made while code
    // ran (a collection made by allocating it) is known
    std::uint64_t generation = 0;
} tmpl;

void init_template() {
    Stock& k = stock;
    Template& t = tmpl;
    PyObject* keys[kFields] = {names.name, names.msg, names.args, names.levelname, k.k_levelno, k.k_pathname,
                               k.k_filename, k.k_module, names.exc_info, names.exc_text, names.stack_info,
                               k.k_lineno, k.k_funcName, names.created, k.k_msecs, k.k_relativeCreated,
                               names.thread, names.threadName, names.processName, names.process,
#ifdef OMBIX_RECORD_TASK_NAME
                               k.k_taskName,
#endif
                               names.seqnum, names.hostname, names.tags, names.zarvo_appname, names.zarvo_sev,
                               names.zarvo_msgname};
    // The dictionary of a record made and given these attributes by the
    // interpreter's generic steps, which share the class's keys when they
    // can.  The class's keys are given the two that formatting adds as well
    // (set and deleted again), while they have room: the interpreter gives
    // them less room with every record made.
    auto* tp = (PyTypeObject*)refs.ZarvoLogRecord.ptr();
    nb::object proto = tk::check(tp->tp_new(tp, refs.empty_tuple.ptr(), nullptr));
    for (PyObject* key : keys)
        if (PyObject_GenericSetAttr(proto.ptr(), key, Py_None) < 0)
            throw nb::python_error();
    for (PyObject* value : {Py_None, (PyObject*)nullptr})
        for (PyObject* key : {names.message, names.asctime})
            if (PyObject_GenericSetAttr(proto.ptr(), key, value) < 0)
                throw nb::python_error();
    nb::object d = tk::check(PyObject_GenericGetDict(proto.ptr(), nullptr));
    for (int i = 0; i < kFields; ++i) {
        if (PyDict_SetItem(d.ptr(), keys[i], Py_None) < 0)
            throw nb::python_error();
        t.keys[i] = keys[i];
        t.values[i] = Py_None;
        switch (i) {
        case F_created: case F_msecs: case F_relativeCreated: case F_own + 0 /* seqnum */: case F_own + 2 /* tags */:
            t.keep[i] = Keep::none;
            break;
        case F_msg: case F_args: case F_exc_info: case F_stack_info:
            t.keep[i] = Keep::shared;
            break;
        default:
            t.keep[i] = Keep::plain;
        }
    }
    t.dict = d.release().ptr();
}

// The interpreter's own objects that every record shares: keeping one
// keeps nothing of a caller's alive.
bool shared(PyObject* v) {
    return v == Py_None || PyBool_Check(v) || (PyTuple_CheckExact(v) && PyTuple_GET_SIZE(v) == 0);
}

// Values that may be kept past their record: nobody can see how long they
// live (no finaliser, no weak reference), they hold nothing else, and they
// are small (a long logger name goes with its logger).
bool inert(PyObject* v) {
    return shared(v) || (PyUnicode_CheckExact(v) && short_text(v)) || PyLong_CheckExact(v);
}

bool keepable(Keep keep, PyObject* v) {
    return keep == Keep::plain ? inert(v) : keep == Keep::shared && shared(v);
}

// The record's fields `v` (in the order of Field) stored in its attribute
// dictionary: a new one for a record just allocated, its own otherwise.
void store_fields(PyObject* self, nb::object* v, bool fresh) {
    Template& t = tmpl;
    if (!fresh) {
        nb::object d = tk::check(PyObject_GenericGetDict(self, nullptr));
        for (int i = 0; i < kFields; ++i)
            if (PyDict_SetItem(d.ptr(), t.keys[i], v[i].ptr()) < 0)
                throw nb::python_error();
        return;
    }
    // An integer equal to the kept one is stored as the kept one.
    for (int i : {F_levelno, F_lineno}) {
        PyObject* kept = t.values[i];
        if (v[i].ptr() != kept && PyLong_CheckExact(v[i].ptr()) && PyLong_CheckExact(kept)) {
            int same = PyObject_RichCompareBool(v[i].ptr(), kept, Py_EQ);  // exact integers: no code runs
            if (same < 0)
                throw nb::python_error();
            if (same)
                v[i] = nb::borrow(kept);
        }
    }
    std::uint64_t generation = t.generation;
    nb::object d = tk::check(PyDict_Copy(t.dict));
    bool as_kept = t.generation == generation && PyDict_GET_SIZE(d.ptr()) == kFields;
    // Replacing the value of a key it holds: the copy keeps its table.
    for (int i = 0; i < kFields; ++i)
        if (!as_kept || v[i].ptr() != t.values[i])
            if (PyDict_SetItem(d.ptr(), t.keys[i], v[i].ptr()) < 0)
                throw nb::python_error();
    static tk::TypeAttr dict_attr;
    if (tk::set_instance_dict(self, d.ptr(), &dict_attr) < 0)
        throw nb::python_error();
    // Keep this record's values for the next one (dropping a kept value
    // runs no code).
    for (int i = 0; i < kFields; ++i) {
        PyObject* value = v[i].ptr();
        if (value != t.values[i] && keepable(t.keep[i], value)) {
            if (PyDict_SetItem(t.dict, t.keys[i], value) < 0)
                throw nb::python_error();
            t.values[i] = value;
            ++t.generation;
        }
    }
}

// An integer object of the last value asked for, made again when the
// value changes.
struct KeptInt {
    unsigned long long value = 0;
    PyObject* object = nullptr;  // process lifetime

    template <typename Make>
    nb::object get(unsigned long long v, Make make) {
        if (!object || v != value) {
            PyObject* made = make();
            if (!made)
                throw nb::python_error();
            Py_XSETREF(object, made);
            value = v;
        }
        return nb::borrow(object);
    }
};

// The thread identity as an integer: the same object for the same thread
// while it keeps logging.
nb::object thread_id() {
    static KeptInt kept;
    unsigned long ident = PyThread_get_thread_ident();
    return kept.get(ident, [&] { return PyLong_FromUnsignedLong(ident); });
}

// isinstance(first, mapping), the check of the record's single argument.
// With the standard collections.abc.Mapping and ABC machinery, the answer
// for the exact built-in types an argument mostly is (dict, str, int...)
// depends on the class alone and changes only when a class is registered
// with an ABC, which moves the machinery's cache token: the answers are
// kept while the token stays the same.  Anything else (a subclass, a
// registered class of its own) is asked every time.
int is_mapping(PyObject* first, PyObject* mapping) {
    Stock& k = stock;
    static PyTypeObject* const kExact[] = {&PyDict_Type, &PyUnicode_Type, &PyLong_Type, &PyFloat_Type,
                                           &PyTuple_Type, &PyList_Type, &PyBytes_Type, Py_TYPE(Py_None),
                                           &PyBool_Type};
    constexpr int kTypes = sizeof kExact / sizeof kExact[0];
    static struct {
        PyObject* token = nullptr;  // strong reference
        signed char answer[kTypes];  // -1: not known yet
    } known;
    int slot = -1;
    for (int i = 0; i < kTypes; ++i)
        if (Py_TYPE(first) == kExact[i])
            slot = i;
    if (slot < 0 || mapping != k.mapping.ptr() || Py_TYPE(mapping) != (PyTypeObject*)k.abc_meta.ptr() ||
        tk::type_lookup(Py_TYPE(mapping), k.k_instancecheck) != k.instancecheck.ptr())
        return PyObject_IsInstance(first, mapping);
    nb::object token = tk::check(PyObject_CallNoArgs(k.abc_cache_token.ptr()));
    int same = known.token ? PyObject_RichCompareBool(token.ptr(), known.token, Py_EQ) : 0;
    if (same < 0)
        return -1;
    if (!same) {
        Py_XSETREF(known.token, Py_NewRef(token.ptr()));
        for (signed char& a : known.answer)
            a = -1;
    }
    if (known.answer[slot] >= 0)
        return known.answer[slot];
    int answer = PyObject_IsInstance(first, mapping);
    if (answer < 0)
        return -1;
    // The check may have run code (a subclass hook) that registered a class.
    nb::object after = tk::check(PyObject_CallNoArgs(k.abc_cache_token.ptr()));
    int unchanged = PyObject_RichCompareBool(after.ptr(), known.token, Py_EQ);
    if (unchanged < 0)
        return -1;
    if (unchanged)
        known.answer[slot] = (signed char)answer;
    return answer;
}

void init_stock(nb::handle logging) {
    Stock& k = stock;
    k.logging = logging;
    nb::object os = nb::module_::import_("os");
    nb::object threading = nb::module_::import_("threading");
    nb::object mp = nb::module_::import_("multiprocessing");
#ifdef OMBIX_RECORD_TIME_NS
    const char* clock_name = "time_ns";
#else
    const char* clock_name = "time";
#endif
    k.k_time_fn = intern_key(clock_name);
    k.clock.find(refs.time_module.ptr(), clock_name);
    k.k_logAsyncioTasks = intern_key("logAsyncioTasks");
    k.k_asyncio = intern_key("asyncio");
    k.k_taskName = intern_key("taskName");
    k.k_get_name = intern_key("get_name");
    k.k_current_task = intern_key("current_task");
    k.getLevelName = logging.attr("getLevelName");
    k.basename = os.attr("path").attr("basename");
    k.splitext = os.attr("path").attr("splitext");
    k.getpid = os.attr("getpid");
    k.get_ident = threading.attr("get_ident");
    k.current_thread = threading.attr("current_thread");
    k.thread_name = nb::borrow(tk::type_lookup((PyTypeObject*)threading.attr("Thread").ptr(), names.name));
    k.mp_current_process = mp.attr("current_process");
    k.mp_process = nb::module_::import_("multiprocessing.process");
    k.process_name =
        nb::borrow(tk::type_lookup((PyTypeObject*)k.mp_process.attr("BaseProcess").ptr(), names.name));
    k.k_getLevelName = intern_key("getLevelName");
    k.k_os = intern_key("os");
    k.k_path = intern_key("path");
    k.k_basename = intern_key("basename");
    k.k_splitext = intern_key("splitext");
    k.k_getpid = intern_key("getpid");
    k.k_get_ident = intern_key("get_ident");
    k.k_current_thread = intern_key("current_thread");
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
    k.k_instancecheck = intern_key("__instancecheck__");
    k.mapping = nb::module_::import_("collections.abc").attr("Mapping");
    k.abc_meta = nb::handle((PyObject*)Py_TYPE(k.mapping.ptr()));
    k.instancecheck = nb::borrow(tk::type_lookup((PyTypeObject*)k.abc_meta.ptr(), k.k_instancecheck));
    k.abc_cache_token = nb::module_::import_("_abc").attr("get_cache_token");
    init_template();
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
    PyObject* d = tk::current_dict(obj);
    if (!d) {
        if (!(Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT))
            return nullptr;
        d = PyObject_GenericGetDict(obj, nullptr);
        if (!d) {
            PyErr_Clear();
            return nullptr;
        }
        Py_DECREF(d);  // the instance keeps its dictionary
    }
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v)
        PyErr_Clear();
    return v;
}

// The `_name` a thread or process keeps itself (borrowed), which its `name`
// gives while its class keeps the stock `name` property and no `_name` of
// its own; else null.
PyObject* stock_name(PyObject* obj, PyObject* name_property, tk::TypeAttr (&attrs)[2]) {
    PyTypeObject* tp = Py_TYPE(obj);
    if (attrs[0].get(tp, names.name) != name_property || attrs[1].get(tp, stock.k_name_))
        return nullptr;
    return own_attr(obj, stock.k_name_);
}

// then(owner.fn()), a new reference: an invalid object when any step raised
// an Exception (cleared, as `except Exception` does); anything else, such
// as KeyboardInterrupt, propagates.
template <class Then>
nb::object call_then(PyObject* owner, PyObject* fn, Then then) {
    PyObject* got = nullptr;
    if (PyObject* f = PyObject_GetAttr(owner, fn)) {
        PyObject* r = PyObject_CallNoArgs(f);
        Py_DECREF(f);
        if (r) {
            got = then(r);
            Py_DECREF(r);
        }
    }
    if (got)
        return nb::steal(got);
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw nb::python_error();
    PyErr_Clear();
    return nb::object();
}

// The process id as an object, asked of the system once per process (a
// forked child forgets the parent's).
long cached_pid = -1;
void forget_pid() { cached_pid = -1; }

nb::object process_id() {
    static KeptInt kept;
    if (cached_pid < 0) {
        static bool registered = (::pthread_atfork(nullptr, nullptr, &forget_pid), true);
        (void)registered;
        cached_pid = (long)::getpid();
    }
    long pid = cached_pid;
    return kept.get((unsigned long long)pid, [&] { return PyLong_FromLong(pid); });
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
    static constexpr int kWatched = 12;
    tk::DictSet<kWatched> stamps;
    bool stock = false;
    PyObject *os, *threading, *sys, *clock, *start_time, *log_asyncio = nullptr, *log_threads, *log_mp, *log_processes,
        *level_to_name, *name_to_level, *active, *modules, *mp, *current_process;
    // logging's collections.abc.Mapping, found through plain modules; else null
    PyObject* mapping = nullptr;

    void watch_dict(PyObject* d) {
        if (d && PyDict_Check(d))
            stamps.add(d);
    }
    void watch(PyObject* module) {
        if (module && Py_TYPE(module) == &PyModule_Type)
            watch_dict(PyModule_GetDict(module));
    }
    bool unchanged() { return stamps.size() > 0 && stamps.unchanged(); }
} globals_seen;

bool check_globals() {
    Stock& k = stock;
    Globals& g = globals_seen;
    g.stamps.clear();
    g.mapping = nullptr;
    PyObject* logging = k.logging.ptr();
    g.watch(logging);
    PyObject* time_mod = global_of(logging, names.time);
    g.os = global_of(logging, k.k_os);
    PyObject* os_path = global_of(g.os, k.k_path);
    g.threading = global_of(logging, names.threading);
    g.sys = global_of(logging, names.sys);
    g.watch(time_mod);
    g.watch(g.os);
    g.watch(os_path);
    g.watch(g.threading);
    g.watch(g.sys);
    g.clock = global_of(time_mod, k.k_time_fn);
    g.start_time = global_of(logging, k.k_startTime);
    g.log_threads = global_of(logging, k.k_logThreads);
    g.log_mp = global_of(logging, k.k_logMultiprocessing);
    g.log_processes = global_of(logging, k.k_logProcesses);
#ifdef OMBIX_RECORD_TASK_NAME
    g.log_asyncio = global_of(logging, k.k_logAsyncioTasks);
    if (!g.log_asyncio)
        return false;
#endif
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
#ifdef OMBIX_RECORD_TIME_NS
    bool start_time_stock = g.start_time && PyLong_CheckExact(g.start_time);
#else
    bool start_time_stock = g.start_time && PyFloat_CheckExact(g.start_time);
#endif
    bool stock_ones = k.clock.is(g.clock) &&
           global_of(logging, k.k_getLevelName) == k.getLevelName.ptr() &&
           global_of(os_path, k.k_basename) == k.basename.ptr() &&
           global_of(os_path, k.k_splitext) == k.splitext.ptr() && global_of(g.os, k.k_getpid) == k.getpid.ptr() &&
           global_of(g.threading, k.k_get_ident) == k.get_ident.ptr() &&
           global_of(g.threading, k.k_current_thread) == k.current_thread.ptr() && start_time_stock && g.sys && g.log_threads && g.log_mp && g.log_processes &&
           g.modules && PyDict_CheckExact(g.modules) && g.stamps.size() == expected;
    PyObject* collections = global_of(logging, k.k_collections);
    PyObject* abc = global_of(collections, k.k_abc);
    PyObject* mapping = global_of(abc, k.k_Mapping);
    if (mapping) {
        int before = g.stamps.size();
        g.watch(collections);
        g.watch(abc);
        if (g.stamps.size() == before + 2)
            g.mapping = mapping;
    }
    return stock_ones;
}

// The level name of the last exact integer level, while the two level
// tables are unchanged (strong references, process lifetime).
struct LevelName {
    PyObject *level = nullptr, *name = nullptr;
    PyObject *to_name = nullptr, *to_level = nullptr;
    tk::DictSet<2> tables;
} level_name;

// The file and module names of the last text path (strong references):
// the path kept is a copy of its own, and the two names are made from it.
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
                              names.threadName, names.processName, names.process, k.k_taskName, names.seqnum, names.hostname,
                              names.tags, names.zarvo_appname, names.zarvo_sev, names.zarvo_msgname})
            plain = plain && tk::type_lookup(tp, key) == nullptr;
        // The lookups give the class a version tag when it has none.
        type = tp;
        version = tk::type_stamp(tp);
    }
    return plain;
}

#ifdef OMBIX_RECORD_TIME_NS
// created, msecs and relativeCreated of the time `ct` in nanoseconds and the
// start `start` by the interpreter's own arithmetic, the steps of its
// initialiser: for values past 64 bits (or a clock giving other numbers).
[[gnu::cold, gnu::noinline]] void big_times(PyObject* ct, PyObject* start, nb::object (&out)[3]) {
    auto number = [](PyObject* made) { return tk::check(made); };
    nb::object billion = number(PyLong_FromLong(1000000000L)), million = number(PyLong_FromLong(1000000L));
    nb::object created = number(PyNumber_TrueDivide(ct, number(PyFloat_FromDouble(1e9)).ptr()));
    nb::object rest = number(PyNumber_Remainder(ct, billion.ptr()));
    nb::object whole_ms = number(PyNumber_FloorDivide(rest.ptr(), million.ptr()));
    nb::object msecs = number(PyNumber_Add(whole_ms.ptr(), number(PyFloat_FromDouble(0.0)).ptr()));
    nb::object last_ms = number(PyFloat_FromDouble(999.0));
    int last = PyObject_RichCompareBool(msecs.ptr(), last_ms.ptr(), Py_EQ);
    if (last < 0)
        throw nb::python_error();
    if (last) {
        nb::object whole = number(PyNumber_Long(created.ptr()));
        nb::object secs = number(PyNumber_FloorDivide(ct, billion.ptr()));
        int same = PyObject_RichCompareBool(whole.ptr(), secs.ptr(), Py_EQ);
        if (same < 0)
            throw nb::python_error();
        if (!same)
            msecs = number(PyFloat_FromDouble(0.0));
    }
    nb::object since = number(PyNumber_Subtract(ct, start));
    out[0] = std::move(created);
    out[1] = std::move(msecs);
    out[2] = number(PyNumber_TrueDivide(since.ptr(), number(PyFloat_FromDouble(1e6)).ptr()));
}

// created, msecs and relativeCreated of the time `ct` in nanoseconds and the
// start `start` as the interpreter's initialiser computes them: in 64 bits
// where the two fit (PyLong_AsLong reads the digits of a 64-bit long in
// place, where PyLong_AsLongLong goes through the general byte conversion),
// else by big_times.
void record_times(PyObject* ct, PyObject* start, nb::object (&out)[3]) {
    static_assert(sizeof(long) == sizeof(long long));
    long long ns = PyLong_CheckExact(ct) ? PyLong_AsLong(ct) : -1;
    long long start_ns = ns == -1 && PyErr_Occurred() ? -1 : PyLong_AsLong(start);
    long long since_start = 0;
    if (!PyLong_CheckExact(ct) || (start_ns == -1 && PyErr_Occurred()) ||
        __builtin_sub_overflow(ns, start_ns, &since_start)) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_OverflowError))
            throw nb::python_error();
        PyErr_Clear();
        big_times(ct, start, out);
        return;
    }
    volatile double created = (double)ns / 1e9;
    out[0] = tk::check(PyFloat_FromDouble(created));
    long long rest = ns % 1000000000LL;
    if (rest < 0)
        rest += 1000000000LL;
    long long whole_ms = rest / 1000000LL;
    long long secs = (ns - rest) / 1000000000LL;
    if (whole_ms == 999 && (long long)std::trunc(created) != secs)
        whole_ms = 0;
    out[1] = tk::check(PyFloat_FromDouble((double)whole_ms + 0.0));
    volatile double rel = (double)since_start / 1e6;
    out[2] = tk::check(PyFloat_FromDouble(rel));
}
#endif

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
bool record_init_here(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kwnames, bool fresh) {
    Stock& k = stock;
    PyTypeObject* tp = Py_TYPE(self);
    static tk::TypeAttr base_init;
    if (!k.ready || kwnames || n < 7 || n > 9 || tp != (PyTypeObject*)refs.ZarvoLogRecord.ptr() ||
        tp->tp_setattro != PyObject_GenericSetAttr ||
        base_init.get((PyTypeObject*)refs.LogRecord.ptr(), names.__init__) != refs.LogRecord_init.ptr() ||
        !plain_fields(tp))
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
    nb::object clock = nb::borrow(g.clock);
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

    nb::object ct = tk::check(PyObject_CallNoArgs(clock.ptr()));
    // The values in the order the interpreter's initialisers store them.
    // With no class attribute of these names, setting an attribute is
    // storing it in the instance's dictionary: they are stored there at
    // the end (store_fields); nothing else holds the record meanwhile.
    nb::object values[kFields];
    int stored = 0;
    auto put = [&](PyObject* key, PyObject* value) {
        (void)key;
        assert(key == tmpl.keys[stored]);
        values[stored++] = nb::borrow(value);
    };
    put(names.name, name);
    put(names.msg, msg);
    nb::object the_args = nb::borrow(args);
    bool exact_tuple = PyTuple_CheckExact(args);
    if (exact_tuple ? PyTuple_GET_SIZE(args) == 1 : tk::truth(args)) {
        Py_ssize_t len = exact_tuple ? 1 : PyObject_Length(args);
        if (len < 0)
            throw nb::python_error();
        if (len == 1) {
            nb::object first;
            if (exact_tuple) {
                first = nb::borrow(PyTuple_GET_ITEM(args, 0));
            } else {
                nb::object zero = tk::check(PyLong_FromLong(0));
                first = tk::check(PyObject_GetItem(args, zero.ptr()));
            }
            // collections.abc.Mapping as the logging module sees it now
            // (the argument's own code may have run)
            if (!g.unchanged())
                stock_globals();
            nb::object mapping;
            if (g.mapping && g.unchanged()) {
                mapping = nb::borrow(g.mapping);
            } else {
                nb::object collections = tk::check(PyObject_GetAttr(logging, k.k_collections));
                nb::object abc = nb::getattr(collections.ptr(), k.k_abc);
                mapping = nb::getattr(abc.ptr(), k.k_Mapping);
            }
            int mapping_arg = is_mapping(first.ptr(), mapping.ptr());
            if (mapping_arg < 0)
                throw nb::python_error();
            if (mapping_arg && tk::truth(first))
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
                   c.tables.unchanged()) {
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
                c.tables.clear();
                c.tables.add(to_name);
                c.tables.add(to_level);
            }
        }
    }
    put(names.levelname, levelname.ptr());
    put(k.k_levelno, level);
    put(k.k_pathname, pathname);
    if (PyUnicode_CheckExact(pathname)) {
        // Records of one call site share their path: its two texts are kept
        // (for a path of a length worth keeping).
        FileNames& c = file_names;
        nb::object filename, module;
        if (c.path && tk::same_text(pathname, c.path)) {
            filename = nb::borrow(c.filename);
            module = nb::borrow(c.module);
        } else if (short_text(pathname)) {
            nb::object path = tk::own_copy(pathname);
            filename = base_name(path.ptr());
            module = stem(filename.ptr());
            Py_XSETREF(c.path, path.release().ptr());
            Py_XSETREF(c.filename, Py_NewRef(filename.ptr()));
            Py_XSETREF(c.module, Py_NewRef(module.ptr()));
        } else {
            filename = base_name(pathname);
            module = stem(filename.ptr());
        }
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
#ifdef OMBIX_RECORD_TIME_NS
    // created = ct / 1e9; msecs = (ct % 10**9) // 10**6 + 0.0, or 0.0 where
    // the seconds were rounded up; relativeCreated = (ct - _startTime) / 1e6
    nb::object times[3];
    record_times(ct.ptr(), start_time, times);
    put(names.created, times[0].ptr());
    put(k.k_msecs, times[1].ptr());
    put(k.k_relativeCreated, times[2].ptr());
#else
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
#endif

    nb::object thread = nb::none(), thread_name = nb::none();
    if (tk::truth(switch_value(g.log_threads, k.k_logThreads))) {
        thread = thread_id();
        PyObject* active = g.unchanged() ? g.active : nullptr;
        PyObject* current = nullptr;
        if (active && PyDict_CheckExact(active)) {
            current = tk::dict_item(active, thread.ptr());
        }
        nb::object t_obj = current ? nb::borrow(current) : tk::check(PyObject_CallNoArgs(k.current_thread.ptr()));
        static tk::TypeAttr thread_attrs[2];
        PyObject* own = stock_name(t_obj.ptr(), k.thread_name.ptr(), thread_attrs);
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
            PyObject* proc = globals_seen.current_process;
            static tk::TypeAttr process_attrs[2];
            PyObject* own = proc ? stock_name(proc, k.process_name.ptr(), process_attrs) : nullptr;
            if (own)
                process_name = nb::borrow(own);
            else if (nb::object got = call_then(mp, k.k_current_process,
                                                [&](PyObject* p) { return PyObject_GetAttr(p, names.name); }))
                process_name = std::move(got);
        }
    }
    put(names.processName, process_name.ptr());

    nb::object process = nb::none();
    // os.getpid was found the stock one, in an os namespace unchanged since.
    if (tk::truth(switch_value(g.log_processes, k.k_logProcesses)) &&
        (g.unchanged() || PyObject_HasAttr(os.ptr(), k.k_getpid)))
        process = process_id();
    put(names.process, process.ptr());

#ifdef OMBIX_RECORD_TASK_NAME
    // The name of the running asyncio task, when asyncio has been imported
    // (any failure of its code leaves None, as `except Exception` does).
    nb::object task_name = nb::none();
    if (tk::truth(switch_value(g.log_asyncio, k.k_logAsyncioTasks))) {
        if (!g.unchanged())
            stock_globals();  // the namespaces as they are now
        nb::object modules = nb::borrow(globals_seen.modules);
        PyObject* found = PyDict_GetItemWithError(modules.ptr(), k.k_asyncio);
        nb::object asyncio = found ? nb::borrow(found) : nb::none();
        if (!found && PyErr_Occurred())
            throw nb::python_error();
        if (tk::truth(asyncio)) {
            if (nb::object got = call_then(asyncio.ptr(), k.k_current_task,
                                           [&](PyObject* t) { return PyObject_CallMethodNoArgs(t, k.k_get_name); }))
                task_name = std::move(got);
        }
    }
    put(k.k_taskName, task_name.ptr());
#endif

    assert(stored == F_own);
    fill_fields(self, values + F_own, process.ptr(), process_name.ptr(), thread.ptr(), thread_name.ptr(), name,
                levelname.ptr());
    store_fields(self, values, fresh);
    return true;
}
#endif

}  // namespace

bool stock_record_init(PyObject* self, PyObject* const* a, Py_ssize_t n, PyObject* kwnames, bool fresh) {
#ifdef OMBIX_STOCK_RECORD
    return record_init_here(self, a, n, kwnames, fresh);
#else
    (void)self, (void)a, (void)n, (void)kwnames, (void)fresh;
    return false;
#endif
}

void define_stock_record(nb::handle logging) {
#ifdef OMBIX_STOCK_RECORD
    init_stock(logging);
#else
    (void)logging;
#endif
}

}  // namespace ombix::zarvo
