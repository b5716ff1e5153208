// ZarvoLogFormatter and its screen and task-log templates.  `format` runs
// once per record and handler, so it is a raw vectorcall: while the
// formatter and the record keep the standard behaviour of their bases, it
// lays the lines out in C++ (line_format) with one allocation for the text;
// any override or unusual value takes the interpreter's generic path.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>

#include <Python.h>
#include <datetime.h>

#include <ombix/core/scratch_buffer.hpp>

#include "line_format.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

constexpr const char* kTimestampFormat = "%Y-%m-%dT%H:%M:%S";
constexpr const char* kScreenFormat = "%(asctime)s: %%%(zarvo_appname)s-%(zarvo_msgname)s: %(message)s";
constexpr const char* kColouredScreenFormat =
    "%(asctime)s: %%%(zarvo_appname)s-%(zarvo_msgname)s: %(coloured_message)s";
constexpr const char* kTaskLogFormat =
    "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(zarvo_appname)s-%(zarvo_sev)s-%(zarvo_msgname)s: "
    "%(tags)s%(message)s";
constexpr const char* kColouredTaskLogFormat =
    "%(seqnum)s: %(hostname)s: %(asctime)s: %%%(zarvo_appname)s-%(zarvo_sev)s-%(zarvo_msgname)s: "
    "%(tags)s%(coloured_message)s";

// --- timestamps ---------------------------------------------------------------

// Whether formatTime's time.strftime (the logging module's `time`, its
// `strftime`) is the interpreter's own function, as last decided: decided
// again only when one of the two module dictionaries changed (their
// stamps), so that patching either (unittest.mock, time-freezing libraries)
// sends the timestamps to the formatter's own formatTime.  The interpreter's
// own is known by its C function, not by what the name held at import: a
// module imported while a time-freezing library had replaced it takes the
// stock path again once the library puts it back.
struct StrftimeSeen {
    tk::DictSet<2> stamps;
    tk::ModuleFunction own;
    bool stock = false;
    PyObject* function = nullptr;  // while stock: borrowed from the time module, whose stamp holds it
} strftime_seen;

bool stock_strftime() {
    StrftimeSeen& s = strftime_seen;
    if (s.stamps.size() == 2 && s.stamps.unchanged())
        return s.stock;
    s.stamps.clear();
    s.stock = false;
    s.function = nullptr;
    PyObject* logging_dict = PyModule_GetDict(refs.logging_module.ptr());
    PyObject* time_dict = PyModule_GetDict(refs.time_module.ptr());
    if (!s.stamps.add(logging_dict) || !s.stamps.add(time_dict))
        return false;
    PyObject* time_mod = PyDict_GetItemWithError(logging_dict, names.time);
    PyObject* strftime = PyDict_GetItemWithError(time_dict, names.strftime);
    PyErr_Clear();
    s.stock = time_mod == refs.time_module.ptr() && s.own.is(strftime);
    s.function = s.stock ? strftime : nullptr;
    return s.stock;
}

// time.strftime as formatTime calls it: looked up when it is called (the
// converter, which runs before, may have changed it).
nb::object call_strftime(PyObject* datefmt, PyObject* tuple) {
    nb::object strftime = stock_strftime()
                              ? nb::borrow(strftime_seen.function)
                              : nb::getattr(nb::getattr(refs.logging_module, names.time), names.strftime);
    return tk::check(PyObject_CallFunctionObjArgs(strftime.ptr(), datefmt, tuple, nullptr));
}

// get_time as the framework made it: the code and what else decides what it
// computes (defaults, closure) as they were at load.  Code reloaders replace
// a function's code in place: the function is then another one, asked for
// every record (strong references, process lifetime).
struct OwnGetTime {
    PyObject *function = nullptr, *code = nullptr, *defaults = nullptr, *kwdefaults = nullptr,
             *closure = nullptr;

    void keep(PyObject* fn) {
        if (!PyFunction_Check(fn))
            return;
        function = Py_NewRef(fn);
        code = Py_NewRef(PyFunction_GetCode(fn));
        defaults = Py_XNewRef(PyFunction_GetDefaults(fn));
        kwdefaults = Py_XNewRef(PyFunction_GetKwDefaults(fn));
        closure = Py_XNewRef(PyFunction_GetClosure(fn));
    }
    bool is(PyObject* fn) const {
        return fn == function && PyFunction_GetCode(fn) == code && PyFunction_GetDefaults(fn) == defaults &&
               PyFunction_GetKwDefaults(fn) == kwdefaults && PyFunction_GetClosure(fn) == closure;
    }
} own_get_time;

// Whether get_time, the framework's own function, still reads the
// interpreter's own date and time class: the `datetime` name of its module
// is that class, or a module whose `datetime` is that class (the one of the
// datetime C API, whose fromtimestamp gives the local date and time of the
// seconds).  Time-freezing libraries and unittest.mock replace the one or
// the other (often by a subclass with its own fromtimestamp, which may apply
// another zone), and then no timestamp is cached.  Decided again only when one of the two
// module dictionaries changed (their stamps).
struct DatetimeSeen {
    tk::DictSet<2> stamps;
    bool decided = false;
    bool stock = false;
} datetime_seen;

bool stock_datetime() {
    DatetimeSeen& s = datetime_seen;
    if (s.decided && s.stamps.unchanged())
        return s.stock;
    s.stamps.clear();
    s.decided = false;
    s.stock = false;
    PyObject* get_time = refs.get_time.ptr();
    if (!PyFunction_Check(get_time) || !PyDateTimeAPI)
        return false;
    PyObject* module_dict = PyFunction_GetGlobals(get_time);
    s.stamps.add(module_dict);
    // Plain dictionary reads of text keys: no code runs while deciding.
    PyObject* module = PyDict_GetItemWithError(module_dict, names.datetime);
    if (module == (PyObject*)PyDateTimeAPI->DateTimeType) {
        s.stock = true;  // `from datetime import datetime`
    } else if (module && PyModule_CheckExact(module)) {
        PyObject* datetime_dict = PyModule_GetDict(module);
        s.stamps.add(datetime_dict);
        PyObject* cls = PyDict_GetItemWithError(datetime_dict, names.datetime);
        s.stock = cls == (PyObject*)PyDateTimeAPI->DateTimeType;
    }
    PyErr_Clear();
    s.decided = true;
    return s.stock;
}

// Whether strftime's text of `datefmt` is made from the numbers of the date
// and time alone: ASCII, and conversions that name nothing of the locale
// (day and month names, AM/PM, the locale's layouts, alternative digits)
// and read nothing of the time zone (%z, %Z, %s).
bool numeric_date_format(PyObject* datefmt) {
    if (!PyUnicode_IS_ASCII(datefmt))
        return false;
    const auto* s = (const char*)PyUnicode_1BYTE_DATA(datefmt);
    Py_ssize_t n = PyUnicode_GET_LENGTH(datefmt);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (s[i] != '%')
            continue;
        ++i;
        while (i < n && (std::strchr("_-0^#", s[i]) || (s[i] >= '0' && s[i] <= '9')))
            ++i;
        if (i == n || !std::strchr("CdDeFGgHIjklmMnRStTuUVwWyY%", s[i]))
            return false;
    }
    return true;
}

// The local date and time of a second as the C library gives it (the
// interpreter's datetime.fromtimestamp reads the same), in a form to
// compare; never equal to another when the library could not tell.
struct LocalTime {
    bool known = false;
    int fields[6] = {};
    bool set(long long second) {
        time_t t = (time_t)second;
        struct tm tm;
        known = ::localtime_r(&t, &tm) != nullptr;
        if (known) {
            int now[6] = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
            std::memcpy(fields, now, sizeof fields);
        }
        return known;
    }
    bool operator==(const LocalTime& o) const {
        return known && o.known && std::memcmp(fields, o.fields, sizeof fields) == 0;
    }
};

// Timestamps have whole-second resolution, so the text of one second is
// reused while the date format stays the same, get_time is the framework's
// own function (the local date and time of the seconds, which a
// replacement may compute otherwise or keep state for: any other get_time
// is asked for every record) reading the interpreter's own date and time
// class (stock_datetime), and the local date and time of that second
// are what they were (the time zone may have changed since: time.tzset, or
// a TZ read again by the C library).  Only date formats whose text is made
// of those numbers are kept (numeric_date_format): names of days and months
// follow the locale.  Times within a microsecond of the next second are
// never cached (get_time may round up).
struct TimeCache {
    long long second = 0;
    LocalTime local;
    PyObject* get_time = nullptr;  // strong references, process lifetime
    PyObject* datefmt = nullptr;
    PyObject* text = nullptr;
} time_cache;

nb::object timestamp(PyObject* get_time, PyObject* created, PyObject* datefmt) {
    nb::object when = tk::check(PyObject_CallOneArg(get_time, created));
    nb::object tuple = tk::check(PyObject_CallMethodNoArgs(when.ptr(), names.timetuple));
    return call_strftime(datefmt, tuple.ptr());
}

// Whether `o` has an attribute `name` of its own (in its attribute
// dictionary), which a lookup finds before a method of its class.
bool has_instance_attr(PyObject* o, PyObject* name) {
    PyObject* d = tk::current_dict(o);
    return d && tk::dict_item(d, name) != nullptr;
}

// Whether formatTime of this formatter is the stock one with the stock
// converter and a date format of its own.  (time.strftime: stock_strftime.)
bool stock_time(PyObject* self, PyObject* datefmt) {
    PyTypeObject* tp = Py_TYPE(self);
    // An empty date format means the default layout, which formatTime gives.
    return tk::type_lookup(tp, names.formatTime) == refs.Formatter_formatTime.ptr() &&
           tk::type_lookup(tp, names.converter) == refs.ZarvoLogFormatter_converter.ptr() &&
           PyUnicode_CheckExact(datefmt) && PyUnicode_GET_LENGTH(datefmt) != 0 &&
           !has_instance_attr(self, names.converter) && !has_instance_attr(self, names.formatTime);
}

nb::object format_time_stock(PyObject* record, nb::object datefmt);

nb::object format_time(PyObject* self, PyObject* record) {
    nb::object datefmt = nb::getattr(self, names.datefmt);
    if (!stock_time(self, datefmt.ptr()) || !stock_strftime())
        return tk::check(PyObject_CallMethodObjArgs(self, names.formatTime, record, datefmt.ptr(), nullptr));
    return format_time_stock(record, datefmt);
}

nb::object format_time_stock(PyObject* record, nb::object datefmt) {
    static tk::TypeAttr created_attr;
    nb::object created = field(record, names.created, &created_attr);
    nb::object get_time = tk::module_attr(globals.module().ptr(), names.get_time);
    if (!PyFloat_CheckExact(created.ptr()) || !own_get_time.is(get_time.ptr()))
        return timestamp(get_time.ptr(), created.ptr(), datefmt.ptr());
    double t = PyFloat_AS_DOUBLE(created.ptr());
    double whole = std::floor(t);
    bool cacheable = std::isfinite(t) && t - whole < 0.999999 && std::fabs(whole) < 1e15 && stock_datetime();
    long long second = cacheable ? (long long)whole : 0;
    TimeCache& c = time_cache;
    LocalTime local;
    if (cacheable && c.text && c.second == second && c.get_time == get_time.ptr() &&
        (c.datefmt == datefmt.ptr() || PyUnicode_Compare(c.datefmt, datefmt.ptr()) == 0)) {
        if (local.set(second) && local == c.local)
            return nb::borrow(c.text);
    } else if (cacheable) {
        local.set(second);
    }
    nb::object text = timestamp(get_time.ptr(), created.ptr(), datefmt.ptr());
    // Kept when the local time of that second, the date and time class and
    // get_time itself did not change while get_time ran.
    LocalTime after;
    if (cacheable && PyUnicode_CheckExact(text.ptr()) && after.set(second) && after == local &&
        numeric_date_format(datefmt.ptr()) && stock_datetime() && own_get_time.is(get_time.ptr())) {
        Py_XSETREF(c.get_time, Py_NewRef(get_time.ptr()));
        Py_XSETREF(c.datefmt, Py_NewRef(datefmt.ptr()));
        Py_XSETREF(c.text, Py_NewRef(text.ptr()));
        c.second = second;
        c.local = local;
    }
    return text;
}

// --- message ------------------------------------------------------------------

nb::object get_message(PyObject* record) {
    PyTypeObject* tp = Py_TYPE(record);
    static tk::TypeAttr get_message_attr, msg_attr, args_attr;
    if (tp->tp_getattro != PyObject_GenericGetAttr ||
        get_message_attr.get(tp, names.getMessage) != refs.LogRecord_getMessage.ptr() ||
        has_instance_attr(record, names.getMessage))
        return tk::check(PyObject_CallMethodNoArgs(record, names.getMessage));
    nb::object msg = tk::check(PyObject_Str(field(record, names.msg, &msg_attr).ptr()));
    nb::object args = field(record, names.args, &args_attr);
    if (tk::truth(args))
        msg = tk::check(PyNumber_Remainder(msg.ptr(), args.ptr()));
    return msg;
}

// msg, then "\n" unless msg already ends in one, then text.
nb::object attach(nb::object msg, PyObject* text) {
    nb::object last = tk::check(PySequence_GetSlice(msg.ptr(), -1, PY_SSIZE_T_MAX));
    int differs = PyObject_RichCompareBool(last.ptr(), names.newline, Py_NE);
    if (differs < 0)
        throw nb::python_error();
    if (differs)
        msg = tk::check(PyNumber_Add(msg.ptr(), names.newline));
    return tk::check(PyNumber_Add(msg.ptr(), text));
}

// --- lines --------------------------------------------------------------------

enum class Layout { Generic, Screen, TaskLog };

// The layout C++ may write for this formatter: the standard formatMessage
// with the standard %-style on one of the two plain templates.
Layout layout_of(PyObject* self, PyObject* style) {
    if (tk::type_lookup(Py_TYPE(self), names.formatMessage) != refs.Formatter_formatMessage.ptr() ||
        has_instance_attr(self, names.formatMessage))
        return Layout::Generic;
    if (Py_TYPE(style) != (PyTypeObject*)refs.PercentStyle.ptr())
        return Layout::Generic;
    auto* stp = (PyTypeObject*)refs.PercentStyle.ptr();
    if (tk::type_lookup(stp, names.format) != refs.PercentStyle_format.ptr() ||
        tk::type_lookup(stp, names._format) != refs.PercentStyle__format.ptr() ||
        has_instance_attr(style, names.format) || has_instance_attr(style, names._format))
        return Layout::Generic;
    nb::object defaults = nb::getattr(style, names._defaults);
    if (tk::truth(defaults))
        return Layout::Generic;
    nb::object fmt = nb::getattr(style, names._fmt);
    if (!PyUnicode_CheckExact(fmt.ptr()))
        return Layout::Generic;
    if (fmt.ptr() == refs.task_log_template.ptr() || PyUnicode_Compare(fmt.ptr(), refs.task_log_template.ptr()) == 0)
        return Layout::TaskLog;
    if (fmt.ptr() == refs.screen_template.ptr() || PyUnicode_Compare(fmt.ptr(), refs.screen_template.ptr()) == 0)
        return Layout::Screen;
    return Layout::Generic;
}

// str() of a field as UTF-8, for the fields whose text is made without
// running any code of the interpreter's objects: exact text and integers.
// False for any other value, whose str() may run code (the generic path
// then makes its text, once for the line, as the interpreter does), and for
// text without a UTF-8 form (a lone surrogate).
struct FieldText {
    nb::object holder;
    char digits[24];
    std::string_view text;

    bool set(PyObject* v) {
        if (std::optional<long long> x = tk::exact_int64(v)) {
            text = line::decimal(*x, digits);
            return true;
        }
        if (PyUnicode_CheckExact(v))
            holder = nb::borrow(v);
        else if (PyLong_CheckExact(v))
            holder = tk::check(PyObject_Str(v));
        else
            return false;
        auto p = tk::try_utf8_view(holder);
        if (!p)
            return false;
        text = *p;
        return true;
    }
};

// The header fields of the line parts that parts_of built from one record:
// copies of the record's values, so read once, from the first part.  The
// part's dictionary shares its class's keys, so that looking a field up runs
// no code.
struct SharedFields {
    FieldText hostname, asctime, app, sev, msgname;

    bool read(PyObject* d, Layout layout) {
        auto plain = [&](FieldText& t, PyObject* key) {
            PyObject* v = tk::dict_item(d, key);
            return v && t.set(v);
        };
        if (!plain(asctime, names.asctime) || !plain(app, names.zarvo_appname) || !plain(msgname, names.zarvo_msgname))
            return false;
        return layout == Layout::Screen || (plain(hostname, names.hostname) && plain(sev, names.zarvo_sev));
    }
};

// __str__ of the tags class, for the lines below (their tags are always of
// the one class).
tk::TypeAttr tags_str_attr;

// append_line for such a part (attribute dictionary `d`, which shares its
// class's keys) with the shared fields; false, `out` as it was and no code
// run, when one of its own fields (number, tags, message) is missing or not
// plain.
bool append_shared_line(std::string& out, Layout layout, PyObject* d, const SharedFields& shared) {
    line::Header h{};
    h.asctime = shared.asctime.text;
    h.appname = shared.app.text;
    h.msgname = shared.msgname.text;
    FieldText t_seqnum, t_message;
    PyObject* tags = nullptr;
    if (layout != Layout::Screen) {
        PyObject* seqnum = tk::dict_item(d, names.seqnum);
        tags = tk::dict_item(d, names.tags);
        if (!seqnum || !t_seqnum.set(seqnum) || !tags ||
            Py_TYPE(tags) != (PyTypeObject*)refs.ZarvoLogTags.ptr() ||
            tags_str_attr.get(Py_TYPE(tags), names.__str__) != refs.ZarvoLogTags_str.ptr())
            return false;
        h.seqnum = t_seqnum.text;
        h.hostname = shared.hostname.text;
        h.sev = shared.sev.text;
    }
    PyObject* message = tk::dict_item(d, names.message);
    if (!message || !PyUnicode_CheckExact(message) || !t_message.set(message))
        return false;
    if (layout == Layout::Screen) {
        line::append_screen_line(out, h, t_message.text);
        return true;
    }
    std::size_t mark = out.size();
    line::append_task_log_header(out, h);
    if (!append_tags_text(out, tags, true)) {
        out.resize(mark);
        return false;
    }
    out.append(t_message.text);
    return true;
}

// Append the line of `part` in `layout`; false when a field is missing or
// cannot be written here (the generic path then gives the exact result).
// Nothing here runs code of the interpreter's objects (FieldText, plain
// tags only), so a line given up leaves no text made that the generic path
// would make again: each field's __str__ runs once per line, there.
bool append_line(std::string& out, Layout layout, PyObject* part) {
    PyObject* dict = PyObject_GenericGetDict(part, nullptr);
    if (!dict) {
        PyErr_Clear();
        return false;
    }
    nb::object d = nb::steal(dict);
    auto take = [&](FieldText& t, PyObject* key) {
        PyObject* v = tk::dict_item(d.ptr(), key);
        return v && t.set(v);
    };
    FieldText t_seqnum, t_hostname, t_asctime, t_app, t_sev, t_msgname, t_message;
    line::Header h{};
    if (layout == Layout::Screen) {
        if (!take(t_asctime, names.asctime) || !take(t_app, names.zarvo_appname) ||
            !take(t_msgname, names.zarvo_msgname) || !take(t_message, names.message))
            return false;
        h.asctime = t_asctime.text;
        h.appname = t_app.text;
        h.msgname = t_msgname.text;
        line::append_screen_line(out, h, t_message.text);
        return true;
    }
    if (!take(t_seqnum, names.seqnum) || !take(t_hostname, names.hostname) || !take(t_asctime, names.asctime) ||
        !take(t_app, names.zarvo_appname) || !take(t_sev, names.zarvo_sev) || !take(t_msgname, names.zarvo_msgname))
        return false;
    PyObject* tags = tk::dict_item(d.ptr(), names.tags);
    if (!tags || Py_TYPE(tags) != (PyTypeObject*)refs.ZarvoLogTags.ptr() ||
        tags_str_attr.get(Py_TYPE(tags), names.__str__) != refs.ZarvoLogTags_str.ptr())
        return false;
    h.seqnum = t_seqnum.text;
    h.hostname = t_hostname.text;
    h.asctime = t_asctime.text;
    h.appname = t_app.text;
    h.sev = t_sev.text;
    h.msgname = t_msgname.text;
    // The caller drops the text of a line that fails.
    line::append_task_log_header(out, h);
    if (!append_tags_text(out, tags, true))
        return false;
    if (!take(t_message, names.message))
        return false;
    out.append(t_message.text);
    return true;
}

// The lines filled by formatMessage, joined by "\n".
template <typename Item>
nb::object format_lines(PyObject* self, Item&& item, Py_ssize_t n) {
    if (n == 1)
        return tk::check(PyObject_CallMethodOneArg(self, names.formatMessage, item(0)));
    nb::object lines = tk::check(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* text = PyObject_CallMethodOneArg(self, names.formatMessage, item(i));
        if (!text)
            throw nb::python_error();
        PyList_SET_ITEM(lines.ptr(), i, text);
    }
    return tk::check(PyUnicode_Join(names.newline, lines.ptr()));
}

// Whether usesTime of a %-style is the stock one: the class's method and
// search text, none of the instance's own.
bool stock_style_uses_time(PyObject* style) {
    PyTypeObject* stp = Py_TYPE(style);
    if (stp != (PyTypeObject*)refs.PercentStyle.ptr() ||
        tk::type_lookup(stp, names.usesTime) != refs.PercentStyle_usesTime.ptr() ||
        has_instance_attr(style, names.usesTime) || has_instance_attr(style, names.asctime_search_attr))
        return false;
    PyObject* search = tk::type_lookup(stp, names.asctime_search_attr);
    return search && PyUnicode_CheckExact(search) && PyUnicode_Compare(search, names.asctime_search) == 0;
}

// Formatter.usesTime() of the stock kind: the template holds "%(asctime)".
bool formatter_uses_time(PyObject* self, PyObject* style) {
    if (tk::type_lookup(Py_TYPE(self), names.usesTime) == refs.Formatter_usesTime.ptr() &&
        !has_instance_attr(self, names.usesTime) && stock_style_uses_time(style)) {
        nb::object fmt = nb::getattr(style, names._fmt);
        if (PyUnicode_CheckExact(fmt.ptr())) {
            Py_ssize_t at = PyUnicode_Find(fmt.ptr(), names.asctime_search, 0, PY_SSIZE_T_MAX, 1);
            if (at == -2)
                throw nb::python_error();
            return at >= 0;
        }
    }
    return tk::truth(tk::check(PyObject_CallMethodNoArgs(self, names.usesTime)).ptr());
}

// What format decides from the formatter alone (its style, whether it uses
// the time and how, its line layout, whether its format is this class's),
// as last decided: valid while that formatter lives and its and its
// style's attributes (the same dictionaries) and classes are unchanged
// (their stamps).  Kept only where deciding ran no code of theirs.
struct FormatterView {
    ViewOwner self;
    PyTypeObject* type = nullptr;
    tk::Stamp type_version = 0;
    PyObject* dict = nullptr;
    tk::DictSet<1> dict_stamp;
    // Borrowed from its dictionary: the style may be gone once that
    // dictionary changed, so it is looked at only after that check.
    PyObject* style = nullptr;
    PyTypeObject* style_type = nullptr;
    tk::Stamp style_type_version = 0;
    PyObject* style_dict = nullptr;
    tk::DictSet<1> style_dict_stamp;
    PyObject* datefmt = nullptr;  // borrowed from the formatter's dictionary
    bool format_stock = false;
    bool uses_time = false;
    bool time_stock = false;
    Layout layout = Layout::Generic;
} fview;

bool formatter_view_current(PyObject* self) {
    FormatterView& v = fview;
    PyTypeObject* tp = Py_TYPE(self);
    // The formatter's own state first: while it holds, its dictionary still
    // keeps the style that was read, so the style can be looked at.
    if (!v.self.is(self) || v.type != tp || !v.type_version || tk::type_stamp(tp) != v.type_version || !v.dict ||
        tk::current_dict(self) != v.dict || !v.dict_stamp.unchanged())
        return false;
    return Py_TYPE(v.style) == v.style_type && v.style_type_version &&
           tk::type_stamp(v.style_type) == v.style_type_version && tk::current_dict(v.style) == v.style_dict &&
           v.style_dict_stamp.unchanged();
}

const FormatterView* formatter_view(PyObject* self) {
    if (formatter_view_current(self))
        return &fview;
    FormatterView& v = fview;
    v.self.reset();
    v.dict = nullptr;
    PyTypeObject* tp = Py_TYPE(self);
    if (tp->tp_getattro != PyObject_GenericGetAttr ||
        tk::type_lookup(tp, names.usesTime) != refs.Formatter_usesTime.ptr() || tk::type_lookup(tp, names._style) ||
        (tk::type_lookup(tp, names.datefmt) && !PyUnicode_Check(tk::type_lookup(tp, names.datefmt))))
        return nullptr;
    // Made first: making it may collect garbage, and so run code.
    if (!v.self.set(self))
        return nullptr;
    PyObject* d = tk::stamped_attr_dict(self);
    if (!d || tk::current_dict(self) != d)
        return nullptr;
    PyObject* style = PyDict_GetItemWithError(d, names._style);
    PyObject* datefmt = PyDict_GetItemWithError(d, names.datefmt);
    // A usesTime of its own is called at every record.
    if (!style || !datefmt || PyDict_GetItemWithError(d, names.usesTime) ||
        Py_TYPE(style) != (PyTypeObject*)refs.PercentStyle.ptr()) {
        PyErr_Clear();
        return nullptr;
    }
    PyTypeObject* stp = Py_TYPE(style);
    if (tk::type_lookup(stp, names._fmt) || tk::type_lookup(stp, names._defaults))
        return nullptr;
    PyObject* sd = tk::stamped_attr_dict(style);
    if (!sd || tk::current_dict(style) != sd || !stock_style_uses_time(style))
        return nullptr;
    PyObject* fmt = PyDict_GetItemWithError(sd, names._fmt);
    if (!fmt || !PyUnicode_CheckExact(fmt)) {
        PyErr_Clear();
        return nullptr;
    }
    Py_ssize_t at = PyUnicode_Find(fmt, names.asctime_search, 0, PY_SSIZE_T_MAX, 1);
    if (at == -2)
        throw nb::python_error();
    // Deciding below reads no attribute through code (plain dictionaries
    // and class lookups only), so nothing can change under it.
    bool format_stock = tk::type_lookup(tp, names.format) == refs.ZarvoLogFormatter_format.ptr() &&
                        !tk::dict_item(d, names.format);
    bool time_stock = stock_time(self, datefmt);
    Layout layout = layout_of(self, style);
    if (!tk::type_stamp(tp) || !tk::type_stamp(stp))
        return nullptr;
    v.type = tp;
    v.type_version = tk::type_stamp(tp);
    v.dict = d;
    v.dict_stamp.clear();
    v.dict_stamp.add(d);
    v.style = style;
    v.style_type = stp;
    v.style_type_version = tk::type_stamp(stp);
    v.style_dict = sd;
    v.style_dict_stamp.clear();
    v.style_dict_stamp.add(sd);
    v.datefmt = datefmt;
    v.format_stock = format_stock;
    v.uses_time = at >= 0;
    v.time_stock = time_stock;
    v.layout = layout;
    return &v;
}

}  // namespace

bool stock_format(PyObject* self) {
    if (formatter_view_current(self))
        return fview.format_stock;
    PyTypeObject* tp = Py_TYPE(self);
    return tp->tp_getattro == PyObject_GenericGetAttr &&
           tk::type_lookup(tp, names.format) == refs.ZarvoLogFormatter_format.ptr() &&
           !has_instance_attr(self, names.format);
}

namespace {
// The record class's lookups of the fields format_record reads and sets.
struct {
    tk::TypeAttr asctime, exc_info, exc_text, stack_info, message, iter;
} record_attrs;
}  // namespace

nb::object format_record(PyObject* self, PyObject* record, PyObject* terminator, std::string* utf8) {
    // 1. the message with its arguments
    nb::object msg = get_message(record);

    // 2. the time
    const FormatterView* view = formatter_view(self);
    nb::object style;
    bool uses_time;
    if (view) {
        style = nb::borrow(view->style);
        uses_time = view->uses_time;
    } else {
        style = nb::getattr(self, names._style);
        uses_time = formatter_uses_time(self, style.ptr());
    }
    if (uses_time) {
        nb::object stamp = view && view->time_stock && stock_strftime()
                               ? format_time_stock(record, nb::borrow(view->datefmt))
                               : format_time(self, record);
        set_field(record, names.asctime, stamp.ptr(), &record_attrs.asctime);
    }

    // 3-5. exception and stack text become lines of the message
    nb::object exc_info = field(record, names.exc_info, &record_attrs.exc_info);
    if (tk::truth(exc_info)) {
        nb::object exc_text = field(record, names.exc_text, &record_attrs.exc_text);
        if (!tk::truth(exc_text)) {
            nb::object text = tk::check(PyObject_CallMethodOneArg(self, names.formatException, exc_info.ptr()));
            set_field(record, names.exc_text, text.ptr(), &record_attrs.exc_text);
        }
    }
    nb::object exc_text = field(record, names.exc_text, &record_attrs.exc_text);
    if (tk::truth(exc_text))
        msg = attach(msg, exc_text.ptr());
    nb::object stack_info = field(record, names.stack_info, &record_attrs.stack_info);
    if (tk::truth(stack_info)) {
        nb::object text = tk::check(PyObject_CallMethodOneArg(self, names.formatStack, stack_info.ptr()));
        msg = attach(msg, text.ptr());
    }
    // 6.
    set_field(record, names.message, msg.ptr(), &record_attrs.message);

    // 7. the record itself or its line parts
    nb::object items;  // a tuple of parts, or invalid for the record alone
    std::vector<tk::Stamp> built;  // of the parts built just now (see parts_of)
    if (record_attrs.iter.get(Py_TYPE(record), names.__iter__) == refs.ZarvoLogRecord_iter.ptr()) {
        // The iteration splits `message` as read back from the record: a
        // class that gives it back otherwise (a descriptor of that name, its
        // own attribute lookup or setting) may give other text than was set.
        if (!plain_attr_dict(record, names.message, PyObject_GenericGetAttr, PyObject_GenericSetAttr,
                             &record_attrs.message))
            msg = field(record, names.message, &record_attrs.message);
        items = parts_of(record, msg.ptr(), &built);
        if (items.is_valid() && !PyTuple_CheckExact(items.ptr()))
            items = tk::check(PySequence_Tuple(items.ptr()));
    } else {
        items = tk::check(PySequence_Tuple(record));
    }
    Py_ssize_t n = items.is_valid() ? PyTuple_GET_SIZE(items.ptr()) : 1;
    auto item = [&](Py_ssize_t i) { return items.is_valid() ? PyTuple_GET_ITEM(items.ptr(), i) : record; };

    // 8-9. one filled template per line, joined by "\n"
    Layout layout = view && formatter_view_current(self) ? view->layout : layout_of(self, style.ptr());
    if (layout != Layout::Generic) {
        std::optional<core::ScratchBuffer> own;
        std::string* out = utf8;
        if (!out) {
            own.emplace();
            out = &own->text();
        }
        std::size_t start = out->size();
        bool ok = true;
        // Parts built just now and unchanged since (their dictionaries' tags)
        // share the record's header fields: those are read once.  Nothing
        // below runs code while they are shared.
        SharedFields shared;
        bool sharing = !built.empty() && built.size() == (std::size_t)n;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            if (i)
                out->push_back('\n');
            if (sharing) {
                nb::object d = tk::check(PyObject_GenericGetDict(item(i), nullptr));
                sharing = tk::dict_stamp(d.ptr()) == built[(std::size_t)i] && tk::dict_shares_keys(d.ptr()) &&
                          (i > 0 || shared.read(d.ptr(), layout)) && append_shared_line(*out, layout, d.ptr(), shared);
                if (sharing)
                    continue;
            }
            ok = append_line(*out, layout, item(i));
        }
        if (ok && terminator) {
            auto t = tk::try_utf8_view(terminator);
            if (t)
                out->append(*t);
            ok = t.has_value();
        }
        if (ok)
            return utf8 ? nb::object() : nb::object(tk::decode_utf8(*out));
        out->resize(start);
    }
    nb::object text = format_lines(self, item, n);
    if (terminator)
        text = tk::check(PyNumber_Add(text.ptr(), terminator));
    return text;
}

namespace {

PyObject* format_raw(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const slots[] = {"self", "record"};
    return tk::bound_call("ZarvoLogFormatter.format", slots, args, nargsf, kwnames,
                          [](PyObject** a) { return format_record(a[0], a[1]).release().ptr(); });
}

PyObject* converter_raw(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const slots[] = {"self", "seconds"};
    return tk::bound_call("ZarvoLogFormatter.converter", slots, args, nargsf, kwnames, [](PyObject** a) {
        nb::object get_time = tk::module_attr(globals.module().ptr(), names.get_time);
        nb::object when = tk::check(PyObject_CallOneArg(get_time.ptr(), a[1]));
        return PyObject_CallMethodNoArgs(when.ptr(), names.timetuple);
    });
}

PyObject* zarvo_formatter_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        nb::object r = tk::check(PyObject_Vectorcall(refs.Formatter_init.ptr(), args, nargsf, kwnames));
        nb::object logging = globals["logging"];
        logging.attr("setLogRecordFactory")(refs.ZarvoLogRecord.get());
        return Py_NewRef(Py_None);
    });
}

PyObject* screen_formatter_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const slots[] = {"self"};
    return tk::bound_call("ScreenFormatter.__init__", slots, args, nargsf, kwnames, [](PyObject** a) {
        nb::handle h(a[0]);
        nb::object base_init = tk::super(refs.ScreenFormatter, h).attr("__init__");
        base_init(nb::arg("fmt") = h.attr("MESSAGE_FORMAT"), nb::arg("datefmt") = h.attr("TIMESTAMP_FORMAT"));
        return Py_NewRef(Py_None);
    });
}

}  // namespace

void define_formatters(nb::module_& m) {
    // The class get_time's timestamps are cached for (stock_datetime).
    PyDateTime_IMPORT;
    own_get_time.keep(refs.get_time.ptr());
    strftime_seen.own.find(refs.time_module.ptr(), "strftime");
    if (!PyDateTimeAPI)
        throw nb::python_error();
    nb::object logging = m.attr("logging");
    refs.Formatter = logging.attr("Formatter");
    refs.Formatter_init = refs.Formatter.attr("__init__");
    refs.Formatter_usesTime = refs.Formatter.attr("usesTime");
    refs.Formatter_formatTime = refs.Formatter.attr("formatTime");
    refs.Formatter_formatMessage = refs.Formatter.attr("formatMessage");
    refs.PercentStyle = logging.attr("PercentStyle");
    refs.PercentStyle_usesTime = refs.PercentStyle.attr("usesTime");
    refs.PercentStyle_format = refs.PercentStyle.attr("format");
    refs.PercentStyle__format = refs.PercentStyle.attr("_format");
    refs.screen_template = nb::str(kScreenFormat);
    refs.task_log_template = nb::str(kTaskLogFormat);

    tk::PyClass base(m, "ZarvoLogFormatter", {refs.Formatter.get()},
                     "Writes ZarvoLog records, one line with the full header per message line.\n"
                     "\n"
                     "Building one makes ZarvoLogRecord the process's record factory.");
    base.def_raw("__init__", &zarvo_formatter_init,
                 "__init__(self, *args, **kwargs)\n--\n\n"
                 "Builds a logging.Formatter and makes ZarvoLogRecord the record factory.");
    base.def_raw("converter", &converter_raw,
                 "converter(self, seconds)\n--\n\n"
                 "The time tuple of a record's `created` seconds, as get_time gives the date and time.");
    refs.ZarvoLogFormatter_converter = base.type().attr("converter");
    base.def_raw("format", &format_raw,
                 "format(self, record)\n--\n\n"
                 "The record's lines, each with the full header, joined by newlines.\n"
                 "\n"
                 "One line per message line, exception and stack text included.");
    refs.ZarvoLogFormatter_format = base.type().attr("format");

    tk::PyClass screen(m, "ScreenFormatter", {base.type()},
                       "Screen lines: timestamp, %APPNAME-MSGNAME and the message.\n"
                       "\n"
                       "Built without arguments, from the class's MESSAGE_FORMAT and TIMESTAMP_FORMAT.");
    refs.ScreenFormatter = screen.type();
    screen.attr("TIMESTAMP_FORMAT", nb::str(kTimestampFormat));
    screen.attr("MESSAGE_FORMAT", refs.screen_template);
    screen.def_raw("__init__", &screen_formatter_init,
                   "__init__(self)\n--\n\n"
                   "Uses the MESSAGE_FORMAT and TIMESTAMP_FORMAT of the instance's class.");

    nb::handle coloured_base = m.attr("ColouredLogLevelFormatter");
    tk::PyClass coloured_screen(m, "ColouredScreenFormatter", {coloured_base, screen.type()},
                                "Screen lines with the message coloured by the record's colours or its level.");
    refs.ColouredScreenFormatter = coloured_screen.type();
    coloured_screen.attr("MESSAGE_FORMAT", nb::str(kColouredScreenFormat));

    tk::PyClass task(m, "TaskLogFormatter", {screen.type()},
                     "Task-log lines: seqnum, host, timestamp, %APPNAME-SEVERITY-MSGNAME, tags, message.");
    refs.TaskLogFormatter = task.type();
    task.attr("MESSAGE_FORMAT", refs.task_log_template);

    tk::PyClass coloured_task(m, "ColouredTaskLogFormatter", {coloured_base, task.type()},
                              "Task-log lines with the message coloured by the record's colours or its level.");
    refs.ColouredTaskLogFormatter = coloured_task.type();
    coloured_task.attr("MESSAGE_FORMAT", nb::str(kColouredTaskLogFormat));
}

}  // namespace ombix::zarvo
