// Files of the extracted archive: HTML and PDF pages, downloads.
//
// Every name a browser gives is resolved against the archive's directory
// and refused unless it stays inside it (links followed, ".." removed,
// compared component by component).  A download is a file opened here and
// streamed from that descriptor in chunks, so an archive's file of any size
// costs one chunk of memory, and what is sent is the file that was checked.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ombix/core/paths.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include <cerrno>
#include <climits>
#include <string>

#include "server.hpp"

namespace ombix::server {

namespace {

// Bytes read and written per step of a download.
constexpr Py_ssize_t DOWNLOAD_CHUNK = 256 * 1024;

tk::Keep download_class;  // _FileDownload

nb::object path_module() { return globals["os"].attr("path"); }

bool needs_quote_escape(unsigned char c) { return c == '"' || c == '\\'; }

// Content-Disposition of a download (RFC 6266): the base name quoted, with
// quotes and backslashes escaped and anything outside printable ASCII
// replaced by "_"; and, for a name outside ASCII or holding "%" (which some
// browsers read as an escape), its exact UTF-8 form as filename*.
nb::object content_disposition(nb::handle base_name) {
    std::string name = tk::fs_bytes(base_name);
    bool exact_form = false;
    std::string quoted;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = (unsigned char)name[i];
        if (c >= 0x80) {
            exact_form = true;
            if (c >= 0xc0 || (i == 0))  // one mark per character, not per byte
                quoted += '_';
            continue;
        }
        if (c < 0x20 || c == 0x7f) {
            exact_form = true;
            quoted += '_';
            continue;
        }
        if (c == '%')
            exact_form = true;
        if (needs_quote_escape(c))
            quoted += '\\';
        quoted += (char)c;
    }
    std::string value = "attachment; filename=\"" + quoted + "\"";
    if (exact_form) {
        static const char hex[] = "0123456789ABCDEF";
        value += "; filename*=UTF-8''";
        for (unsigned char c : name) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
            if (plain) {
                value += (char)c;
            } else {
                value += '%';
                value += hex[c >> 4];
                value += hex[c & 0xf];
            }
        }
    }
    return nb::str(value.c_str(), value.size());
}

const char* const OUTSIDE = "Exception encountered when downloading the file: the name leads outside the archive";

// Thrown when the file opened for a name is not inside the archive.
struct OpenedOutside {};
// Thrown for a FIFO, device or socket: never read.
struct NotRegularFile {};

// The descriptor of `path` opened for reading, as an unbuffered file object
// (closed with it); a FIFO or device is refused rather than read, and a
// directory fails as opening it for reading does (NotRegularFile and
// IsADirectoryError).  With `root`, the file
// actually opened must lie inside that resolved directory (a link swapped
// in after the name was checked is not followed out): OpenedOutside.
nb::object open_regular_file(nb::handle path, struct stat& st, const std::string* root) {
    std::string bytes = tk::fs_bytes(path);
    if (bytes.find('\0') != std::string::npos)
        tk::raise(PyExc_ValueError, "embedded null byte");
    int fd;
    {
        nb::gil_scoped_release unlocked;
        fd = ::open(bytes.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
        tk::rethrow();
    }
    nb::object file;
    try {
        if (::fstat(fd, &st) != 0) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            tk::rethrow();
        }
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
            tk::rethrow();
        }
        if (!S_ISREG(st.st_mode))
            throw NotRegularFile{};
        if (root && !core::descriptor_inside(fd, *root, bytes))
            throw OpenedOutside{};
        nb::dict kwargs;
        kwargs["closefd"] = true;
        file = globals["io"].attr("FileIO")(*nb::make_tuple(fd, "rb"), **kwargs);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return file;
}

// Closes a download's file however its sending ends (sent, failed,
// cancelled, dropped), keeping any failure being raised.
struct CloseOnExit {
    tk::Local file;
    ~CloseOnExit() { tk::call_in_cleanup(file, "close", false); }
};

// _FileDownload.prepare: whether the body is sent at all (not for HEAD).
tk::Coro download_prepare(nb::object self, nb::object request) {
    self.attr("_send_body") = nb::bool_(!request.attr("method").equal(nb::str("HEAD")));
    nb::object writer = co_await tk::super(download_class, self).attr("prepare")(request);
    co_return writer;
}

// _FileDownload.write_eof: the file's bytes in chunks, each awaited until
// the connection took it, then the end of the answer.
tk::Coro download_write_eof(nb::object self, nb::object data) {
    (void)data;
    {
        CloseOnExit closing{self.attr("_file")};
        if (tk::truth(self.attr("_send_body"))) {
            long long remaining = nb::cast<long long>(self.attr("content_length"));
            tk::Local read = closing.file.attr("read");
            tk::Local write = self.attr("write");
            while (remaining > 0) {
                tk::Local chunk = read(nb::int_(remaining < DOWNLOAD_CHUNK ? remaining : DOWNLOAD_CHUNK));
                Py_ssize_t n = PyBytes_Size(chunk.ptr());
                if (n <= 0) {
                    // The file shrank: the answer is short of its length,
                    // so the connection is closed after it and the client
                    // sees the end instead of waiting for the missing bytes.
                    self.attr("force_close")();
                    break;
                }
                remaining -= n;
                co_await write(chunk);
            }
        }
    }
    nb::object done = co_await tk::super(download_class, self).attr("write_eof")();
    co_return done;
}

}  // namespace

nb::object served_path(nb::handle self, nb::handle filename, std::string* resolved_root) {
    nb::object dir = globals["os"].attr("fspath")(archive_of(self).attr("dir"));
    std::string root = tk::resolve_path(dir);
    if (resolved_root)
        *resolved_root = root;
    nb::object root_text = tk::fs_text(nb::bytes(root.data(), root.size()));
    std::string target = tk::resolve_path(path_module().attr("join")(root_text, filename));
    if (!core::path_inside(root, target, core::RootItself::inside))
        tk::raise_missing(filename);
    return tk::fs_text(nb::bytes(target.data(), target.size()));
}

// The answer that sends the opened file `opened` (of status `st`) in
// chunks, with `headers` and `content_type`.
nb::object file_answer(nb::handle opened, const struct stat& st, nb::dict headers, const char* content_type) {
    nb::dict kwargs;
    kwargs["headers"] = headers;
    nb::object answer = download_class(**kwargs);
    answer.attr("content_type") = content_type;
    answer.attr("content_length") = nb::int_((long long)st.st_size);
    answer.attr("_file") = opened;
    answer.attr("_send_body") = nb::bool_(true);
    return answer;
}

tk::Coro htmlviewer(nb::object self, nb::object request) {
    const char* const message = "Exception encountered when loading html viewer:";
    nb::object file, failure;
    std::string root;
    try {
        file = served_path(self, request.attr("match_info")["filename"], &root);
    } catch (...) {
        failure = tk::caught_exception();
    }
    if (failure.is_valid())
        co_return failure_answer(self, "SERVE_FILE_FAILED", message, failure);
    // The page is sent from the file opened here and checked by its
    // descriptor (not by name later, not a compressed sibling); a file that
    // cannot be sent gets the answers the web library's file answer gives.
    struct stat st;
    nb::object opened;
    const char* refusal = nullptr;
    try {
        opened = open_regular_file(file, st, &root);
    } catch (const OpenedOutside&) {
        co_return failure_answer(self, "SERVE_FILE_FAILED", message);
    } catch (const NotRegularFile&) {
        refusal = "HTTPForbidden";
    } catch (...) {
        nb::object exc = tk::caught_exception();
        bool forbidden = tk::is_instance(exc, PyExc_PermissionError) || tk::is_instance(exc, PyExc_IsADirectoryError);
        refusal = forbidden ? "HTTPForbidden" : "HTTPNotFound";
    }
    if (refusal)
        tk::raise_object(globals["web"].attr(refusal)());
    nb::dict headers;
    headers.update(self.attr("_default_header"));
    bool html = tk::truth(file.attr("endswith")(".html"));
    // An archive's page runs on the viewer's origin: sandboxed (without
    // allow-same-origin), its script cannot reach the viewer's answers.
    if (html)
        headers["Content-Security-Policy"] = "sandbox";
    co_return file_answer(opened, st, headers, html ? "text/html" : "application/pdf");
}

tk::Coro download_archive(nb::object self, nb::object) { co_return download(self, archive_of(self).attr("file")); }

tk::Coro download_file(nb::object self, nb::object request) {
    nb::object filename = request.attr("match_info")["filename"];
    nb::object file;
    std::string root;
    try {
        file = served_path(self, filename, &root);
    } catch (...) {
        nb::object exc = tk::caught_exception();
        if (!tk::is_instance(exc, PyExc_FileNotFoundError) && !tk::is_instance(exc, PyExc_ValueError))
            tk::raise_object(exc);
        co_return failure_answer(self, "DOWNLOAD_FILE_FAILED", OUTSIDE);
    }
    co_return download(self, file, &root);
}

nb::object download(nb::object self, nb::object file, const std::string* root) {
    nb::object text = nb::str(file);
    try {
        struct stat st;
        nb::object opened = open_regular_file(text, st, root);
        nb::dict headers;
        headers["Content-Disposition"] = content_disposition(path_module().attr("basename")(text));
        return file_answer(opened, st, headers, "application/force-download");
    } catch (const OpenedOutside&) {
        return failure_answer(self, "DOWNLOAD_FILE_FAILED", OUTSIDE);
    } catch (const NotRegularFile&) {
        return failure_answer(self, nb::str("DOWNLOAD_FILE_FAILED"),
                              nb::str("Exception encountered when downloading the file: not a regular file: {}")
                                  .attr("format")(text));
    } catch (...) {
        nb::object exc = tk::caught_exception();
        if (tk::is_instance(exc, PyExc_FileNotFoundError))
            return failure_answer(self, nb::str("FILE_{}_NO_FOUND").attr("format")(text));
        // The failure's own message, without a traceback record.
        return failure_answer(self, nb::str("DOWNLOAD_FILE_FAILED"),
                              nb::str("Exception encountered when downloading the file: {}").attr("format")(exc));
    }
}

void define_downloads(nb::module_& m) {
    nb::object base = globals["web"].attr("StreamResponse");
    tk::PyClass c(m, "_FileDownload", {base}, "The answer of a download: an opened file sent in chunks.");
    c.def_coroutine("prepare", &download_prepare, nb::arg("self"), nb::arg("request"));
    c.def_coroutine("write_eof", &download_write_eof, nb::arg("self"), nb::arg("data") = nb::none());
    download_class = c.type();
}

}  // namespace ombix::server
