// The viewer's route table: JSON routes under the prefix, then the page,
// redirect and static routes.  Registration order is matching order.
#include "server.hpp"

namespace ombix::server {

namespace {

struct Row {
    const char* path;
    const char* name;
    const char* handler;
};

// Registered at url_prefix + path.
const Row PREFIXED[] = {
    {"/results", "results", "results"},
    {"/plugins", "plugins", "plugins"},
    {"/metadata", "metadata", "metadata"},
    {"/summary", "summary", "summary"},
    {"/tasks", "tasks", "tasks"},
    {"/sections/{section_uuid}", "sections", "sections"},
    {"/sections/{section_uuid}/executions", "executions", "executions"},
    {"/archive_name", "archive_name", "archive_name"},
    {"/filelist", "filelist", "filelist"},
    {"/filelines/{filename}", "filelines", "filelines"},
    {"/download", "download_archive", "download_archive"},
    {"/download/{filename:\\S+}", "download_file", "download_file"},
    {"/sections/{section_uuid}/log", "logfile_sec", "logfile_sec"},
    {"/sections/{section_uuid}/{execution_uuid}/log", "logfile_exe", "logfile_exe"},
};

// Registered as they stand.
const Row PLAIN[] = {
    {"/result/archive/{filename:\\S+\\.(html|pdf)}", "htmlviewer", "htmlviewer"},
    {"/result{tail:\\S*}", "index2", "index"},
    {"/", "index", "redirect"},
};

}  // namespace

nb::object static_directory(const char* sub) {
    nb::object join = globals["os"].attr("path").attr("join");
    nb::object dir = join(globals["HERE"], "static");
    return sub ? join(dir, sub) : dir;
}

void configure_routes(nb::object self, nb::object url_prefix) {
    nb::object router = self.attr("router");
    nb::object add_get = router.attr("add_get");
    auto add = [&](nb::handle path, const Row& row) {
        nb::dict kwargs;
        kwargs["name"] = row.name;
        add_get(*nb::make_tuple(path, self.attr(row.handler)), **kwargs);
    };
    for (const Row& row : PREFIXED)
        add(url_prefix + nb::str(row.path), row);
    for (const Row& row : PLAIN)
        add(nb::str(row.path), row);
    // The page files are our own; in a development tree they are links into
    // the sources, so links are followed (request paths still cannot climb
    // out of the directory).
    auto add_static = [&](const char* prefix, nb::handle directory, const char* name) {
        nb::dict kwargs;
        kwargs["path"] = directory;
        kwargs["name"] = name;
        kwargs["follow_symlinks"] = true;
        router.attr("add_static")(*nb::make_tuple(prefix), **kwargs);
    };
    add_static("/static/", static_directory(), "static");
    add_static("/assets/", static_directory("assets"), "static_assets");
}

}  // namespace ombix::server
