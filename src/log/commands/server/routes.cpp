// The viewer's route table: JSON routes under the prefix, then the page,
// redirect and static routes.  Registration order is matching order.
#include <algorithm>
#include <iterator>
#include <vector>

#include "server.hpp"

namespace ombix::server {

#define OMBIX_HANDLER_ROW(handler, position, path, prefixed, route, doc) \
    {#handler, &handler, position, path, prefixed, route, doc},
const Route HANDLERS[] = {OMBIX_VIEWER_HANDLERS(OMBIX_HANDLER_ROW)};
#undef OMBIX_HANDLER_ROW
const std::size_t HANDLER_COUNT = std::size(HANDLERS);

nb::object static_directory(const char* sub) {
    nb::object join = globals["os"].attr("path").attr("join");
    nb::object dir = join(globals["HERE"], "static");
    return sub ? join(dir, sub) : dir;
}

void configure_routes(nb::object self, nb::object url_prefix) {
    nb::object router = self.attr("router");
    nb::object add_get = router.attr("add_get");
    std::vector<const Route*> rows;
    for (const Route& row : HANDLERS)
        rows.push_back(&row);
    std::sort(rows.begin(), rows.end(), [](const Route* a, const Route* b) { return a->position < b->position; });
    for (const Route* row : rows) {
        nb::object path = row->prefixed ? nb::object(url_prefix + nb::str(row->path)) : nb::object(nb::str(row->path));
        nb::dict kwargs;
        kwargs["name"] = row->name;
        add_get(*nb::make_tuple(path, self.attr(row->handler)), **kwargs);
    }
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
