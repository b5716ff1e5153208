// Files of the extracted archive: HTML and PDF pages, downloads.
//
// Every name a browser gives is resolved against the archive's directory
// and refused unless it stays inside it (links followed, ".." removed,
// compared component by component).
#include <ombix/core/paths.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include <string>

#include "server.hpp"

namespace ombix::server {

namespace {

nb::object path_module() { return globals["os"].attr("path"); }

// A file name that every browser reads the same way unquoted (the plain
// form); anything else is quoted, with an RFC 5987 copy for non-ASCII.
nb::object content_disposition(nb::handle base_name) {
    std::string name = utf8(base_name);
    const char* text = name.data();
    Py_ssize_t n = (Py_ssize_t)name.size();
    bool plain = n > 0, ascii = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x80)
            ascii = false;
        if (c < 0x20 || c == 0x7f || c >= 0x80 || c == ';' || c == '"' || c == '\\' || c == ',')
            plain = false;
    }
    std::string value = "attachment; filename=";
    if (plain)
        return nb::str((value + std::string(text, (size_t)n)).c_str());
    std::string quoted;
    for (Py_ssize_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c >= 0x80 && c < 0xc0)
            continue;  // one mark per character, not per byte
        if (c < 0x20 || c == 0x7f || c >= 0xc0)
            quoted += '_';
        else {
            if (c == '"' || c == '\\')
                quoted += '\\';
            quoted += (char)c;
        }
    }
    value += "\"" + quoted + "\"";
    if (!ascii) {
        nb::object encoded = nb::module_::import_("urllib.parse").attr("quote")(base_name, "");
        value += "; filename*=UTF-8''" + utf8(encoded);
    }
    return nb::str(value.c_str(), value.size());
}

}  // namespace

nb::object served_path(nb::handle self, nb::handle filename) {
    nb::object dir = globals["os"].attr("fspath")(archive_of(self).attr("dir"));
    std::string root = tk::resolve_path(dir);
    nb::object root_text = tk::fs_text(nb::bytes(root.data(), root.size()));
    std::string target = tk::resolve_path(path_module().attr("join")(root_text, filename));
    if (!core::path_inside(root, target, core::RootItself::inside))
        tk::raise_missing(filename);
    return tk::fs_text(nb::bytes(target.data(), target.size()));
}

tk::Coro htmlviewer(nb::object self, nb::object request) {
    co_return answer_or_error(self, "Exception encountered when loading html viewer:", "SERVE_FILE_FAILED", [&] {
        nb::object file = served_path(self, request.attr("match_info")["filename"]);
        nb::dict kwargs;
        kwargs["headers"] = self.attr("_default_header");
        return globals["web"].attr("FileResponse")(*nb::make_tuple(file), **kwargs);
    });
}

tk::Coro download_archive(nb::object self, nb::object) { co_return download(self, archive_of(self).attr("file")); }

tk::Coro download_file(nb::object self, nb::object request) {
    nb::object filename = request.attr("match_info")["filename"];
    nb::object file;
    try {
        file = served_path(self, filename);
    } catch (...) {
        nb::object exc = tk::caught_exception();
        if (!tk::is_instance(exc, PyExc_FileNotFoundError) && !tk::is_instance(exc, PyExc_ValueError))
            tk::raise_object(exc);
        globals["logger"].attr("debug")(
            nb::str("Exception encountered when downloading the file: {}")
                .attr("format")("the name leads outside the archive"));
        co_return error_answer(self, "DOWNLOAD_FILE_FAILED");
    }
    co_return download(self, file);
}

nb::object download(nb::object self, nb::object file) {
    nb::object text = nb::str(file);
    try {
        nb::object handle = nb::module_::import_("io").attr("open")(text, "rb");
        nb::object body;
        try {
            body = handle.attr("read")();
        } catch (...) {
            handle.attr("close")();
            throw;
        }
        handle.attr("close")();
        nb::dict headers;
        headers["Content-Disposition"] = content_disposition(path_module().attr("basename")(text));
        nb::dict kwargs;
        kwargs["body"] = body;
        kwargs["headers"] = headers;
        kwargs["content_type"] = "application/force-download";
        return globals["web"].attr("Response")(**kwargs);
    } catch (...) {
        nb::object exc = tk::caught_exception();
        if (tk::is_instance(exc, PyExc_FileNotFoundError))
            return error_answer(self, nb::str("FILE_{}_NO_FOUND").attr("format")(text));
        globals["logger"].attr("debug")(
            nb::str("Exception encountered when downloading the file: {}").attr("format")(exc));
        return error_answer(self, "DOWNLOAD_FILE_FAILED");
    }
}

}  // namespace ombix::server
