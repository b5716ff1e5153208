// ombix.log.zarvo: structured log records, their formatters and handlers.
//
// Loading the module makes every later log record of the process a
// ZarvoLogRecord (the managed handlers' formatters install the factory) and
// registers the exit hook that closes the managed file handler.
#include "zarvo.hpp"

namespace ombix::zarvo {

// Bound to the module object at the start of module init; other code reads module attributes
// through it, such as globals["sys"] in the exit hook and LOG_SEQUENCE_COUNTER in part_counter.
tk::ModuleGlobals globals;
// Interned attribute and method names, filled by init_names before any define_* call so that the
// later code can use them for dictionary lookups.
Names names;
Refs refs;

namespace {

// Returns a new reference that is never released, so every name stays valid for the life of the
// process; a failure throws, leaving the remaining fields of names unset.
PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o)
        throw nb::python_error();
    return o;  // process lifetime
}
}  // namespace

// Must run after globals.bind and before the define_* calls, which read these names while building
// types and handlers.
void init_names() {
    Names& n = names;
    n.name = intern("name");
    n.levelname = intern("levelname");
    n.process = intern("process");
    n.processName = intern("processName");
    n.thread = intern("thread");
    n.threadName = intern("threadName");
    n.msg = intern("msg");
    n.args = intern("args");
    n.created = intern("created");
    n.exc_info = intern("exc_info");
    n.exc_text = intern("exc_text");
    n.stack_info = intern("stack_info");
    n.message = intern("message");
    n.asctime = intern("asctime");
    n.seqnum = intern("seqnum");
    n.hostname = intern("hostname");
    n.tags = intern("tags");
    n.zarvo_appname = intern("zarvo_appname");
    n.zarvo_sev = intern("zarvo_sev");
    n.zarvo_msgname = intern("zarvo_msgname");
    n.parts = intern("parts");
    n.pid = intern("pid");
    n.pname = intern("pname");
    n.tid = intern("tid");
    n.tname = intern("tname");
    n.part = intern("part");
    n.INFO = intern("INFO");
    n.get = intern("get");
    n.upper = intern("upper");
    n.splitlines = intern("splitlines");
    n.getMessage = intern("getMessage");
    n.usesTime = intern("usesTime");
    n.formatTime = intern("formatTime");
    n.converter = intern("converter");
    n.formatException = intern("formatException");
    n.formatStack = intern("formatStack");
    n.formatMessage = intern("formatMessage");
    n._style = intern("_style");
    n._fmt = intern("_fmt");
    n._defaults = intern("_defaults");
    n.datefmt = intern("datefmt");
    n.timetuple = intern("timetuple");
    n.gethostname = intern("gethostname");
    n.active_count = intern("active_count");
    n.__iter__ = intern("__iter__");
    n.__str__ = intern("__str__");
    // The format spec that part_text passes to PyObject_Format, so each number is formatted as
    // format(x, "") would format it.
    n.empty = intern("");
    n.newline = intern("\n");
    n.asctime_search = intern("%(asctime)");
    n.format = intern("format");
    n.write = intern("write");
    n.flush = intern("flush");
    n.filters = intern("filters");
    n.lock = intern("lock");
    n.acquire = intern("acquire");
    n.release = intern("release");
    n.formatter = intern("formatter");
    n.stream = intern("stream");
    n.terminator = intern("terminator");
    n.emit = intern("emit");
    n.filter = intern("filter");
    n.handleError = intern("handleError");
    n._defaultFormatter = intern("_defaultFormatter");
    n.copy = intern("copy");
    n.__init__ = intern("__init__");
    n.__new__ = intern("__new__");
    n._active = intern("_active");
    n._limbo = intern("_limbo");
    n._format = intern("_format");
    n.LOG_SEQUENCE_COUNTER = intern("LOG_SEQUENCE_COUNTER");
    n.ZARVO_MSG_SEV_MAP = intern("ZARVO_MSG_SEV_MAP");
    n.get_time = intern("get_time");
    n.datetime = intern("datetime");
    n.threading = intern("threading");
    n.socket = intern("socket");
    n.sys = intern("sys");
    n.stdout_ = intern("stdout");
    n.asctime_search_attr = intern("asctime_search");
    n.time = intern("time");
    n.strftime = intern("strftime");
    // The keyword names that parts_of uses when it calls a patched part class with no positional
    // arguments; their order matches its call_args array: record, line, index, total.
    n.part_kwnames = PyTuple_Pack(4, intern("record"), n.message, intern("index"), intern("total"));
    if (!n.part_kwnames)
        throw nb::python_error();
}

}  // namespace ombix::zarvo

using namespace ombix::zarvo;

OMBIX_MODULE(zarvo, m) {
    // Binding comes first so that names and the define_* code can reach the module through
    // globals.
    globals.bind(m);
    init_names();

    // Each module is stored as an attribute of this module; the exit hook later reads sys from
    // there, and define_managed_handlers reads atexit.
    const char* stdlib[] = {"os", "sys", "copy", "atexit", "socket", "shutil", "logging", "threading", "contextlib"};
    for (const char* name : stdlib)
        m.attr(name) = nb::module_::import_(name);
    nb::module_::import_("multiprocessing.util");
    m.attr("multiprocessing") = nb::module_::import_("multiprocessing");
    m.attr("count") = nb::module_::import_("itertools").attr("count");
    m.attr("defaultdict") = nb::module_::import_("collections").attr("defaultdict");
    m.attr("AttrDict") = ombix::tk::import_from(nb::module_::import_("ombix.datastructures"), "AttrDict");
    m.attr("get_time") = ombix::tk::import_from(nb::module_::import_("ombix.utils.utils"), "get_time");
    refs.get_time = m.attr("get_time");
    m.attr("ColouredLogLevelFormatter") =
        ombix::tk::import_from(ombix::tk::import_sibling(m, ".colour"), "ColouredLogLevelFormatter");

    nb::list all;
    for (const char* name : {"ScreenFormatter", "ColouredScreenFormatter", "ScreenHandler", "TaskLogFormatter",
                             "TaskLogHandler", "managed_handlers"})
        all.append(name);
    // Lists the public names, ending with managed_handlers, which exists only after
    // define_managed_handlers has run.
    m.attr("__all__") = all;
    nb::object logging = m.attr("logging");
    refs.logging_module = logging;
    m.attr("logger") = logging.attr("getLogger")(m.attr("__name__"));

    refs.socket = m.attr("socket");
    refs.threading = m.attr("threading");
    refs.active_count = refs.threading.attr("active_count");
    refs.gethostname = refs.socket.attr("gethostname");
    // make_part compares a part index that is not an exact int against this object with Py_GT, so
    // every line after the first draws its own sequence number.
    refs.one = nb::int_(1);
    refs.empty_tuple = nb::tuple();
    refs.time_module = nb::module_::import_("time");

    // The calls are ordered: define_managed_handlers instantiates refs.TaskLogHandler and
    // refs.ScreenHandler, so the handler definitions must already have filled those refs.
    define_records(m);
    define_formatters(m);
    define_screen_handler(m);
    define_task_log_handler(m);
    // Needs AttrDict and atexit from above; it registers closeManagedHandlers to run at
    // interpreter exit.
    define_managed_handlers(m);
}
