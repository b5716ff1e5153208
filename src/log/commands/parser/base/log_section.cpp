// LogSection: a registered record of the results tree seen as a mapping (the
// record itself, never a copy) together with its window of a task-log file.
//
// Pages of the window are asked for in bytes and read through the archive's
// read_bytes, which counts bytes too and returns whole characters: a
// character that straddles a page boundary belongs to the page where it
// starts.
#include <optional>
#include <string>

#include <ombix/core/log_file.hpp>
#include <ombix/core/log_window.hpp>
#include <ombix/core/open_files.hpp>
#include <ombix/toolkit/decode_errors.hpp>
#include <ombix/toolkit/gc_pause.hpp>
#include <ombix/toolkit/integers.hpp>
#include <ombix/toolkit/open_files.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include "base.hpp"

namespace ombix::parser_base {
namespace {

tk::Keep LogSection;

}  // namespace

namespace {

// Names of the attributes and record keys the constructor uses, made once.
struct SectionNames {
    tk::Keep data, archive, log_start, log_size, log_file, logfile, host, dir, get, truediv, str;
};
SectionNames names;

// What the module's own LogSection and the path library are at load.
newfunc own_new = nullptr;
tk::Keep OWN_INIT, OWN_PATH_TYPE, OWN_PATH_JOIN, OWN_PATH_STR, NO_ARGS;

void set(nb::handle self, const tk::Keep& name, nb::handle value) {
    if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0)
        tk::rethrow();
}

// The constructor: the record's window and its log file's path, the latter
// from `paths` when given.
void init_section(nb::handle self, nb::handle archive, nb::handle section, nb::handle host, LogPaths* paths) {
    // UserDict's own constructor would copy the record; the section must
    // share it with the results tree.
    set(self, names.data, section);
    set(self, names.archive, archive);
    // section.get(key); a plain dict's own `get` is its item lookup.
    bool plain = PyDict_CheckExact(section.ptr());
    nb::object getter = plain ? nb::object() : section.attr(names.get.get());
    auto get = [&](const tk::Keep& key) -> nb::object {
        return plain ? tk::mapping_get(section, key.ptr()) : getter(key);
    };
    set(self, names.log_start, tk::check(PyNumber_Long(get(names.log_start).ptr())));
    set(self, names.log_size, tk::check(PyNumber_Long(get(names.log_size).ptr())));
    nb::object dir = archive.attr(names.dir.get());
    nb::object log_file = get(names.log_file);
    set(self, names.logfile, paths ? paths->joined(dir, log_file) : join_log_path(dir, log_file));
    set(self, names.host, host);
}

void init(nb::handle self, nb::handle archive, nb::handle section, nb::handle host) {
    init_section(self, archive, section, host, nullptr);
}

// Keeps the names and what the own-class checks compare with.
void keep_section_originals(nb::handle cls) {
    auto intern = tk::interned;
    names = SectionNames{intern("data"),    intern("archive"), intern("log_start"), intern("log_size"),
                         intern("log_file"), intern("logfile"), intern("host"),     intern("dir"),
                         intern("get"),     intern("__truediv__"), intern("__str__")};
    PyTypeObject* type = (PyTypeObject*)cls.ptr();
    OWN_INIT = nb::borrow(PyDict_GetItemString(type->tp_dict, "__init__"));
    own_new = type->tp_new;
    nb::object path = globals["pathlib"].attr("Path")(".");
    PyTypeObject* path_type = Py_TYPE(path.ptr());
    OWN_PATH_TYPE = nb::handle((PyObject*)path_type);
    OWN_PATH_JOIN = nb::borrow(tk::type_lookup(path_type, names.truediv.ptr()));
    OWN_PATH_STR = nb::borrow(tk::type_lookup(path_type, names.str.ptr()));
    NO_ARGS = tk::check(PyTuple_New(0));
}

// Whether `dir` is a path of the library's own class, joined and turned
// into text by the library's own methods.
bool path_is_own(nb::handle dir) {
    PyTypeObject* type = Py_TYPE(dir.ptr());
    if ((PyObject*)type != OWN_PATH_TYPE.ptr())
        return false;
    return tk::type_lookup(type, names.truediv.ptr()) == OWN_PATH_JOIN.ptr() &&
           tk::type_lookup(type, names.str.ptr()) == OWN_PATH_STR.ptr();
}

}  // namespace

nb::object join_log_path(nb::handle dir, nb::handle log_file) {
    nb::object joined = tk::check(PyNumber_TrueDivide(dir.ptr(), log_file.ptr()));
    return tk::check(PyObject_Str(joined.ptr()));
}

nb::object LogPaths::joined(nb::handle dir, nb::handle log_file) {
    if (!PyUnicode_CheckExact(log_file.ptr()))
        return join_log_path(dir, log_file);
    if (!dir_.is_valid() || dir.ptr() != dir_.ptr()) {
        // Kept, so that no other object can take its identity meanwhile.
        dir_ = nb::borrow(dir);
        texts_ = nb::dict();
        reusable_ = path_is_own(dir);
    }
    if (!reusable_)
        return join_log_path(dir, log_file);
    if (PyObject* known = tk::dict_item(texts_.ptr(), log_file.ptr()))
        return nb::borrow(known);
    nb::object text = join_log_path(dir, log_file);
    texts_[log_file] = text;
    return text;
}

bool log_section_is_own(nb::handle cls) {
    if (cls.ptr() != LogSection.ptr())
        return false;
    PyTypeObject* type = (PyTypeObject*)cls.ptr();
    // The metaclass's call is the plain one: allocate, then __init__.
    if (PyType_GetSlot(Py_TYPE(cls.ptr()), Py_tp_call) != PyType_GetSlot(&PyType_Type, Py_tp_call))
        return false;
    return PyDict_GetItemString(type->tp_dict, "__init__") == OWN_INIT.ptr() && type->tp_new == own_new &&
           type->tp_setattro == PyObject_GenericSetAttr;
}

nb::object new_log_section(nb::handle cls, nb::handle archive, nb::handle record, nb::handle host,
                           LogPaths& paths) {
    PyTypeObject* type = (PyTypeObject*)cls.ptr();
    nb::object self = tk::check(type->tp_new(type, NO_ARGS.ptr(), nullptr));
    init_section(self, archive, record, host, &paths);
    return self;
}

namespace {

bool has_line_prefix(nb::handle self, nb::handle line) {
    nb::object host = self.attr("host");
    if (!tk::contains(line, host))
        return false;
    return nb::len(line.attr("split")(": ")) > 4;
}

nb::object get_time(nb::handle, nb::handle line) {
    try {
        nb::object stamp = line.attr("split")(": ")[2];
        return stamp.attr("split")("T")[1];
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception))
            throw;
        return nb::none();
    }
}

// The executions of a section whose log does not decode, read with each
// ill-formed sequence replaced: a cache of their own (as the class's, 128
// sections), so that the ids handed out for such a log stay valid while the
// section is cached, and the class's cache only ever holds strict scans.
tk::Keep replaced_executions;

nb::object scan_strict(nb::handle self) { return scan_executions(self, false); }
nb::object scan_replacing(nb::handle self) { return scan_executions(self, true); }

// The section's `child_execute`; while undecodable text is replaced (see
// tk::decode_errors), that of a log that fails to decode comes from the
// replacing scan.
nb::object executions_of(nb::handle self) {
    try {
        return self.attr("child_execute");
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_UnicodeError) || !tk::replacing_decode_errors())
            throw;
    }
    return replaced_executions(self);
}

nb::list all_executions(nb::handle self) {
    nb::object executions = executions_of(self);
    nb::list records;
    tk::GcPause paused;  // many records made at once
    for (nb::handle execution : executions.attr("values")())
        records.append(execution_record_of(execution));
    return records;
}

nb::object get_execution(nb::handle self, nb::handle execution_uuid) {
    return executions_of(self).attr("get")(execution_uuid);
}

// The keyword names of the page read: read_bytes(logfile, log_start,
// log_size, offset=, limit=).
tk::Keep PAGE_KEYWORDS;

// What the archive's open task logs say of `logfile` before a page of it is
// read through `read_bytes` (the archive's attribute).
struct KeptLog {
    // The archive's own reader reads it, and holds it open as checked under
    // its present root: the reader checks the file it reads, the name needs
    // no resolution here.
    bool checked = false;
    tk::HeldOpenFiles files;
    std::string root;
    std::string raw;
};

KeptLog kept_log(nb::handle archive, nb::handle logfile, nb::handle read_bytes) {
    KeptLog kept;
    kept.files = tk::open_files_of(archive, false);
    if (!kept.files || !PyMethod_Check(read_bytes.ptr()) ||
        PyMethod_GET_FUNCTION(read_bytes.ptr()) != kept.files.reader)
        return kept;
    nb::object dir = archive.attr("dir");
    if (dir.is_none())
        return kept;
    kept.root = log_root(dir);
    kept.raw = tk::fs_bytes(tk::fs_text(logfile));
    kept.checked = kept.files->holds(kept.raw, kept.root);
    return kept;
}

tk::Keep stock_read_logs;  // LogSection.read_logs as defined here
tk::Keep READ_UTF8_NAME;   // "_read_bytes_utf8"
tk::Keep READ_LOGS_NAME;   // "read_logs"

// A page of the window: its text, or with `raw` its UTF-8 bytes as the
// archive's own reader finds them (NotImplemented where the text would not
// come from there: a read_logs or read_bytes of someone else's, an archive
// reader that has kept no file yet, another text encoding).
nb::object read_page(nb::handle self, nb::handle offset_arg, nb::handle limit_arg, bool raw) {
    if (raw) {
        nb::object own = tk::getattr_or(self, READ_LOGS_NAME.get(), nb::none());
        if (!PyMethod_Check(own.ptr()) || PyMethod_GET_FUNCTION(own.ptr()) != stock_read_logs.ptr() ||
            PyMethod_GET_SELF(own.ptr()) != self.ptr())
            return nb::borrow(Py_NotImplemented);
    }
    nb::object archive = self.attr("archive");
    nb::object logfile = self.attr("logfile");
    nb::object read_bytes = archive.attr("read_bytes");
    KeptLog kept = kept_log(archive, logfile, read_bytes);
    if (raw && !(kept.files && PyMethod_Check(read_bytes.ptr()) &&
                 PyMethod_GET_FUNCTION(read_bytes.ptr()) == kept.files.reader))
        return nb::borrow(Py_NotImplemented);
    std::string root;
    if (!kept.checked)
        root = check_log_path(logfile, archive.attr("dir"));

    std::int64_t offset = tk::non_negative_int64(offset_arg, "offset");
    tk::non_negative_int64(limit_arg, "limit");
    nb::object log_start_obj = self.attr("log_start");
    std::int64_t log_start = tk::non_negative_int64(log_start_obj, "log_start");
    nb::object log_size_obj = self.attr("log_size");
    std::int64_t log_size = tk::clamped_int64(log_size_obj, "log_size");

    if (core::window_to_end(log_size)) {
        // No size given: the window runs from log_start to the end of the
        // file, and the section keeps the size it found.
        std::uint64_t file_size = 0;
        std::optional<core::OpenFiles::Found> found;
        if (kept.checked) {
            nb::gil_scoped_release unlocked;
            found = kept.files->find(kept.raw, kept.root);
            if (found)
                found->file.reset();  // only its size is needed here
        }
        if (found) {
            file_size = found->sizes.reported;
        } else {
            if (kept.checked)  // no longer what its name leads to
                root = check_log_path(logfile, archive.attr("dir"));
            nb::object path = tk::fs_text(logfile);
            std::string raw = tk::fs_bytes(path);
            try {
                nb::gil_scoped_release unlocked;
                file_size = core::File(raw, root).reported_size();
            } catch (const core::SysError& e) {
                tk::raise_errno(e.err, path);
            }
        }
        log_size = core::window_size(log_size, log_start, file_size);
        log_size_obj = nb::int_(log_size);
        self.attr("log_size") = log_size_obj;
    }
    // Also covers a window that ends up empty: a page of it asked for with a
    // size of zero would mean "to the end of the file" again.
    if (core::beyond_window(offset, log_size))
        return nb::none();

    PyObject* args[] = {logfile.ptr(), log_start_obj.ptr(), log_size_obj.ptr(), offset_arg.ptr(), limit_arg.ptr()};
    if (raw) {
        nb::object reader = archive.attr(READ_UTF8_NAME.get());
        return tk::check(PyObject_Vectorcall(reader.ptr(), args, 3, PAGE_KEYWORDS.ptr()));
    }
    return tk::check(PyObject_Vectorcall(read_bytes.ptr(), args, 3, PAGE_KEYWORDS.ptr()));
}

nb::object read_logs(nb::handle self, nb::handle offset, nb::handle limit) {
    return read_page(self, offset, limit, false);
}

nb::object read_log_utf8(nb::handle self, nb::handle offset, nb::handle limit) {
    return read_page(self, offset, limit, true);
}

}  // namespace

void define_log_section(nb::module_& m) {
    tk::PyClass cls(m, "LogSection", {globals["collections"].attr("UserDict")},
                    "One record's slice of its task log, with the record's fields as a mapping.\n"
                    "\n"
                    "Its log is read page by page; the device-command executions in it are found once.");
    LogSection = cls.type();
    PAGE_KEYWORDS = nb::make_tuple("offset", "limit");
    cls.def("__init__", &init, "The section of the record `section` of `archive`, served by `host`.",
            nb::arg("self"), nb::arg("archive"), nb::arg("section"), nb::arg("host"));
    cls.def("_has_line_prefix", &has_line_prefix, nb::arg("self"), nb::arg("line"));
    cls.def("_get_time", &get_time, nb::arg("self"), nb::arg("line"));
    // One cache for the whole class, made at load with the interpreter's
    // defaults (128 entries, least recently used dropped first), keyed by
    // the section's identity: ids handed out stay valid while it is cached.
    nb::object scan = tk::function(cls.info("child_execute"), &scan_strict, nb::arg("self"));
    nb::object cached = globals["functools"].attr("lru_cache")()(scan);
    nb::object replacing =
        tk::function(tk::FunctionInfo{"_replaced_executions", "_replaced_executions", tk::module_name(m),
                                      "The executions of a section whose log does not decode, read with each "
                                      "ill-formed sequence replaced by U+FFFD."},
                     &scan_replacing, nb::arg("section"));
    replaced_executions = globals["functools"].attr("lru_cache")()(replacing);
    m.attr("_replaced_executions") = replaced_executions.get();
    cls.attr("child_execute", nb::module_::import_("builtins").attr("property")(cached));
    cls.def("all_executions", &all_executions,
            "The device-command executions of the section's log, as records in log order.", nb::arg("self"));
    cls.def("get_execution", &get_execution, "The execution with the id `execution_uuid`.", nb::arg("self"),
            nb::arg("execution_uuid"));
    cls.def("read_logs", &read_logs,
            "One page of the section's log window from byte `offset`, `limit` long (0, 0: the whole window).",
            nb::arg("self"), nb::arg("offset") = 0, nb::arg("limit") = 0);
    stock_read_logs = cls.type().attr("__dict__")["read_logs"];
    READ_UTF8_NAME = nb::str("_read_bytes_utf8");
    READ_LOGS_NAME = nb::str("read_logs");
    // The page section.read_logs gives as the UTF-8 bytes it decodes, for a
    // caller that writes them on without the text (NotImplemented: ask
    // read_logs).  A module function, so the class keeps its own members.
    tk::def_function(m, "_read_log_utf8", &read_log_utf8,
                     "The page section.read_logs(offset, limit) gives, as its UTF-8 bytes; NotImplemented when "
                     "that page is not read by the stock readers as UTF-8 text.",
                     nb::arg("section"), nb::arg("offset") = 0, nb::arg("limit") = 0);
    cls.def(
        "__hash__", [](nb::handle self) { return tk::check(PyLong_FromVoidPtr(self.ptr())); }, 
        nb::arg("self"));
    keep_section_originals(cls.type());
}

}  // namespace ombix::parser_base
