// Archive: a results archive (zip) extracted into a temporary directory for
// as long as it is entered, with the results reader chosen by the results
// file it holds.  Extraction stays inside the directory and is refused up
// front when the unpacked size does not fit in the free space; a disk that
// fills all the same while it is unpacked is told of the archive and the
// temporary directory.  A damaged zip is named in its failure.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include <ombix/core/paths.hpp>
#include <ombix/toolkit/open_files.hpp>
#include <ombix/toolkit/resolved_paths.hpp>
#include <ombix/toolkit/signals.hpp>

#include "archive.hpp"

namespace ombix::archive {
namespace {

nb::object import(const char* name) { return nb::module_::import_(name); }

// Whether `exc`, raised while the members were read, tells of member data
// that is damaged: a compressed stream its decompressor cannot decode
// (zlib.error, lzma.LZMAError, or the OSError without an errno that bz2
// raises) or data that ends before the member's recorded size (EOFError).
// Only decompressors already loaded can have been used.
bool damaged_data(nb::handle exc) {
    // The module when it is loaded (invalid otherwise).
    auto loaded = [](const char* module) {
        nb::object m = nb::steal(PyImport_GetModule(nb::str(module).ptr()));
        if (PyErr_Occurred())
            tk::rethrow();
        return m;
    };
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_EOFError))
        return true;
    if (Py_TYPE(exc.ptr()) == (PyTypeObject*)PyExc_OSError)
        return tk::getattr_or(exc, nb::str("errno"), nb::none()).is_none() && loaded("bz2").is_valid();
    for (auto [module, kind] : {std::pair{"zlib", "error"}, std::pair{"lzma", "LZMAError"}}) {
        nb::object m = loaded(module);
        if (m.is_valid() && PyErr_GivenExceptionMatches(exc.ptr(), m.attr(kind).ptr()))
            return true;
    }
    return false;
}

// Whether the file at `path` starts as a zip archive does: with a member's
// local header, or the end record of an empty archive.
bool starts_as_a_zip(nb::handle path) {
    std::string bytes;
    try {
        bytes = tk::fs_bytes(path);
    } catch (nb::python_error&) {
        return false;  // no file-system path: told as no zip
    }
    std::string head = core::file_head(bytes, 4);
    return head == std::string_view("PK\x03\x04", 4) || head == std::string_view("PK\x05\x06", 4);
}

// A failure `e` of reading the zip, told of the archive as it was named:
// a file that is no zip at all, or a damaged one.  A zip failure
// (`zipfile.BadZipFile`) is reworded in place, so the exception object, its
// kind and traceback stay; damaged member data is raised as a
// `zipfile.BadZipFile` whose cause is the decompressor's failure.  What was
// extracted stays with the directory object, removed when the archive is
// released.  Any other failure (a missing file, a full disk) is left as it
// is, for the caller to let go on.
void name_the_archive(const nb::python_error& e, nb::handle self, nb::handle bad_zip, bool opening) {
    nb::object exc = tk::exception_of(e);
    nb::object file = nb::str(self.attr("file"));
    bool zip_failure = e.matches(bad_zip);
    nb::object reason = nb::str(exc);
    if (zip_failure && opening && reason.equal(nb::str("File is not a zip file"))) {
        // No end of central directory found: a file that starts as a zip
        // all the same is one cut short (a download or copy that stopped),
        // or damaged at its end.
        tk::replace_message(exc, nb::str(starts_as_a_zip(self.attr("file"))
                                             ? "{} is a damaged or incomplete zip archive: it starts as a zip "
                                               "archive but its end (the central directory) is missing, as when "
                                               "a download or copy stops early"
                                             : "{} is not a zip archive (a run's results archive is a zip file "
                                               "holding results.yaml or ResultsDetails.xml)")
                                     .format(file));
        return;
    }
    if (!zip_failure && !damaged_data(exc))
        return;
    if (!tk::truth(reason))
        reason = nb::str(e.matches(PyExc_EOFError) ? "a member's data ends early" : Py_TYPE(exc.ptr())->tp_name);
    nb::object text = nb::str("{} is a damaged zip archive: {}").format(file, reason);
    if (zip_failure)
        tk::replace_message(exc, text);
    else
        tk::raise_from(bad_zip(text), exc);
}

// A disk that filled while the members were written, told of the archive
// and of `place`, the temporary directory the extraction was made in,
// instead of the system's bare "No space left on device" (which names no
// file, or one inside the extraction directory, gone by the time the user
// reads it): a disk or quota left without space, or a disk left without
// file entries -- an archive of many small files takes more than its
// unpacked size on disk, a block and an entry each.  The system's failure
// is kept as the cause.  Any other failure is left as it is.
void tell_a_full_disk(const nb::python_error& e, nb::handle file, nb::handle place) {
    nb::object exc = tk::exception_of(e);
    if (!PyErr_GivenExceptionMatches(exc.ptr(), PyExc_OSError))
        return;
    nb::object code = tk::getattr_or(exc, nb::str("errno"), nb::none());
    const char* what;
    if (code.equal(nb::int_(EDQUOT)))
        what = "the disk quota for {} ran out";
    else if (!code.equal(nb::int_(ENOSPC)))
        return;
    else if (core::out_of_file_entries(tk::fs_bytes(place)))
        what = "{} ran out of inodes (file entries)";
    else
        what = "{} ran out of space";
    nb::object message = nb::str("Not enough free space to extract {}: {} while it was unpacked")
                             .format(nb::str(file), nb::str(what).format(place));
    tk::raise_from(nb::borrow(PyExc_OSError)(code, message), exc);
}

// Bytes of a member copied at once: the unpacking can stop between them.
// As many as extractall copies at once (shutil's copy buffer on Linux):
// zipfile hands every chunk over in fresh objects (the compressed bytes
// read, the decompressed ones), and the allocator serves one below its
// threshold for mapping memory of its own (128 KiB) from the memory the
// last one freed, where a larger one is mapped, faulted in page by page and
// unmapped again, chunk after chunk.
constexpr Py_ssize_t kCopyChunk = 64 << 10;

// What the names of the file system are, for the file functions (file-system
// bytes decoded as the interpreter decodes them).
nb::object fs_name(const std::string& bytes) {
    return tk::check(PyUnicode_DecodeFSDefaultAndSize(bytes.data(), (Py_ssize_t)bytes.size()));
}

// The file functions unpacking uses, looked up once for all members.
struct FileCalls {
    nb::object makedirs = import("os").attr("makedirs");
    nb::object mkdir = import("os").attr("mkdir");
    nb::object open = import("io").attr("open");
    nb::object chunk = nb::int_(kCopyChunk);
};

// Unpacks the member `info` of the open `zip` under `root` (file-system
// bytes of the extraction directory) as zipfile's extractall does: at the
// place core::member_path gives, its folders made first; a folder member
// made, any other written from the member's data, read through zipfile (its
// decompression, CRC check and errors) in chunks with a safe point between
// them.  Both files are closed on every path.  False, with nothing done,
// for a member that is no folder and whose name names no place below the
// root (".", "..", empty): it has no name to be written under.
bool extract_member(nb::handle zip, nb::handle info, const std::string& root, const FileCalls& calls,
                    tk::SafePoints& points) {
    std::string name = tk::fs_bytes(info.attr("filename"));
    std::optional<std::string> place = core::member_path(root, name);
    if (!place)
        tk::raise(PyExc_ValueError, "a zip member would be unpacked outside the extraction directory");
    if (*place == *core::member_path(root, ""))
        return !name.empty() && name.back() == '/';  // a folder member that is the root: nothing to make
    std::string::size_type slash = place->rfind('/');
    std::string upper = place->substr(0, slash == 0 ? 1 : slash);
    struct stat st;
    if (!upper.empty() && ::stat(upper.c_str(), &st) != 0)
        calls.makedirs(fs_name(upper));
    nb::object target = fs_name(*place);
    if (tk::truth(info.attr("is_dir")())) {
        if (!core::is_directory(*place))
            calls.mkdir(target);
        return true;
    }
    tk::with_context(zip.attr("open")(info), [&](nb::handle source) {
        tk::with_context(calls.open(target, "wb"), [&](nb::handle written) {
            nb::object read = source.attr("read");
            nb::object write = written.attr("write");
            for (;;) {
                points.check();
                nb::object chunk = read(calls.chunk);
                if (!tk::truth(chunk))
                    break;
                write(chunk);
            }
        });
    });
    return true;
}

// Unpack the zip named by the archive's `file` into `target` (text), closing
// it on every path; `points` between members and chunks of them.
void unpack(nb::handle self, nb::handle target, tk::SafePoints& points) {
    nb::object zipfile = import("zipfile");
    nb::object bad_zip = zipfile.attr("BadZipFile");
    nb::object file = self.attr("file");
    nb::object zip;
    try {
        zip = zipfile.attr("ZipFile")(nb::str(file));
    } catch (nb::python_error& e) {
        name_the_archive(e, self, bad_zip, /*opening=*/true);
        throw;
    }
    auto close = [&] {
        try {
            zip.attr("close")();
        } catch (nb::python_error&) {
            // the first failure is the one to report
        }
    };
    // Failures are told of the temporary directory the extraction is made
    // in: the extraction directory itself is gone by the time the user reads
    // them, that place is where space must be made.
    nb::object place = import("os.path").attr("dirname")(target);
    bool unpacking = false;
    nb::object nameless;  // the name of a file member that has none
    try {
        nb::object needed = nb::int_(0);
        for (nb::handle info : zip.attr("infolist")())
            needed = tk::check(PyNumber_Add(needed.ptr(), info.attr("file_size").ptr()));
        nb::object free = import("shutil").attr("disk_usage")(target).attr("free");
        if (PyObject_RichCompareBool(needed.ptr(), free.ptr(), Py_GT) == 1) {
            nb::object message = nb::str("Not enough free space to extract {}: it unpacks to {} bytes, {} bytes are "
                                         "free in {}")
                                     .format(nb::str(file), needed, free, place);
            tk::raise_args(PyExc_OSError, nb::make_tuple(ENOSPC, message));
        }
        unpacking = true;
        // Member by member as extractall goes: by name, the last member of
        // a name standing for it.
        std::string root = tk::fs_bytes(target);
        nb::object getinfo = zip.attr("getinfo");
        FileCalls calls;
        for (nb::handle name : zip.attr("namelist")()) {
            points.check();
            if (!extract_member(zip, getinfo(name), root, calls, points)) {
                nameless = nb::borrow(name);
                break;
            }
        }
    } catch (nb::python_error& e) {
        close();
        if (unpacking)
            tell_a_full_disk(e, file, place);
        name_the_archive(e, self, bad_zip, /*opening=*/false);
        throw;
    } catch (...) {
        close();
        throw;
    }
    zip.attr("close")();
    if (nameless.is_valid())
        tk::raise_object(bad_zip(nb::str("{} holds a member with no name ({!r}): it cannot be unpacked")
                                     .format(nb::str(file), nameless)));
}

// Unpack as above.  An ending signal (see tk::SafePoints) stops it between
// members or chunks of one, never inside zipfile's code, whose objects would
// be left half made (and fail in their finalisers).
void extract(nb::handle self, nb::handle target) {
    tk::with_safe_points([&](tk::SafePoints& points) { unpack(self, target, points); });
}

void init(nb::handle self, nb::handle archive) {
    self.attr("file") = archive;
    self.attr("dir") = nb::none();
    self.attr("_tmpdir") = nb::none();
    self.attr("results") = nb::none();
    self.attr("_result_parser") = nb::none();
}

// Entering once the temporary directory is made: extract into it, choose
// and build the results reader.
nb::object enter_into(nb::handle self, nb::handle tmpdir) {
    nb::object name = tmpdir.attr("name");
    nb::object dir = import("pathlib").attr("Path")(name);
    self.attr("dir") = dir;
    extract(self, name);
    nb::object yaml_file = tk::check(PyNumber_TrueDivide(dir.ptr(), nb::str("results.yaml").ptr()));
    bool yaml = tk::truth(yaml_file.attr("exists")());
    nb::object parser = yaml ? globals["YamlResultParser"] : globals["VOSKeXMLResultParser"];
    self.attr("_result_parser") = parser;
    nb::object proxy = tk::check(PyWeakref_NewProxy(self.ptr(), nullptr));
    try {
        self.attr("results") = parser(proxy);
    } catch (nb::python_error& e) {
        // An archive without either results file: told of the archive as it
        // was named, not of the temporary directory it was extracted into.
        if (yaml || !e.matches(PyExc_FileNotFoundError))
            throw;
        nb::object xml_file = tk::str_of(tk::check(PyNumber_TrueDivide(dir.ptr(), nb::str("ResultsDetails.xml").ptr())));
        nb::object missing = tk::getattr_or(e.value(), nb::str("filename"), nb::none());
        if (!missing.equal(xml_file))
            throw;
        tk::raise_args(PyExc_FileNotFoundError,
                       nb::make_tuple(ENOENT,
                                      "No results file in the archive: it holds neither results.yaml nor "
                                      "ResultsDetails.xml at its top level",
                                      tk::str_of(self.attr("file"))));
    }
    return nb::borrow(self);
}

// A failed entering removes what was extracted so far before the failure
// goes on -- an interruption (Ctrl-C, or a signal that ends the process
// raising SystemExit) as well as an ordinary failure (a damaged member, no
// results file): the process may be on its way out and not live to release
// the directory object, and a removal left to the object's finaliser could
// not be kept from being cut short.  The archive's `before_removal` (when
// not None) is called with the extraction directory first, so that its
// owner can say what takes the time, or hold back what would cut the
// removal short; a failure of it is written as unraisable and the removal
// goes on.
nb::object enter(nb::handle self) {
    nb::object tmpdir = import("tempfile").attr("TemporaryDirectory")("prefix"_a = globals["TEMP_DIR_PREFIX"]);
    self.attr("_tmpdir") = tmpdir;
    try {
        return enter_into(self, tmpdir);
    } catch (nb::python_error&) {
        try {
            nb::object hook = tk::getattr_or(self, nb::str("before_removal"), nb::none());
            nb::object dir = tk::getattr_or(self, nb::str("dir"), nb::none());
            if (!hook.is_none() && !dir.is_none())
                hook(dir);
        } catch (nb::python_error& failure) {
            failure.discard_as_unraisable(self);
        }
        try {
            tk::close_open_files(self);  // what the reader opened goes with the directory
        } catch (nb::python_error&) {
            // the failure of entering is the one to report
        }
        tk::call_in_cleanup(tmpdir, "cleanup", /*report=*/false);
        throw;
    }
}

nb::object leave(nb::handle self, nb::handle, nb::handle, nb::handle) {
    // The task logs kept open for paging are let go with the directory.
    tk::close_open_files(self);
    self.attr("_tmpdir").attr("cleanup")();
    self.attr("dir") = nb::none();
    self.attr("results") = nb::none();
    return nb::none();
}

}  // namespace

void define_archive(nb::module_& m) {
    tk::PyClass cls(m, "Archive", {FileHandler.get()}, "A results archive, extracted while it is entered.");
    // Called with the extraction directory before an interrupted entering
    // removes it (None: nothing is called).
    cls.attr("before_removal", nb::none());
    cls.def("__init__", &init, "The archive at the path `archive`; nothing is read until it is entered.",
            nb::arg("self"), nb::arg("archive"));
    cls.def("__enter__", &enter, nb::arg("self"));
    cls.def("__exit__", &leave, nb::arg("self"), nb::arg("exc_type"), nb::arg("exc_value"),
            nb::arg("traceback"));
}

}  // namespace ombix::archive
