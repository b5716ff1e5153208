// ListSubcommand: `logs list`, a numbered table of the ten newest archives;
// the numbers are the indexes `logs view -<index>` accepts.
#include "logs.hpp"

namespace ombix::logs {
namespace {

// Sequence slicing clamps to the list's length, so with three archives only rows 0 to 2 appear;
// ten also keeps every shown index a single digit, the only form the view command's '-<digit>'
// parsing reads.
constexpr int kShownArchives = 10;

void list_run(nb::handle self, nb::handle /*args*/) {
    nb::list header;
    for (const char* h : {"Index", "Date", "Archive"})
        header.append(nb::str(h));
    nb::list data;

    // Looked up on self, so a subclass or patched static method is used; when no archive exists it
    // raises, and no table is printed.
    nb::object archives = self.attr("find_all_archives")();
    nb::object shown = tk::check(PySequence_GetSlice(archives.ptr(), 0, kShownArchives));
    nb::object datetime = globals["datetime"];
    nb::object stat = globals["os"].attr("stat");
    int i = 0;
    for (nb::handle archive : shown) {
        nb::object mtime = stat(archive).attr("st_mtime");
        nb::object date = datetime.attr("fromtimestamp")(mtime).attr("strftime")("%a %b %d %X");
        nb::list row;
        // The index is the archive's position in the newest-first list, so 'logs view -3' opens
        // the row shown as '  3.'.
        row.append(nb::str("  %s.") % nb::int_(i));
        row.append(date);
        row.append(archive);
        data.append(row);
        ++i;
    }

    // format_table's result is iterated and each item logged as its own info line.
    nb::object table = globals["format_table"](data, header);
    for (nb::handle line : table)
        log("info", line);
    log("info", "Use 'ombix logs view -<index>' to open an archive by its index.");
    log("info", "E.g., to open the archive in table row index 8: 'ombix logs view -8'");
}

}  // namespace

void define_list_subcommand(nb::module_& m) {
    tk::PyClass cls(m, "ListSubcommand", {m.attr("Subcommand")},
                    "`logs list`: shows the newest archives found in the standard archive places.");
    cls.attr("name", nb::str("list"));
    cls.attr("help", nb::str("list all log archives"));
    cls.attr("description", nb::str("\nlist all archives stored in standard known archive locations.\n    "));
    cls.def_staticmethod("find_all_archives", &find_all_archives,
                         "Every archive (with `liveview`: run-info directory) in the standard places, newest first.",
                         nb::arg("liveview") = false);
    cls.def("run", &list_run, "Prints the ten newest archives as a table numbered from 0.", nb::arg("self"), nb::arg("args"));
}

}  // namespace ombix::logs
