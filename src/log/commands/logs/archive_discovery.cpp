// find_all_archives: the results archives (or, live, the run-info
// directories of running jobs) under the shared and the per-user archive
// locations, newest first.
#include <algorithm>
#include <utility>
#include <vector>

#include "logs.hpp"

namespace ombix::logs {
namespace {

// Append every match of `pattern` below `location` to `found`, when the
// location exists.
void search(nb::handle location, nb::handle pattern, nb::list& found) {
    if (!tk::truth(location.attr("exists")()))
        return;
    for (nb::handle path : location.attr("glob")(pattern))
        found.append(path);
}

// `entries` ordered by modification time, newest first; equal times keep
// their order.
nb::list newest_first(nb::handle entries) {
    std::vector<std::pair<double, nb::object>> timed;
    for (nb::handle entry : entries) {
        nb::object mtime = entry.attr("stat")().attr("st_mtime");
        timed.emplace_back(nb::cast<double>(mtime), nb::borrow(entry));
    }
    std::stable_sort(timed.begin(), timed.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    nb::list sorted;
    for (auto& [mtime, entry] : timed)
        sorted.append(entry);
    return sorted;
}

}  // namespace

nb::object find_all_archives(nb::handle liveview) {
    const bool live = tk::truth(liveview);
    nb::str folder_name(live ? "runinfo" : "archive");
    nb::str file_pattern(live ? "**/reporter.sock" : "**/*.zip");

    nb::object path_cls = globals["pathlib"].attr("Path");
    nb::object venv = globals["sys"].attr("prefix");
    nb::object shared_archive = path_cls(venv, "users", globals["getpass"].attr("getuser")(), folder_name);
    nb::object user_archive =
        path_cls(globals["os"].attr("path").attr("expanduser")(nb::str("~/.ombix/") + folder_name));

    nb::list files;
    search(shared_archive, file_pattern, files);
    search(user_archive, file_pattern, files);
    if (nb::len(files) == 0) {
        nb::object text = nb::str("No {} file was found under the following directories:\n{}\n{}")
                              .format(folder_name, shared_archive, user_archive);
        tk::raise_args(PyExc_Exception, nb::make_tuple(text));
    }
    if (live) {
        nb::list parents;
        for (nb::handle f : files)
            parents.append(f.attr("parent"));
        files = parents;
    }
    return newest_first(files);
}

}  // namespace ombix::logs
