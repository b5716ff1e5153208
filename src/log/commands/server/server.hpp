#pragma once
// Definitions shared by the files of the log viewer server module.
#include <nanobind/stl/string.h>  // PyClass(module, type) reads the class name
#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

#include <optional>
#include <string>

namespace ombix::server {
namespace nb = nanobind;
namespace tk = ombix::tk;

// The module's namespace, read at call time (HERE, logger, web, ...), so
// that patched module attributes are honoured.
extern tk::ModuleGlobals globals;

// answers.cpp: the answer forms every handler uses.
nb::object json_answer(nb::handle self, nb::handle payload, int status = 200);
// The JSON answer of a flat object whose values are texts or None, keys in
// the given order; any other value goes through json_answer.
struct TextField {
    const char* key;
    nb::handle value;
};
nb::object text_object_answer(nb::handle self, const TextField* fields, std::size_t n);
// Whether answers are written by the module's own `_json_dumps`.
bool own_json_dumps();
// The answer {"previous": previous, "next": next, "file_content": page} of
// a page given as its UTF-8 bytes (None: null), written as the same object
// with the text they decode to would be, each ill-formed sequence replaced
// by U+FFFD (the "replace" error handler).  Only for answers written by the
// module's own `_json_dumps`.
nb::object page_answer_utf8(nb::handle self, nb::handle previous, nb::handle next, nb::handle page);
// The answer to every failure a handler handles: its debug records, then
// the error answer {"detail": detail}.  The records are `message` (none:
// nothing is logged) followed, when `failure` is given, by its traceback.
nb::object failure_answer(nb::handle self, nb::handle detail, nb::handle message = nb::handle(),
                          nb::handle failure = nb::handle(), int status = 500);
nb::object failure_answer(nb::handle self, const char* detail, const char* message = nullptr,
                          nb::handle failure = nb::handle(), int status = 500);
// The answer `build` returns; a failure of the kind `handled` (any of the
// Exception family by default) gets the failure answer `detail` after the
// records `message` and its traceback; any other failure is raised on.
template <typename F>
nb::object answer_or_error(nb::handle self, const char* message, const char* detail, F&& build,
                           PyObject* handled = PyExc_Exception) {
    nb::object failure;
    try {
        return build();
    } catch (...) {
        failure = tk::caught_exception();
    }
    if (!tk::is_instance(failure, handled))
        tk::raise_object(failure);
    return failure_answer(self, detail, message, failure);
}
void define_answers(nb::module_& m);

// json_encoder.cpp: append the JSON text of `value` (json.dumps's form;
// dates and times as ISO 8601 text, other values JSON has no form for as
// their text).
void encode_json(std::string& out, nb::handle value);
// Append the JSON literal of the str `text` (json.dumps's form).
void append_json_text(std::string& out, PyObject* text);
void define_json_encoder(nb::module_& m);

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

// The request handlers, in the order they are defined on the class, each
// with its route: registration position (matching order), path, whether the
// path is registered under the JSON prefix, route name, and the docstring
// of the handler (what it answers).
#define OMBIX_VIEWER_HANDLERS(X)                                                             \
    X(redirect, 17, "/", false, "index",                                                     \
      "Redirects the bare address to the viewer page.")                                      \
    X(index, 16, "/result{tail:\\S*}", false, "index2",                                      \
      "The viewer page, for every address under /result.")                                   \
    X(metadata, 3, "/metadata", true, "metadata",                                            \
      "The job information, as JSON.")                                                       \
    X(results, 1, "/results", true, "results",                                               \
      "The results tree of the run, as JSON.")                                               \
    X(plugins, 2, "/plugins", true, "plugins",                                               \
      "The job plugins, as JSON.")                                                           \
    X(summary, 4, "/summary", true, "summary",                                               \
      "The job summary, as JSON.")                                                           \
    X(tasks, 5, "/tasks", true, "tasks",                                                     \
      "The task list, as JSON.")                                                             \
    X(sections, 6, "/sections/{section_uuid}", true, "sections",                             \
      "The record of one section, as JSON.")                                                 \
    X(executions, 7, "/sections/{section_uuid}/executions", true, "executions",              \
      "The device-command executions of one section, as JSON.")                              \
    X(logfile_exe, 14, "/sections/{section_uuid}/{execution_uuid}/log", true, "logfile_exe", \
      "The log lines of one execution of a section, as JSON.")                               \
    X(logfile_sec, 13, "/sections/{section_uuid}/log", true, "logfile_sec",                  \
      "One page of a section's log with the links of its neighbours, as JSON.")              \
    X(archive_name, 8, "/archive_name", true, "archive_name",                                \
      "The archive's file name, as JSON.")                                                   \
    X(filelist, 9, "/filelist", true, "filelist",                                            \
      "The archive's files as a tree, as JSON.")                                             \
    X(filelines, 10, "/filelines/{filename}", true, "filelines",                             \
      "The lines of one text file of the archive, as JSON.")                                 \
    X(htmlviewer, 15, "/result/archive/{filename:\\S+\\.(html|pdf)}", false, "htmlviewer",   \
      "An HTML or PDF file of the archive, shown in the browser.")                           \
    X(download_archive, 11, "/download", true, "download_archive",                           \
      "The whole archive file, as a download.")                                              \
    X(download_file, 12, "/download/{filename:\\S+}", true, "download_file",                 \
      "One file of the archive, as a download.")

#define OMBIX_DECLARE_HANDLER(handler, position, path, prefixed, route, doc) \
    tk::Coro handler(nb::object self, nb::object request);
OMBIX_VIEWER_HANDLERS(OMBIX_DECLARE_HANDLER)
#undef OMBIX_DECLARE_HANDLER

struct Route {
    const char* handler;
    tk::Coro (*function)(nb::object, nb::object);
    int position;
    const char* path;
    bool prefixed;
    const char* name;
    const char* doc;
};
// routes.cpp: the handlers' table, in definition order.
extern const Route HANDLERS[];
extern const std::size_t HANDLER_COUNT;

// archive_files.cpp
// The download answer of `file`; with `root`, the file opened must lie
// inside that resolved directory.
nb::object download(nb::object self, nb::object file, const std::string* root = nullptr);
void define_downloads(nb::module_& m);

// archive_files.cpp: `filename` joined onto the archive's directory and
// resolved; raises FileNotFoundError for a name that leads outside it.  The
// resolved directory goes to `resolved_root` when given.
nb::object served_path(nb::handle self, nb::handle filename, std::string* resolved_root = nullptr);

}  // namespace ombix::server
