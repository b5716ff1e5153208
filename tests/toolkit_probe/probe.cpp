// ombix._toolkit_probe: a test-only module that uses every toolkit facility
// the way the product modules do, so tests/toolkit can pin the toolkit's
// behaviour without depending on any one product class.
#include <nanobind/stl/string.h>
#include <ombix/toolkit/context.hpp>
#include <ombix/toolkit/objects.hpp>
#include <ombix/core/paths.hpp>
#include <ombix/toolkit/resolved_paths.hpp>
#include <ombix/toolkit/toolkit.hpp>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace nb = nanobind;
namespace tk = ombix::tk;

namespace {

// Bound to the module in the module init; the functions below read names through it at call time,
// so they see values that were reassigned after import.
tk::ModuleGlobals globals;

// Each class made in define_classes is kept here so its C++ method bodies can pass that class to
// tk::super. Each one is assigned right after its PyClass is made and before any method that reads
// it can be called.
tk::Keep Fmt;
tk::Keep Record;
tk::Keep ListHandler;
tk::Keep CountingDict;
tk::Keep LowerDict;
tk::Keep PipeHelp;
tk::Keep LoudColourizer;
tk::Keep Left;
tk::Keep Right;

// Imported on each call rather than held; after the first import, Python hands back the module
// already in sys.modules.
nb::object asyncio() { return nb::module_::import_("asyncio"); }

// ---------------------------------------------------------------- classes

void fmt_init(nb::handle self, nb::handle fmt, nb::handle prefix) {
    // The base Formatter gets only the template; the prefix is stored directly, so the text check
    // in the prefix setter applies only to later assignments.
    tk::super(Fmt, self).attr("__init__")(fmt);
    self.attr("_prefix") = prefix;
    self.attr("_calls") = 0;
}

nb::object fmt_format(nb::handle self, nb::handle record) {
    // The count goes up before formatting, so a call whose base format raises is still counted.
    self.attr("_calls") = self.attr("_calls") + nb::int_(1);
    // Reads the public prefix property rather than _prefix. With prefix ">" and a base result of
    // "msg", the result is ">msg".
    return self.attr("prefix") + tk::super(Fmt, self).attr("format")(record);
}

void record_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    // Every positional and keyword argument goes to LogRecord unchanged; made_in is set only after
    // the base has built the record.
    tk::super(Record, self).attr("__init__")(*args, **kwargs);
    self.attr("made_in") = "C++";
}

void handler_init(nb::handle self, nb::handle level) {
    // Level 0 is logging's NOTSET, so by default every record reaches emit.
    tk::super(ListHandler, self).attr("__init__")(level);
    self.attr("lines") = nb::list();
}

// dict's item lookup calls __missing__ on subclasses for an absent key. This stores 0 under the
// key and returns that same object, so the key exists from then on.
nb::object counting_missing(nb::handle self, nb::handle key) {
    nb::object zero = nb::int_(0);
    if (PyObject_SetItem(self.ptr(), key.ptr(), zero.ptr()) < 0)
        tk::rethrow();
    return zero;
}

nb::object counting_bump(nb::handle self, nb::handle key) {
    // On a key not yet present, self[key] goes through __missing__ and yields 0. The first bump of
    // "a" therefore returns 1, and the second returns 2.
    nb::object value = self[key] + nb::int_(1);
    self[key] = value;
    self.attr("last") = key;
    return value;
}

void define_classes(nb::module_& m) {
    nb::object logging = nb::module_::import_("logging");

    tk::PyClass fmt(m, "Fmt", {logging.attr("Formatter")}, "Formatter made in C++.");
    Fmt = fmt.type();
    fmt.def("__init__", &fmt_init, nb::arg("self"), nb::arg("fmt") = nb::none(),
            nb::arg("prefix") = ">");
    fmt.def("format", &fmt_format, "Format the record behind the prefix.", nb::arg("self"), nb::arg("record"));
    fmt.def_classmethod(
        "create", [](nb::handle cls, nb::handle f) { return cls(f); }, "Build one for a template.", nb::arg("cls"),
        nb::arg("fmt"));
    fmt.def_staticmethod(
        "double", [](nb::handle x) { return x + x; }, "Twice the value.", nb::arg("x"));
    fmt.def_property("calls", [](nb::handle self) { return self.attr("_calls"); }, "Number of format calls.");
    fmt.def_property(
        "prefix", [](nb::handle self) { return self.attr("_prefix"); },
        [](nb::handle self, nb::handle value) {
            // Only str instances are accepted; anything else raises TypeError and leaves the old
            // prefix in place.
            if (!PyUnicode_Check(value.ptr()))
                tk::raise(PyExc_TypeError, "prefix must be text");
            self.attr("_prefix") = value;
        },
        "Text put before every line.");
    // A class attribute, shared by every instance.
    fmt.attr("KIND", nb::str("probe"));

    tk::PyClass record(m, "Record", {logging.attr("LogRecord")});
    Record = record.type();
    record.def("__init__", &record_init, nb::arg("self"), nb::arg("args"), nb::arg("kwargs"));
    record.def(
        "getMessage",
        [](nb::handle self) { return tk::super(Record, self).attr("getMessage")().attr("upper")(); },
        nb::arg("self"));

    tk::PyClass handler(m, "ListHandler", {logging.attr("Handler")}, "Keeps formatted records in a list.");
    ListHandler = handler.type();
    handler.def("__init__", &handler_init, nb::arg("self"), nb::arg("level") = 0);
    handler.def(
        "emit", [](nb::handle self, nb::handle record) { self.attr("lines").attr("append")(self.attr("format")(record)); },
        nb::arg("self"), nb::arg("record"));

    // The built-in dict type is given directly as the only base.
    tk::PyClass counting(m, "CountingDict", {nb::handle((PyObject*)&PyDict_Type)});
    CountingDict = counting.type();
    counting.def("__missing__", &counting_missing, nb::arg("self"), nb::arg("key"));
    counting.def("bump", &counting_bump, "Add one to the count of key.", nb::arg("self"), nb::arg("key"));
    // Sums the current values. An empty CountingDict gives 0, and keys made by a plain missing
    // lookup add 0.
    counting.def_property("total", [](nb::handle self) {
        return nb::module_::import_("builtins").attr("sum")(self.attr("values")());
    });

    // UserDict keeps the items in its data dict. These overrides lower each key before storing,
    // reading or testing it, so d["A"] = 1 makes "a" in d true. Keys without a lower method raise
    // AttributeError.
    tk::PyClass lower(m, "LowerDict", {nb::module_::import_("collections").attr("UserDict")});
    LowerDict = lower.type();
    lower.def(
        "__setitem__",
        [](nb::handle self, nb::handle key, nb::handle value) {
            tk::super(LowerDict, self).attr("__setitem__")(key.attr("lower")(), value);
        },
        nb::arg("self"), nb::arg("key"), nb::arg("value"));
    lower.def(
        "__getitem__",
        [](nb::handle self, nb::handle key) {
            return tk::super(LowerDict, self).attr("__getitem__")(key.attr("lower")());
        },
        nb::arg("self"), nb::arg("key"));
    lower.def(
        "__contains__",
        [](nb::handle self, nb::handle key) {
            return tk::super(LowerDict, self).attr("__contains__")(key.attr("lower")());
        },
        nb::arg("self"), nb::arg("key"));

    tk::PyClass help(m, "PipeHelp", {nb::module_::import_("argparse").attr("RawTextHelpFormatter")});
    PipeHelp = help.type();
    help.def(
        "_split_lines",
        [](nb::handle self, nb::handle text, nb::handle width) {
            nb::list out;
            // The base wraps the text to width, keeping its line breaks. Each resulting line is
            // then prefixed with "| ".
            for (nb::handle line : tk::super(PipeHelp, self).attr("_split_lines")(text, width))
                out.append(nb::str("| ") + line);
            return out;
        },
        nb::arg("self"), nb::arg("text"), nb::arg("width"));

    // A base from another extension module, reached by relative import.
    nb::object colour = tk::import_sibling(m, ".log.colour");
    // The base class is read from the sibling module at module load, so that module must import
    // before this one can finish.
    tk::PyClass loud(m, "LoudColourizer", {colour.attr("ColourizingFormatter")});
    LoudColourizer = loud.type();
    loud.def(
        "_apply_colour",
        [](nb::handle self, nb::handle record) {
            // The base runs first and must set record.coloured_message; the "!" is then put in
            // front of what it set. The base's own return value is passed back unchanged.
            nb::object own = tk::super(LoudColourizer, self).attr("_apply_colour")(record);
            record.attr("coloured_message") = nb::str("!") + record.attr("coloured_message");
            return own;
        },
        nb::arg("self"), nb::arg("record"));

    // Diamond: Left and Right both call the next chain() in the MRO.
    tk::PyClass base(m, "Base", {nb::handle((PyObject*)&PyBaseObject_Type)});
    base.def(
        "chain", [](nb::handle) { nb::list l; l.append("Base"); return l; }, nb::arg("self"));
    tk::PyClass left(m, "Left", {base.type()});
    Left = left.type();
    left.def(
        "chain",
        [](nb::handle self) {
            nb::list l;
            l.append("Left");
            // Left's name comes first, then whatever the next chain() in the MRO returns. For a
            // class deriving from Left then Right, that gives ["Left", "Right", "Base"].
            return l + tk::super(Left, self).attr("chain")();
        },
        nb::arg("self"));
    tk::PyClass right(m, "Right", {base.type()});
    Right = right.type();
    right.def(
        "chain",
        [](nb::handle self) {
            nb::list l;
            l.append("Right");
            return l + tk::super(Right, self).attr("chain")();
        },
        nb::arg("self"));
}

// ---------------------------------------------------------------- enums

void define_enums(nb::module_& m) {
    // A plain mixin whose methods only read name and value, so it works with any enum built on it.
    tk::PyClass describe(m, "Describe", {nb::handle((PyObject*)&PyBaseObject_Type)});
    describe.def(
        "describe",
        [](nb::handle self) { return nb::str("{}={}").format(self.attr("name"), self.attr("value")); },
        "Name and value.", nb::arg("self"));
    // Level.HIGH.label is "high".
    describe.def_property("label", [](nb::handle self) { return self.attr("name").attr("lower")(); });

    nb::object enum_ = nb::module_::import_("enum");
    // NORMAL repeats MEDIUM's value 2, so the enum has to deal with a duplicate value. With Enum's
    // rules, NORMAL becomes an alias of MEDIUM rather than a member of its own.
    tk::make_enum(m, "Level", tk::make_bases({describe.type(), enum_.attr("Enum")}),
                  {{"LOW", nb::int_(1)}, {"MEDIUM", nb::int_(2)}, {"HIGH", nb::int_(3)}, {"NORMAL", nb::int_(2)}},
                  "Levels of the probe.");
    // With str as a base, each Tone member is also a str instance.
    tk::make_enum(m, "Tone", tk::make_bases({nb::handle((PyObject*)&PyUnicode_Type), enum_.attr("Enum")}),
                  {{"SOFT", nb::str("soft")}, {"LOUD", nb::str("loud")}});
}

// ---------------------------------------------------------------- errors

void fail_with(const std::string& kind) {
    // Each kind raises one exception and never returns. A kind not listed here falls through every
    // test and returns normally.
    if (kind == "value")
        tk::raise(PyExc_ValueError, "bad value: 1");
    if (kind == "type")
        tk::raise(PyExc_TypeError, "expected text, got int");
    if (kind == "key")
        tk::raise(PyExc_KeyError, "missing");
    if (kind == "index")
        tk::raise(PyExc_IndexError, "index out of range");
    if (kind == "not_implemented")
        tk::raise(PyExc_NotImplementedError, "not here");
    if (kind == "plain")
        tk::raise(PyExc_Exception, "plain failure");
    // A non-ASCII message given as UTF-8 bytes, so tests can check that the text survives into the
    // exception.
    if (kind == "utf8")
        tk::raise(PyExc_ValueError, "caf\xc3\xa9 \xe2\x86\x92 ok");
    if (kind == "file")
        tk::raise_args(PyExc_FileNotFoundError, nb::make_tuple(2, "No such file or directory", "/no/such"));
    if (kind == "rethrow") {
        // The error is set in the C API way first; rethrow raises whatever is pending.
        PyErr_SetString(PyExc_LookupError, "pending lookup");
        tk::rethrow();
    }
    if (kind == "check")
        tk::check(PyLong_FromString("zz", nullptr, 10));
    if (kind == "cpp_runtime")
        throw std::runtime_error("cpp runtime");
    if (kind == "cpp_invalid")
        throw std::invalid_argument("cpp invalid");
    if (kind == "cpp_range")
        throw std::out_of_range("cpp range");
    if (kind == "cpp_alloc")
        throw std::bad_alloc();
    // Throws a value that is not a std::exception at all.
    if (kind == "cpp_unknown")
        throw 42;
    // Failures thrown by the C++ runtime itself, with its own texts.
    if (kind == "cpp_stoi")
        (void)std::stoi(kind);
    if (kind == "cpp_substr")
        (void)kind.substr(kind.size() + 1);
    if (kind == "cpp_length") {
        std::vector<char> v;
        // reserve throws std::length_error when asked for more than max_size().
        v.reserve(v.max_size() + 1);
    }
    if (kind == "cpp_system")
        throw std::system_error(ENOENT, std::generic_category(), "getrandom");
    if (kind == "nb_value")
        throw nb::value_error("nb value");
    if (kind == "nb_key")
        throw nb::key_error("nb key");
}

// The same failures from a raw vectorcall entry point, through guarded.
PyObject* raw_fail(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // nullptr is what the entry point returns when the body throws, as a vectorcall failure must.
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // PyVectorcall_NARGS strips the offset flag from nargsf. Any keyword at all is refused, as
        // is any count other than one.
        if (PyVectorcall_NARGS(nargsf) != 1 || kwnames)
            tk::raise(PyExc_TypeError, "raw_fail() takes exactly one positional argument");
        fail_with(nb::cast<std::string>(nb::handle(args[0])));
        // A vectorcall result must be a new reference, even for None.
        return Py_NewRef(Py_None);
    });
}

// Number of positional and keyword arguments, and the function's data text.
PyObject* raw_count(PyObject* self, PyObject* const*, size_t nargsf, PyObject* kwnames) {
    // Not a raw_fail-style check: any number of positional and keyword arguments is accepted.
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        // Keyword values follow the positional ones in args. kwnames holds only their names, so
        // its size is the keyword count.
        Py_ssize_t n = PyVectorcall_NARGS(nargsf);
        Py_ssize_t k = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
        // self is the function object itself, and its data comes from the pointer given when it
        // was made. raw_count(1, 2, x=3) gives (2, 1, "tagged").
        auto* f = (tk::FunctionObject*)self;
        // With no data, the text is empty rather than a null pointer, which make_tuple could not
        // convert.
        const char* data = f->data ? (const char*)f->data : "";
        return nb::make_tuple(n, k, data).release().ptr();
    });
}

// Returns false when fn succeeds. Only Python errors are logged, at the given level, and then
// reported as true; a C++ exception thrown out of fn is not caught here.
bool log_failure(nb::handle logger, nb::handle fn, const std::string& level) {
    try {
        fn();
    } catch (nb::python_error& e) {
        tk::log_traceback(logger, e, level.c_str());
        return true;
    }
    return false;
}

// ---------------------------------------------------------------- coroutines

// Appends a note to a list when the coroutine frame holding it is destroyed.
// Made in a coroutine body, its list is seen by the collector (tk::Local).
struct Note {
    tk::Local log;
    const char* text;
    ~Note() {
        // A destructor must not throw, so a failed append goes to PyErr_WriteUnraisable instead of
        // being raised.
        tk::KeptError kept;
        PyObject* r = PyObject_CallMethod(log.ptr(), "append", "s", text);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(log.ptr());
    }
};

// The name of the exception's class, such as "ValueError".
nb::object type_name(const nb::python_error& e) { return e.type().attr("__name__"); }

tk::Coro add_later(nb::object a, nb::object b) {
    // sleep(0) suspends once so the event loop runs before the sum is returned. add_later(1, 2)
    // gives 3.
    co_await asyncio().attr("sleep")(0);
    co_return a + b;
}

tk::Coro await_value(nb::object awaitable) {
    nb::object r = co_await awaitable;
    co_return r;
}

tk::Coro fail_later(nb::object message) {
    co_await asyncio().attr("sleep")(0);
    // The error comes out only when the coroutine is run, not when fail_later is called.
    tk::raise(PyExc_ValueError, nb::cast<std::string>(message));
}

tk::Coro catch_from(nb::object awaitable) {
    try {
        // catch_from(add_later(1, 2)) gives "got 3". catch_from(fail_later("x")) gives "caught
        // ValueError: x".
        nb::object r = co_await awaitable;
        co_return nb::str("got ") + nb::str(r);
    } catch (nb::python_error& e) {
        // Only ValueError is turned into a result; every other Python error goes on to the
        // awaiter.
        if (!e.matches(PyExc_ValueError))
            throw;
        co_return nb::str("caught ") + type_name(e) + nb::str(": ") + nb::str(e.value());
    }
}

tk::Coro sleeper(nb::object log, nb::object delay) {
    // Made first, so it is destroyed last. "frame freed" follows every other entry, whether the
    // sleep ended or was interrupted.
    Note note{log, "frame freed"};
    log.attr("append")("start");
    try {
        co_await asyncio().attr("sleep")(delay);
    } catch (nb::python_error& e) {
        // An exception thrown in during the sleep, such as a cancellation, is logged by its type
        // name and then passed on, so "woke" is never logged.
        log.attr("append")(type_name(e));
        throw;
    }
    log.attr("append")("woke");
    co_return nb::none();
}

tk::Coro count_body(nb::object n, nb::object log) {
    Note note{log, "cleanup"};
    // n is read once. Zero or a negative value skips the loop, and only "exhausted" is logged.
    long limit = nb::cast<long>(n);
    for (long i = 0; i < limit; ++i) {
        co_await asyncio().attr("sleep")(0);
        // Each i from 0 to n - 1 is handed out after one event-loop pass. A value sent back in at
        // the yield is logged unless it is None.
        nb::object sent = co_yield nb::int_(i);
        if (!sent.is_none())
            log.attr("append")(sent);
    }
    log.attr("append")("exhausted");
    co_return nb::none();
}

tk::Coro managed(nb::object log, nb::object value) {
    Note note{log, "finally"};
    log.attr("append")("enter");
    bool handled = false;
    try {
        // The yielded value is what the caller works with. An exception thrown in at this point
        // lands in the catch below.
        co_yield value;
        log.attr("append")("exit");
    } catch (nb::python_error& e) {
        // Only ValueError is absorbed. A normal exit logs "enter", "exit" and then "finally" when
        // the frame is freed.
        if (!e.matches(PyExc_ValueError)) {
            log.attr("append")(nb::str("propagate ") + type_name(e));
            throw;
        }
        log.attr("append")(nb::str("handled ") + nb::str(e.value()));
        handled = true;
    }
    // True only when a ValueError was absorbed.
    co_return nb::bool_(handled);
}

// A generator that yields twice.
tk::Coro twice(nb::object log) {
    Note note{log, "twice freed"};
    // The first resume starts the body and gets 1. A value sent at that yield is logged before 2
    // is handed out, and the value sent at the second yield is logged before the body ends with
    // "end".
    nb::object a = co_yield nb::int_(1);
    log.attr("append")(a);
    nb::object b = co_yield nb::int_(2);
    log.attr("append")(b);
    co_return nb::str("end");
}

// Swallows the first exception thrown in and yields again.
tk::Coro stubborn(nb::object log) {
    try {
        // Only a Python error thrown in at this first yield is caught. One thrown at the second
        // yield passes straight out.
        co_yield nb::int_(1);
    } catch (nb::python_error& e) {
        log.attr("append")(type_name(e));
    }
    co_yield nb::int_(2);
    co_return nb::none();
}

// Awaits `awaitable`; a failure is kept in a local and handed out by a
// co_yield, so the suspended frame holds the exception.
tk::Coro hold_failure(nb::object awaitable) {
    tk::Local failure = nb::none();
    try {
        co_await awaitable;
    } catch (nb::python_error& e) {
        // Keeps the exception object itself, not only its text, so it can be yielded as a value.
        failure = tk::exception_of(e);
    }
    // Yields None when the await succeeded. Whatever is sent back at the yield becomes the result.
    tk::Local sent = co_yield failure;
    co_return sent;
}

tk::Coro service_handle(nb::object self, nb::object request) {
    co_await asyncio().attr("sleep")(0);
    // A request with no name in its route gives "", so the text is the greeting followed by a
    // space.
    nb::object name = request.attr("match_info").attr("get")("name", "");
    nb::dict kwargs;
    // Passed as the keyword text, so aiohttp builds a text response.
    kwargs["text"] = nb::str("{} {}").format(self.attr("greeting"), name);
    co_return nb::module_::import_("aiohttp.web").attr("Response")(**kwargs);
}

void define_coroutines(nb::module_& m) {
    nb::object modname = m.attr("__name__");
    // modname is captured by reference and read only while define_coroutines runs. Each function
    // gets the same text as its name and qualified name.
    auto coro = [&](const char* name, auto f, auto... extra) {
        m.attr(name) = tk::coroutine_function(tk::FunctionInfo{name, name, modname}, f, extra...);
    };
    coro("add_later", &add_later, nb::arg("a"), nb::arg("b"));
    coro("await_value", &await_value, nb::arg("awaitable"));
    coro("fail_later", &fail_later, nb::arg("message"));
    coro("catch_from", &catch_from, nb::arg("awaitable"));
    coro("sleeper", &sleeper, nb::arg("log"), nb::arg("delay"));

    tk::def_function(
        m, "count", [](nb::object n, nb::object log) { return tk::as_async_iterator(count_body(n, log)); },
        "Count from 0 to n - 1 asynchronously.", nb::arg("n"), nb::arg("log"));
    tk::def_function(m, "managed", &managed, "Hold a resource around a block.", nb::arg("log"),
                     nb::arg("value") = nb::none());
    tk::def_function(m, "twice", &twice, nb::arg("log"));
    tk::def_function(m, "stubborn", &stubborn, nb::arg("log"));
    tk::def_function(m, "hold_failure", &hold_failure, nb::arg("awaitable"));

    tk::PyClass service(m, "Service", {nb::handle((PyObject*)&PyBaseObject_Type)});
    service.def(
        "__init__", [](nb::handle self, nb::handle greeting) { self.attr("greeting") = greeting; }, 
        nb::arg("self"), nb::arg("greeting"));
    service.def_coroutine("handle", &service_handle, "Answer a request.", nb::arg("self"), nb::arg("request"));
}

// ---------------------------------------------------------------- objects

tk::RootCache probe_roots;

// Copies size bytes, so embedded zero bytes are kept.
nb::bytes as_bytes(const std::string& s) { return nb::bytes(s.data(), s.size()); }

void define_objects_and_paths(nb::module_& m) {
    tk::def_function(m, "truth", [](nb::handle obj) { return tk::truth(obj); }, nb::arg("obj"));
    tk::def_function(
        m, "contains", [](nb::handle container, nb::handle item) { return tk::contains(container, item); }, 
        nb::arg("container"), nb::arg("item"));
    // `with manager as value: return body(value)`; None when __exit__ suppresses.
    tk::def_function(
        m, "run_with",
        [](nb::handle manager, nb::handle body) {
            nb::object result = nb::none();
            // result is changed only if the body runs to completion; otherwise it stays None.
            tk::with_context(manager, [&](nb::handle value) { result = body(value); });
            return result;
        },
        nb::arg("manager"), nb::arg("body"));
    // The same with a body that throws a C++ exception.
    tk::def_function(
        m, "run_with_cpp_failure",
        [](nb::handle manager) {
            tk::with_context(manager, [](nb::handle) { throw std::invalid_argument("cpp invalid"); });
        },
        nb::arg("manager"));

    tk::def_function(
        m, "path_inside",
        [](nb::bytes root, nb::bytes path, bool root_counts) {
            // Views over the bytes objects, without copies. root_counts decides whether a path
            // equal to root counts as inside.
            return ombix::core::path_inside(std::string_view(root.c_str(), root.size()),
                                   std::string_view(path.c_str(), path.size()),
                                   root_counts ? ombix::core::RootItself::inside : ombix::core::RootItself::outside);
        },
        nb::arg("root"), nb::arg("path"), nb::arg("root_counts"));
    tk::def_function(
        m, "member_path",
        [](nb::bytes root, nb::bytes name) -> nb::object {
            auto r = ombix::core::member_path(std::string_view(root.c_str(), root.size()),
                                              std::string_view(name.c_str(), name.size()));
            // An empty optional comes back to Python as None.
            return r ? nb::object(as_bytes(*r)) : nb::none();
        },
        nb::arg("root"), nb::arg("name"));
    tk::def_function(
        m, "resolve_existing",
        [](nb::bytes path) -> nb::object {
            auto r = ombix::core::resolve_existing(std::string(path.c_str(), path.size()));
            return r ? nb::object(as_bytes(*r)) : nb::none();
        },
        nb::arg("path"));
    tk::def_function(m, "resolve_path", [](nb::handle path) { return as_bytes(tk::resolve_path(path)); }, 
                     nb::arg("path"));
    // probe_roots lives for the whole module, so each call to resolve_root uses the same cache.
    tk::def_function(m, "resolve_root", [](nb::handle root) { return as_bytes(probe_roots.resolve(root)); }, 
                     nb::arg("root"));
    tk::def_function(m, "fs_text", [](nb::handle path) { return tk::fs_text(path); }, nb::arg("path"));
    tk::def_function(m, "fs_bytes", [](nb::handle path) { return as_bytes(tk::fs_bytes(path)); }, 
                     nb::arg("path"));
    tk::def_function(m, "raise_missing", [](nb::handle path) { tk::raise_missing(path); }, nb::arg("path"));
}

// ---------------------------------------------------------------- C API wrappers

PyObject* raw_bind(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* const slots[] = {"a", "b", "c"};
        // Borrowed Py_None pointers. A slot that bind_args does not fill stays None.
        PyObject* out[3] = {Py_None, Py_None, Py_None};
        // On a false return, bind_args is relied on to have left the error that this nullptr
        // reports.
        if (!tk::bind_args("raw_bind", args, PyVectorcall_NARGS(nargsf), kwnames, slots, 3, 1, out, 0))
            return nullptr;
        // make_tuple takes its own references, so the borrowed pointers in out are never released
        // here.
        return nb::make_tuple(nb::handle(out[0]), nb::handle(out[1]), nb::handle(out[2])).release().ptr();
    });
}

void define_wrappers(nb::module_& m) {
    tk::def_function(m, "echo", [](nb::object obj) { return obj; }, "Give the object back.", nb::arg("obj"));
    tk::def_function(
        m, "echo_text", [](const std::string& text) { return text; }, nb::arg("text"), "Give the text back.");
    tk::def_function(
        m, "echo_default", [](nb::object obj) { return obj; }, nb::arg("obj") = nb::int_(7));
    tk::def_function(
        m, "kw_params",
        [](nb::handle a, nb::handle b, nb::handle c, nb::handle d) { return nb::make_tuple(a, b, c, d); },
        "Keyword-only parameters after positional ones.", nb::arg("a"), nb::arg("b") = 1, nb::kw_only(),
        nb::arg("c"), nb::arg("d") = nb::none());
    tk::def_function(
        m, "unnamed", [](nb::handle a, nb::handle b) { return nb::make_tuple(a, b); }, "Positional only.");
    tk::def_function(
        m, "star_params", [](nb::handle a, nb::args rest, nb::kwargs kw) { return nb::make_tuple(a, rest, kw); },
        "Any further arguments.", nb::arg("a"), nb::arg("rest"), nb::arg("kw"));
    tk::def_function(
        m, "import_from", [](const std::string& module, const std::string& name) {
            return tk::import_from(module.c_str(), name.c_str());
        }, nb::arg("module"), nb::arg("name"));
    tk::def_function(
        m, "module_attr", [](nb::handle module, nb::handle name) { return tk::module_attr(module, name); },
        nb::arg("module"), nb::arg("name"));
    tk::def_function(m, "utf8_size", [](nb::handle text) { return tk::utf8_view(text).size(); }, nb::arg("text"));
    tk::def_function(
        m, "try_utf8_size", [](nb::handle text) -> nb::object {
            auto view = tk::try_utf8_view(text);
            return view ? nb::object(nb::int_(view->size())) : nb::none();
        }, nb::arg("text"));
    tk::def_function(
        m, "decode_utf8", [](nb::bytes data) { return tk::decode_utf8(std::string_view(data.c_str(), data.size())); },
        nb::arg("data"));
    // The items of an iterable until its end, read with next_or_end.
    tk::def_function(
        m, "drain", [](nb::handle iterable) {
            nb::list out;
            nb::object it = nb::iter(iterable);
            // The loop tests whether item holds an object, not whether that object is true, so
            // items such as 0 or None do not end it.
            while (nb::object item = tk::next_or_end(it))
                out.append(item);
            return out;
        }, nb::arg("iterable"));
    tk::def_function(
        m, "str_of_attr", [](nb::handle obj, const std::string& name) { return tk::str_of(obj.attr(name.c_str())); },
        nb::arg("obj"), nb::arg("name"));
    tk::def_function(
        m, "has_key", [](nb::handle container, const std::string& key) { return tk::contains(container, key.c_str()); },
        nb::arg("container"), nb::arg("key"));
    // Raises ValueError("pending") after calling obj.name() as cleanup code
    // does while that error is being raised.
    tk::def_function(
        m, "fail_with_cleanup", [](nb::handle obj, const std::string& name, bool report) {
            // The error is set first, so obj.name() runs while it is pending, as cleanup code
            // would.
            PyErr_SetString(PyExc_ValueError, "pending");
            tk::call_in_cleanup(obj, name.c_str(), report);
            // Raises whichever error is pending once the cleanup call returns.
            tk::rethrow();
        }, nb::arg("obj"), nb::arg("name"), nb::arg("report"));
    tk::def_function(m, "next_of", [](nb::handle it) { return tk::next(it); }, nb::arg("it"));
    nb::object modname = m.attr("__name__");
    // Made as a raw vectorcall function with no data pointer.
    m.attr("raw_bind") = tk::raw_function(&raw_bind, tk::FunctionInfo{"raw_bind", "raw_bind", modname});
}

}  // namespace

OMBIX_MODULE(_toolkit_probe, m) {
    // A load that fails, to show that the importer sees the failure itself.
    nb::object environ = nb::module_::import_("os").attr("environ");
    // Checked before any names are bound, so a forced failure leaves the module without them.
    if (tk::truth(environ.attr("get")("OMBIX_PROBE_FAIL_LOAD")))
        tk::raise_args(PyExc_FileNotFoundError, nb::make_tuple(2, "No such file or directory", "/dev/null"));
    // Must come before define_classes and the functions below, since they read names through
    // globals.
    globals.bind(m);
    m.attr("GREETING") = "hello";

    define_classes(m);
    define_enums(m);
    define_coroutines(m);
    define_objects_and_paths(m);
    define_wrappers(m);

    // GREETING is looked up on each call, so reassigning the module attribute changes the
    // greeting. greet() gives "hello, world".
    tk::def_function(
        m, "greet", [](nb::handle name) { return globals["GREETING"] + nb::str(", ") + name; }, "Greet someone.",
        nb::arg("name") = "world");
    // Enum lookup by member name: level_named("HIGH") gives Level.HIGH, and an unknown name raises
    // KeyError.
    tk::def_function(
        m, "level_named", [](nb::handle name) { return globals["Level"][name]; }, nb::arg("name"));
    tk::def_function(
        m, "make_adder",
        [](nb::object n) {
            // n is copied into the closure, so each call builds a new function with its own n.
            // make_adder(2)(3) gives 5.
            return tk::function(tk::FunctionInfo{"add", "make_adder.<locals>.add"},
                                [n](nb::handle x) { return x + n; }, nb::arg("x"));
        },
        "A new function object on every call.", nb::arg("n"));
    // fail_with returns nothing, so an unlisted kind gives None.
    tk::def_function(m, "fail", &fail_with, nb::arg("kind"));
    tk::def_function(
        m, "reraise", [](nb::handle exc) { tk::raise_object(exc); }, nb::arg("exc"));
    tk::def_function(
        m, "lookup",
        [](nb::handle obj, nb::handle name, nb::handle fallback) { return tk::getattr_or(obj, name, fallback); },
        nb::arg("obj"), nb::arg("name"), nb::arg("fallback"));
    tk::def_function(m, "log_failure", &log_failure, nb::arg("logger"), nb::arg("fn"),
                     nb::arg("level") = "debug");

    nb::object modname = m.attr("__name__");
    m.attr("raw_fail") = tk::raw_function(&raw_fail, tk::FunctionInfo{"raw_fail", "raw_fail", modname});
    // The text becomes the function's data, and raw_count reports it as its third item.
    m.attr("raw_count") = tk::raw_function(&raw_count, tk::FunctionInfo{"raw_count", "raw_count", modname},
                                           (void*)"tagged");
    tk::PyClass counter(m, "Counter", {nb::handle((PyObject*)&PyBaseObject_Type)});
    // The same entry point as the module-level raw_count, given to Counter through def_raw.
    counter.def_raw("count", &raw_count, "Count the arguments.");
}
