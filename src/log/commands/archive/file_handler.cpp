// FileHandler: read access to everything below one root directory -- the
// tree listing, whole files, and the byte windows and line slices of task
// logs.  Every path that leaves the root is refused as a missing file.
//
// Pages are read one request at a time, so the per-call work is kept small:
// each task log is kept open once it has been opened and checked (see
// core::OpenFiles: a page costs one look at its name and one read), paths
// are resolved by the C library (the resolved root is remembered), and the
// codec of the default text encoding is looked up once per encoding.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <ombix/core/log_file.hpp>
#include <ombix/core/log_window.hpp>
#include <ombix/core/open_files.hpp>
#include <ombix/core/paths.hpp>
#include <ombix/core/utf8_text.hpp>
#include <ombix/toolkit/decode_errors.hpp>
#include <ombix/toolkit/integers.hpp>
#include <ombix/toolkit/open_files.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include "archive.hpp"

namespace ombix::archive {

tk::Keep FileHandler;

namespace {

nb::object import(const char* name) { return nb::module_::import_(name); }

tk::RootCache root_cache;
tk::Keep locale_module;
tk::Keep stock_read_bytes;  // FileHandler.read_bytes as defined here

// Task logs are read in the interpreter's default text encoding; UTF-8 gets
// character-aligned windows, any other codec is decoded as it stands.
// locale.getpreferredencoding is asked on every read (a patched one or a
// changed locale is honoured); the codec's name is remembered for the name
// it gave last.
struct Encoding {
    std::string codec;  // canonical codec name
    bool utf8;
};

struct EncodingCache {
    std::string preferred;  // what getpreferredencoding returned; empty: none yet
    Encoding encoding;
};
EncodingCache encoding_cache;

Encoding lookup_encoding(nb::handle preferred) {
    nb::object canonical = import("codecs").attr("lookup")(preferred).attr("name");
    std::string codec = nb::cast<std::string>(canonical);
    return {codec, codec == "utf-8"};
}

Encoding text_encoding() {
    nb::object preferred = locale_module.attr("getpreferredencoding")(false);
    auto text = tk::try_utf8_view(preferred);
    if (!text)  // not plain text: the codec lookup gives the error
        return lookup_encoding(preferred);
    std::string_view name = *text;
    if (!encoding_cache.preferred.empty() && encoding_cache.preferred == name)
        return encoding_cache.encoding;
    Encoding enc = lookup_encoding(preferred);
    if (!name.empty())
        encoding_cache = EncodingCache{std::string(name), enc};
    return enc;
}

// UTF-8 text as a string, in two passes over its bytes (see
// core::utf8_measure); text that is no valid UTF-8 is left to the
// interpreter's decoder, which reports it or replaces what does not decode
// (`errors`, see tk::decode_errors).
nb::object decode_utf8(std::string_view bytes, const char* errors) {
    std::optional<core::Utf8Measure> measured = core::utf8_measure(bytes);
    if (!measured)
        return tk::check(PyUnicode_DecodeUTF8(bytes.data(), (Py_ssize_t)bytes.size(), errors));
    nb::object text = tk::check(PyUnicode_New((Py_ssize_t)measured->length, (Py_UCS4)measured->largest));
    void* units = PyUnicode_DATA(text.ptr());
    switch (PyUnicode_KIND(text.ptr())) {
        case PyUnicode_1BYTE_KIND: core::utf8_widen(bytes, (Py_UCS1*)units); break;
        case PyUnicode_2BYTE_KIND: core::utf8_widen(bytes, (Py_UCS2*)units); break;
        default: core::utf8_widen(bytes, (Py_UCS4*)units); break;
    }
    return text;
}

nb::object decode(const Encoding& enc, const char* data, size_t n, const char* errors) {
    if (enc.utf8)
        return decode_utf8(std::string_view(data, n), errors);
    return tk::check(PyUnicode_Decode(data, (Py_ssize_t)n, enc.codec.c_str(), errors));
}

// A task log opened for reading, checked inside the handler's root.
struct Opened {
    std::shared_ptr<const core::File> file;
    core::FileSizes sizes;  // its size of the moment
};

// The file `raw` (the bytes of `path`) names, checked inside the handler's
// root directory, from the files the handler keeps open when it is kept
// there; otherwise resolved, opened, checked and kept.  A handler without a
// directory lets go of every file and refuses the path as a missing one.
Opened open_checked(nb::handle self, nb::handle path, const std::string& raw) {
    nb::object dir = self.attr("dir");
    if (dir.is_none()) {
        tk::close_open_files(self);
        tk::raise_missing(path);
    }
    std::string root = root_cache.resolve(dir);
    tk::HeldOpenFiles files = tk::open_files_of(self, true, stock_read_bytes);
    if (files) {
        std::optional<core::OpenFiles::Found> kept;
        {
            nb::gil_scoped_release unlocked;
            kept = files->find(raw, root);
        }
        if (kept)
            return {std::move(kept->file), kept->sizes};
    }
    check_within_resolved(root, path, raw, path);
    try {
        nb::gil_scoped_release unlocked;
        auto file = std::make_shared<const core::File>(raw, root);
        if (files)
            files->keep(raw, root, file);
        return {file, file->sizes()};
    } catch (const core::SysError& e) {
        tk::raise_errno(e.err, path);
    }
}

// A page of a window: its text, or with `raw` its UTF-8 bytes as they stand
// in the file (NotImplemented when the text encoding is not UTF-8).
nb::object read_page(nb::handle self, nb::handle logfile, nb::handle log_start_arg, nb::handle log_size_arg,
                     nb::handle offset_arg, nb::handle limit_arg, bool raw) {
    std::int64_t log_start = tk::non_negative_int64(log_start_arg, "log_start");
    std::int64_t log_size = tk::clamped_int64(log_size_arg, "log_size");
    std::int64_t offset = tk::non_negative_int64(offset_arg, "offset");
    std::int64_t limit = tk::non_negative_int64(limit_arg, "limit");
    nb::object path = tk::fs_text(logfile);
    std::string raw_path = tk::fs_bytes(path);
    // A window of a known size answers a page beyond it without looking at
    // the file; one that runs to the end of the file needs the file's size.
    if (!core::window_to_end(log_size) && core::beyond_window(offset, log_size))
        return nb::none();
    Opened opened = open_checked(self, path, raw_path);
    Encoding enc = text_encoding();
    if (raw && !enc.utf8)
        return nb::borrow(Py_NotImplemented);
    std::int64_t size = core::window_size(log_size, log_start, opened.sizes.reported);
    std::optional<core::ByteRange> page = core::page_range(log_start, size, offset, limit);
    if (!page) {
        nb::gil_scoped_release unlocked;
        opened.file.reset();  // a file let go meanwhile is closed without the lock
        return nb::none();
    }
    core::WindowRead window = core::window_read(opened.sizes.size, page->begin, page->end, enc.utf8);
    // The bytes are read straight into the object that holds them (the
    // text path decodes them from there): a page costs no buffer besides.
    nb::object bytes = tk::new_bytes(window.room);
    core::Span kept{0, 0};
    try {
        nb::gil_scoped_release unlocked;
        if (window.room)  // the empty object is shared: nothing to read into
            kept = core::read_window_into(*opened.file, window, enc.utf8, PyBytes_AS_STRING(bytes.ptr()));
        opened.file.reset();
    } catch (const core::SysError& e) {
        tk::raise_errno(e.err, path);
    }
    char* data = PyBytes_AS_STRING(bytes.ptr());
    std::size_t n = kept.last - kept.first;
    if (!raw)
        return decode(enc, data + kept.first, n, tk::decode_errors());
    if (n == window.room)
        return bytes;
    if (n == 0)
        return tk::new_bytes(0);
    if (kept.first)
        std::memmove(data, data + kept.first, n);
    tk::resize_bytes(bytes, n);
    return bytes;
}

nb::object read_bytes(nb::handle self, nb::handle logfile, nb::handle log_start, nb::handle log_size,
                      nb::handle offset, nb::handle limit) {
    return read_page(self, logfile, log_start, log_size, offset, limit, false);
}

nb::object read_bytes_utf8(nb::handle self, nb::handle logfile, nb::handle log_start, nb::handle log_size,
                           nb::handle offset, nb::handle limit) {
    return read_page(self, logfile, log_start, log_size, offset, limit, true);
}

nb::object read_lines(nb::handle self, nb::handle logfile, nb::handle start_line, nb::handle end_line,
                      nb::handle log_start_arg, nb::handle log_size_arg) {
    std::int64_t log_start = tk::non_negative_int64(log_start_arg, "log_start");
    std::int64_t log_size = tk::clamped_int64(log_size_arg, "log_size");
    nb::object path = tk::fs_text(logfile);
    std::string raw = tk::fs_bytes(path);
    // Slice bounds follow the interpreter's list slicing (None, negatives, clipping).
    nb::object slice = tk::check(PySlice_New(start_line.ptr(), end_line.ptr(), nullptr));
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(slice.ptr(), &start, &stop, &step) < 0)
        throw nb::python_error();
    // Bounds that count from the start need no line past the slice's end.
    std::size_t max_lines = start >= 0 && stop >= 0 ? (std::size_t)stop : SIZE_MAX;
    Opened opened = open_checked(self, path, raw);
    Encoding enc = text_encoding();
    core::Lines lines;
    try {
        nb::gil_scoped_release unlocked;
        lines = core::read_lines(*opened.file, (std::uint64_t)log_start, log_size, enc.utf8, max_lines);
        opened.file.reset();
    } catch (const core::SysError& e) {
        tk::raise_errno(e.err, path);
    }
    Py_ssize_t n = PySlice_AdjustIndices((Py_ssize_t)lines.spans.size(), &start, &stop, step);
    nb::object out = tk::check(PyList_New(n));
    const char* errors = tk::decode_errors();
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto [first, len] = lines.spans[(size_t)(start + i)];
        nb::object line = decode(enc, lines.buffer.data() + first, len, errors);
        PyList_SET_ITEM(out.ptr(), i, line.release().ptr());
    }
    return out;
}

nb::object read_file(nb::handle self, nb::handle filename) {
    nb::object joined = tk::check(PyNumber_TrueDivide(self.attr("dir").ptr(), filename.ptr()));
    check_within(self.attr("dir"), joined, tk::fs_bytes(joined), filename);
    nb::object guessed = import("mimetypes").attr("guess_type")(joined, "strict"_a = true)[0];
    nb::dict record;
    bool readable = guessed.is_none();
    if (!readable) {
        nb::object type = nb::str(guessed);
        readable = tk::contains(type, nb::str("text")) || tk::contains(type, nb::str("xml"));
    }
    if (!readable) {
        record["filename"] = filename;
        record["file_content"] = nb::str("Could not read file.");
        return record;
    }
    nb::object lines = self.attr("read_lines")(nb::str(joined));
    record["file_name"] = filename;
    record["file_content"] = nb::str("").attr("join")(lines);
    record["content_type"] = guessed.is_none() ? nb::object(nb::str("text/plain")) : guessed;
    return record;
}

bool matches_ignored(nb::handle path) {
    nb::object patterns = globals["IGNORE_FILES"];
    nb::object match = path.attr("match");
    for (nb::handle pattern : patterns)
        if (tk::truth(match(pattern)))
            return true;
    return false;
}

// A directory link that leads back to the directory being listed, or to
// one of its ancestors, would be walked without end: it is listed but not
// descended into.
bool loops_back(nb::handle entry, nb::handle listed) {
    if (!tk::truth(entry.attr("is_symlink")()))
        return false;
    std::string target = tk::resolve_path(entry);
    std::string here = tk::resolve_path(listed);
    return core::path_inside(target, here, core::RootItself::inside);
}

// Whether `e` says that a path, or the target of a link on it, is not
// there: missing, a component that is no directory, or links that loop.
bool names_nothing(nb::python_error& e) {
    if (e.matches(PyExc_FileNotFoundError) || e.matches(PyExc_NotADirectoryError))
        return true;
    if (!e.matches(PyExc_OSError))
        return false;
    nb::object err = tk::getattr_or(e.value(), nb::str("errno"), nb::none());
    return PyLong_Check(err.ptr()) && PyLong_AsLong(err.ptr()) == ELOOP;
}

// The entry's file status (links followed); none for an entry that went
// away after its directory was read (a forked child's log merged and
// removed, a temporary file) and for a link whose target is missing.  A
// directory that changes while it is listed never fails the listing: such
// entries are left out, as they would be had the directory been read a
// moment later (a dangling link has no size to show, and nothing to read).
std::optional<nb::object> status_of(nb::handle os, nb::handle path) {
    try {
        return os.attr("stat")(path);
    } catch (nb::python_error& e) {
        if (names_nothing(e))
            return std::nullopt;
        throw;
    }
}

tk::Coro listdir_body(nb::object self, nb::object folder, nb::object depth, nb::object parent_id) {
    tk::Local root = self.attr("dir");
    if (root.is_none())  // an archive that is not entered has nothing to list
        tk::raise(PyExc_TypeError, "cannot list files: the handler has no directory (dir is None)");
    bool whole = folder.is_none() || (PyUnicode_Check(folder.ptr()) && PyUnicode_GET_LENGTH(folder.ptr()) == 0);
    tk::Local listed = whole ? root : tk::check(PyNumber_TrueDivide(root.ptr(), folder.ptr()));
    tk::Local os = import("os");
    tk::Local names = os.attr("listdir")(listed);
    tk::Local builtins = import("builtins");
    tk::Local ordered = builtins.attr("sorted")(names, "key"_a = builtins.attr("str").attr("lower"));
    tk::Local depth_text = nb::str(depth);
    Py_ssize_t index = -1;
    for (nb::handle name : ordered) {
        ++index;
        tk::Local path = tk::check(PyNumber_TrueDivide(listed.ptr(), name.ptr()));
        if (matches_ignored(path))
            continue;
        std::optional<nb::object> status = status_of(os, path);
        if (!status)
            continue;
        tk::Local id = nb::str("{}-{}").format(depth_text, index);
        tk::Local entry = nb::dict();
        entry["file_name"] = name;
        entry["file_size"] = status->attr("st_size");
        bool is_dir = S_ISDIR(nb::cast<unsigned long>(status->attr("st_mode")));
        status.reset();
        entry["is_dir"] = nb::bool_(is_dir);
        entry["id"] = id;
        entry["parent_id"] = parent_id;
        tk::Local item_path = path.attr("relative_to")(root).attr("as_posix")();
        entry["item_path"] = item_path;
        co_yield entry;
        if (is_dir && !loops_back(path, listed)) {
            tk::Local next_depth = tk::check(PyNumber_Add(depth.ptr(), nb::int_(1).ptr()));
            tk::Local sub = self.attr("listdir")(item_path, next_depth, id);
            tk::Local it = nb::iter(sub);
            // A directory removed (or replaced by a file) since its entry
            // was read has nothing more to list.
            tk::Local item;
            try {
                item = tk::next_or_end(it);
            } catch (nb::python_error& e) {
                if (!names_nothing(e))
                    throw;
            }
            while (item) {
                co_yield item;
                item = tk::next_or_end(it);
            }
        }
    }
    co_return nb::none();
}

}  // namespace

void check_within_resolved(const std::string& resolved_root, nb::handle path, const std::string& raw,
                           nb::handle shown) {
    if (!core::path_inside(resolved_root, tk::resolve_path(path, raw), core::RootItself::inside))
        tk::raise_missing(shown);
}

std::string check_within(nb::handle root, nb::handle path, const std::string& raw, nb::handle shown) {
    if (root.is_none())
        tk::raise_missing(shown);
    std::string resolved_root = root_cache.resolve(root);
    check_within_resolved(resolved_root, path, raw, shown);
    return resolved_root;
}

void define_file_handler(nb::module_& m) {
    tk::PyClass cls(m, "FileHandler", {(nb::handle)&PyBaseObject_Type},
                    "Read access to the files below one root directory.");
    FileHandler = cls.type();
    locale_module = import("locale");
    cls.def(
        "__init__",
        [](nb::handle self, nb::handle dir) { self.attr("dir") = import("pathlib").attr("Path")(dir); },
        "Serves the files below the directory `_dir`.", nb::arg("self"), nb::arg("_dir"));
    cls.def(
        "listdir",
        [](nb::handle self, nb::handle folder, nb::handle depth, nb::handle parent_id) {
            return listdir_body(nb::borrow(self), nb::borrow(folder), nb::borrow(depth), nb::borrow(parent_id));
        },
        "The tree below the root (or below `folder`), depth first, as listing entries.", nb::arg("self"),
        nb::arg("folder") = nb::none(), nb::arg("_depth") = 0, nb::arg("_parent_id") = 0);
    cls.def("read_file", &read_file, "One file below the root as a file content record.", nb::arg("self"),
            nb::arg("filename"));
    cls.def("read_bytes", &read_bytes, "One page of a section's byte window of a task log.", nb::arg("self"),
            nb::arg("logfile"), nb::arg("log_start") = 0, nb::arg("log_size") = -1, nb::arg("offset") = 0,
            nb::arg("limit") = 0);
    stock_read_bytes = cls.type().attr("__dict__")["read_bytes"];
    cls.def("_read_bytes_utf8", &read_bytes_utf8,
            "The page read_bytes reads, as its UTF-8 bytes undecoded (whole characters, not checked); "
            "NotImplemented when task logs are not read as UTF-8.",
            nb::arg("self"), nb::arg("logfile"), nb::arg("log_start") = 0, nb::arg("log_size") = -1,
            nb::arg("offset") = 0, nb::arg("limit") = 0);
    cls.def("read_lines", &read_lines, "The lines of a section's window of a task log, sliced by index.",
            nb::arg("self"), nb::arg("logfile"), nb::arg("start_line") = nb::none(),
            nb::arg("end_line") = nb::none(), nb::arg("log_start") = 0, nb::arg("log_size") = -1);
}

}  // namespace ombix::archive
