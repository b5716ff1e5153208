// LogViewerServer: the viewer's web application on the live-view base.
//
// Built on an entered archive (archive mode) or with the live-view keywords
// (live mode, where the base supplies `archive`).  Every request first
// passes the Host check; the page files are same-origin, so answers carry
// no cross-origin header.
#include "server.hpp"

namespace ombix::server {

namespace {

tk::Keep server_class;

void init(nb::object self, nb::object archive, nb::object fread_size, nb::kwargs kwargs) {
    nb::object allowed = nb::none();
    if (kwargs.contains("allowed_hosts")) {
        allowed = kwargs["allowed_hosts"];
        PyDict_DelItemString(kwargs.ptr(), "allowed_hosts");
    }
    tk::super(server_class, self).attr("__init__")(**kwargs);
    self.attr("fread_size") = fread_size;
    self.attr("_default_header") = nb::dict();
    self.attr("allowed_hosts") = allowed_host_set(allowed);
    if (tk::truth(archive))
        self.attr("archive") = archive;
    configure_routes(self, nb::str("/private/v1/standalone"));
    nb::object middlewares = self.attr("middlewares");
    middlewares.attr("insert")(0, self.attr("check_host_middleware"));
    middlewares.attr("append")(self.attr("check_live_middleware"));
}

nb::object serve(nb::object self, nb::args args, nb::kwargs kwargs) {
    if (kwargs.contains("print"))
        tk::raise(PyExc_TypeError, "serve() got multiple values for keyword argument 'print'");
    kwargs["print"] = false;
    nb::list call_args;
    call_args.append(self);
    for (nb::handle a : args)
        call_args.append(a);
    return globals["web"].attr("run_app")(*nb::tuple(call_args), **kwargs);
}

}  // namespace

nb::object archive_of(nb::handle self) { return self.attr("archive"); }
nb::object reader_of(nb::handle self) { return archive_of(self).attr("results"); }

tk::Coro redirect(nb::object, nb::object) {
    tk::raise_object(globals["web"].attr("HTTPFound")("result-detail/results"));
    co_return nb::none();
}

tk::Coro index(nb::object self, nb::object) {
    nb::object page = globals["os"].attr("path").attr("join")(static_directory(), "index.html");
    nb::dict kwargs;
    kwargs["headers"] = self.attr("_default_header");
    co_return globals["web"].attr("FileResponse")(*nb::make_tuple(page), **kwargs);
}

void define_server(nb::module_& m, nb::handle base) {
    // aiohttp discourages subclassing its Application; this class is the
    // application by design, so the warning is not shown.
    nb::object warnings = nb::module_::import_("warnings");
    nb::object quiet = warnings.attr("catch_warnings")();
    quiet.attr("__enter__")();
    nb::object cls;
    try {
        warnings.attr("simplefilter")("ignore", nb::handle(PyExc_DeprecationWarning));
        cls = tk::PyClass(m, "LogViewerServer", {base},
                          "The log viewer's web application: JSON interface, page and file routes.")
                  .type();
    } catch (...) {
        quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
        throw;
    }
    quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    server_class = cls;

    tk::PyClass c(m, cls);
    // The logs command passes the names it serves under when this is set.
    c.attr("ACCEPTS_ALLOWED_HOSTS", nb::bool_(true));
    c.def("__init__", &init, "The application for the entered `archive`; other keywords go to web.Application.",
          nb::arg("self"), nb::arg("archive") = nb::none(),
          nb::arg("fread_size") = 20480, nb::arg("kwargs"));
    c.def("configure_routes", &configure_routes, "Register the viewer's routes.", nb::arg("self"),
          nb::arg("url_prefix") = "/private/v1/standalone");
    c.def("serve", &serve, "Serve the application (web.run_app) until interrupted.", nb::arg("self"),
          nb::arg("args"), nb::arg("kwargs"));
    for (std::size_t i = 0; i < HANDLER_COUNT; ++i)
        c.def_coroutine(HANDLERS[i].handler, HANDLERS[i].function, HANDLERS[i].doc, nb::arg("self"),
                        nb::arg("request"));
    c.def(
        "_download", [](nb::object self, nb::object file) { return download(self, file); },
        "The download answer of one file.", nb::arg("self"), nb::arg("file"));
    c.def_coroutine("check_host_middleware", &check_host_middleware,
                    "Refuse requests whose Host header is not a name the viewer is served under.",
                    nb::arg("self"), nb::arg("request"), nb::arg("handler"));
    c.type().attr("check_host_middleware").attr("__middleware_version__") = 1;
}

}  // namespace ombix::server
