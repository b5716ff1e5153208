#pragma once
// Definitions shared by the files of the log viewer server module.
#include <nanobind/stl/string.h>  // PyClass(module, type) reads the class name
#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

#include <string>

namespace ombix::server {
namespace nb = nanobind;
namespace tk = ombix::tk;

// The module's namespace, read at call time (HERE, logger, web, ...), so
// that patched module attributes are honoured.
extern tk::ModuleGlobals globals;

// The UTF-8 text of a str.
inline std::string utf8(nb::handle text) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!p)
        tk::rethrow();
    return std::string(p, (size_t)n);
}

// answers.cpp: the answer forms every handler uses.
nb::object json_answer(nb::handle self, nb::handle payload, int status = 200);
// The JSON answer of a flat object whose values are texts or None, keys in
// the given order; any other value goes through json_answer.
struct TextField {
    const char* key;
    nb::handle value;
};
nb::object text_object_answer(nb::handle self, const TextField* fields, std::size_t n);
nb::object error_answer(nb::handle self, nb::handle detail, int status = 500);
nb::object error_answer(nb::handle self, const char* detail, int status = 500);
// The handled-failure records: the fixed message, then the traceback text.
void log_failure(const char* message, nb::handle exc);
// The answer `build` returns; on a failure of the Exception family, the
// handled-failure records under `message` and the error answer `detail`.
template <typename F>
nb::object answer_or_error(nb::handle self, const char* message, const char* detail, F&& build) {
    nb::object failure;
    try {
        return build();
    } catch (...) {
        failure = tk::caught_exception();
    }
    log_failure(message, failure);
    return error_answer(self, detail);
}
void define_answers(nb::module_& m);

// host_check.cpp
nb::object allowed_host_set(nb::handle hosts);
tk::Coro check_host_middleware(nb::object self, nb::object request, nb::object handler);

// routes.cpp
void configure_routes(nb::object self, nb::object url_prefix);
nb::object static_directory(const char* sub = nullptr);

// log_viewer_server.cpp
nb::object archive_of(nb::handle self);
nb::object reader_of(nb::handle self);
void define_server(nb::module_& m, nb::handle base);

// Request handlers (one file per family).
tk::Coro redirect(nb::object self, nb::object request);
tk::Coro index(nb::object self, nb::object request);
tk::Coro metadata(nb::object self, nb::object request);
tk::Coro results(nb::object self, nb::object request);
tk::Coro plugins(nb::object self, nb::object request);
tk::Coro summary(nb::object self, nb::object request);
tk::Coro tasks(nb::object self, nb::object request);
tk::Coro sections(nb::object self, nb::object request);
tk::Coro executions(nb::object self, nb::object request);
tk::Coro logfile_exe(nb::object self, nb::object request);
tk::Coro logfile_sec(nb::object self, nb::object request);
tk::Coro archive_name(nb::object self, nb::object request);
tk::Coro filelist(nb::object self, nb::object request);
tk::Coro filelines(nb::object self, nb::object request);
tk::Coro htmlviewer(nb::object self, nb::object request);
tk::Coro download_archive(nb::object self, nb::object request);
tk::Coro download_file(nb::object self, nb::object request);
nb::object download(nb::object self, nb::object file);
void define_downloads(nb::module_& m);

// archive_files.cpp: `filename` joined onto the archive's directory and
// resolved; raises FileNotFoundError for a name that leads outside it.
nb::object served_path(nb::handle self, nb::handle filename);

}  // namespace ombix::server
