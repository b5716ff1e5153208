// LogViewerServer: the viewer's web application on the live-view base.
//
// Built on an entered archive (archive mode) or with the live-view keywords
// (live mode, where the base supplies `archive`).  Every request first
// passes the Host check; the page files are same-origin, so answers carry
// no cross-origin header.
#include <csignal>
#include <exception>
#include <memory>
#include <vector>

#include <ombix/toolkit/signals.hpp>

#include "server.hpp"

namespace ombix::server {

namespace {

tk::Keep server_class;

// Serving ends with no connection left open, at no cost per answer.  The
// server that the runner makes for the application keeps the connections
// it serves (its `connections`); the application is not told of that
// server (run_app keeps its runner to itself), so it notes the one made for
// it, weakly, as the library's Application makes it (`_make_handler`, the
// one place where it is made).  When serving ends:
//
// - at the application's shutdown (the library has stopped accepting and
//   asked idle connections to close; it waits its grace for the answers in
//   flight next), the transports of the server's connections are taken;
// - at its cleanup (after that grace, once the library has closed every
//   connection), those still open are aborted: one whose client stopped
//   reading holds the rest of its answer and cannot close, and the loop
//   would be closed with it open (its transport collected later,
//   unclosed).  Aborting one that has ended does nothing.
//
// `_make_handler` is the library's own (no public way leads from the
// application to its server); a library that no longer makes its server
// there, or whose server lists no connections, leaves nothing taken:
// serving then ends as the library ends it.
//
// The servers are kept in the application's own state (under servers_key),
// not in an attribute of the application: with one attribute more, every
// request took about 2,000 instructions more (callgrind, CPython 3.11).
tk::Keep servers_key;

nb::object make_handler(nb::object self, nb::args args, nb::kwargs kwargs) {
    nb::object made = tk::super(server_class, self).attr("_make_handler")(*args, **kwargs);
    nb::object servers = self.attr("get")(servers_key.get());
    if (!servers.is_none())
        servers.attr("add")(made);
    return made;
}

tk::Coro take_connections(nb::object servers, nb::list taken) {
    nb::object now = nb::steal(PySequence_List(servers.ptr()));
    if (!now)
        tk::rethrow();
    nb::str connections("connections"), transport("transport");
    for (nb::handle server : now) {
        nb::object served = tk::getattr_or(server, connections, nb::none());
        if (served.is_none())
            continue;
        for (nb::handle connection : served) {
            nb::object t = tk::getattr_or(connection, transport, nb::none());
            if (!t.is_none())
                taken.append(t);
        }
    }
    co_return nb::none();
}

tk::Coro abort_connections(nb::list taken) {
    nb::object left = nb::steal(PySequence_List(taken.ptr()));
    if (!left || PyList_SetSlice(taken.ptr(), 0, PY_SSIZE_T_MAX, nullptr) < 0)
        tk::rethrow();
    for (nb::handle transport : left)
        transport.attr("abort")();
    co_return nb::none();
}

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
    // No connection is left open by the application's end: those still
    // sending an answer when it cleans up are cut.
    nb::object weak_set = nb::module_::import_("weakref").attr("WeakSet");
    if (!servers_key)
        servers_key = globals["web"].attr("AppKey")("servers", weak_set);
    nb::object servers = weak_set();
    if (PyObject_SetItem(self.ptr(), servers_key.ptr(), servers.ptr()) < 0)
        tk::rethrow();
    nb::list taken;
    self.attr("on_shutdown").attr("append")(
        nb::cpp_function([servers, taken](nb::object) { return take_connections(servers, taken); }));
    self.attr("on_cleanup").attr("append")(
        nb::cpp_function([taken](nb::object) { return abort_connections(taken); }));
}

// How long answers in flight may go on once serving ends, in seconds.
constexpr double kAnswerGrace = 1.0;

// The listening sockets given to run_app (`sock`: one, or a list or tuple
// of them); none for the sockets run_app binds itself.
nb::list given_sockets(const nb::dict& kwargs) {
    nb::list found;
    if (!kwargs.contains("sock"))
        return found;
    nb::object given = kwargs["sock"];
    if (PyList_Check(given.ptr()) || PyTuple_Check(given.ptr())) {
        for (nb::handle s : given)
            found.append(s);
    } else if (!given.is_none()) {
        found.append(given);
    }
    return found;
}

// web.run_app(*args, **kwargs) with the ending signals handled while it
// runs: Ctrl-C and SIGTERM end serving gracefully, as always, and so does
// SIGHUP when the caller has a handler of its own for it.  A signal that is
// ignored (nohup, a background job of a non-interactive shell) stays
// ignored.  Once serving ends, further signals do not cut the shutdown
// short.  The handlers are the signal module's own, not the event loop's:
// closing the loop then leaves no moment at which a signal has its default
// action, and the caller's handlers come back as soon as the loop is
// closed.  The first SIGTERM or SIGHUP received is then handed on to the
// caller's handler when it has one (which may raise, to unwind the caller):
// a signal meant for the caller is not swallowed by the server.
//
// Serving ends promptly also while answers are being sent: the library's
// shutdown waits kAnswerGrace seconds for them (twice at most: for the
// handler, then for its task), where by default it would wait a minute or
// two for a download that the client stopped reading; what is still being
// sent then is cut.  A shutdown_timeout of the caller's own is kept.
nb::object run_until_signalled(nb::handle run_app, nb::handle args, nb::dict kwargs) {
    nb::object signal = tk::signal_module();
    nb::object socket = nb::module_::import_("socket");
    nb::object loop = kwargs.contains("loop") ? nb::object(kwargs["loop"]) : nb::none();
    const bool own_loop = loop.is_none();
    if (own_loop)
        loop = nb::module_::import_("asyncio").attr("new_event_loop")();
    kwargs["loop"] = loop;
    kwargs["handle_signals"] = false;
    if (!kwargs.contains("shutdown_timeout"))
        kwargs["shutdown_timeout"] = kAnswerGrace;

    struct Ending {
        int first = 0;  // the signal that ended serving
    };
    auto ending = std::make_shared<Ending>();
    nb::object graceful_exit = globals["web"].attr("GracefulExit");
    // The loop stops watching the listening sockets before serving ends.  A
    // connection it accepted from then on would be set up only after the
    // server closed: asyncio refuses the transport half-built, leaves it
    // unclosed, and on CPython 3.13 that transport detaches from the closed
    // server a second time when it is collected ("Exception ignored ...
    // TypeError" at exit).  Connections accepted before are set up first
    // (their steps are queued ahead of the shutdown's) and are shut down
    // with the others.  Serving ends whatever the loop says.
    nb::list listening = given_sockets(kwargs);
    nb::object stop = nb::cpp_function([graceful_exit, loop, listening]() {
        for (nb::handle s : listening) {
            try {
                loop.attr("remove_reader")(s);
            } catch (nb::python_error&) {
                // closed (no descriptor): nothing is accepted there either
            }
        }
        tk::raise_object(graceful_exit());
    });
    // Runs in the main thread between two steps of the loop's own code, so
    // it only asks the loop to stop; the stop is raised from a callback.
    nb::object on_signal = nb::cpp_function([ending, loop, stop](int signum, nb::handle) {
        if (ending->first)
            return;  // serving already ends
        ending->first = signum;
        if (!tk::truth(loop.attr("is_closed")()))
            loop.attr("call_soon_threadsafe")(stop);
    });
    struct Watched {
        int signum;
        nb::object before;
    };
    std::vector<Watched> watched;
    for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
        nb::object before = signal.attr("getsignal")(signum);
        if (before.equal(signal.attr("SIG_IGN")))
            continue;  // ignored when serving began: stays ignored
        if (signum == SIGHUP && !tk::python_handler(before))
            continue;  // left to its disposition (the default ends the process)
        watched.push_back({signum, before});
    }

    // A signal may land in any thread; its byte on this socket pair wakes
    // the loop, so that the main thread runs the handler.  The bytes are
    // handed on to the descriptor set before (a loop given may wake on it
    // for signal handlers of its own, which would otherwise never run).
    nb::object pair = socket.attr("socketpair")();
    nb::object wake_read = pair[0], wake_write = pair[1];
    nb::object previous_wakeup = nb::none();
    nb::object result;
    std::exception_ptr failure;
    try {
        wake_read.attr("setblocking")(false);
        wake_write.attr("setblocking")(false);
        nb::dict quiet;
        quiet["warn_on_full_buffer"] = false;
        previous_wakeup = signal.attr("set_wakeup_fd")(*nb::make_tuple(wake_write.attr("fileno")()), **quiet);
        nb::object os_write = nb::module_::import_("os").attr("write");
        nb::object forward_to = previous_wakeup;
        nb::object drain = nb::cpp_function([wake_read, os_write, forward_to]() {
            try {
                for (;;) {
                    nb::object bytes = wake_read.attr("recv")(4096);
                    if (!tk::truth(bytes))
                        break;
                    if (nb::cast<int>(forward_to) < 0)
                        continue;
                    try {
                        os_write(forward_to, bytes);
                    } catch (nb::python_error& e) {
                        if (!e.matches(PyExc_OSError))
                            throw;  // full or gone: as a wakeup byte that cannot be written
                    }
                }
            } catch (nb::python_error& e) {
                if (!e.matches(PyExc_BlockingIOError))
                    throw;
            }
        });
        loop.attr("add_reader")(wake_read.attr("fileno")(), drain);
        for (const Watched& w : watched)
            signal.attr("signal")(w.signum, on_signal);
        result = run_app(*args, **kwargs);
    } catch (...) {
        failure = std::current_exception();
    }
    // Each step of the clean-up runs whatever an earlier one raised: a
    // signal that came after serving ended runs the caller's handler as
    // soon as it is back (setting a handler runs those pending), and that
    // handler may raise.  The first failure is raised at the end.
    auto step = [&failure](auto&& f) {
        try {
            f();
        } catch (nb::python_error&) {
            if (!failure)
                failure = std::current_exception();
        }
    };
    // The caller's handlers back first; a signal pending meanwhile is
    // taken by this one's (serving has ended).
    for (const Watched& w : watched)
        if (!w.before.is_none())
            step([&] { signal.attr("signal")(w.signum, w.before); });
    // Put back unless replaced meanwhile: a loop given is closed by
    // run_app, which then sets none and closes the one it had.
    if (!previous_wakeup.is_none()) {
        step([&] {
            nb::object now = signal.attr("set_wakeup_fd")(-1);
            signal.attr("set_wakeup_fd")(now.equal(wake_write.attr("fileno")()) ? previous_wakeup : now);
        });
    }
    // run_app closes the loop; a failure before it ran leaves it open.
    step([&] {
        if (!tk::truth(loop.attr("is_closed")())) {
            loop.attr("remove_reader")(wake_read.attr("fileno")());
            if (own_loop)
                loop.attr("close")();
        }
    });
    step([&] { wake_read.attr("close")(); });
    step([&] { wake_write.attr("close")(); });
    if (int signum = ending->first; signum == SIGTERM || signum == SIGHUP) {
        for (const Watched& w : watched)
            if (w.signum == signum && tk::python_handler(w.before))
                step([&] { signal.attr("raise_signal")(signum); });
    }
    if (failure)
        std::rethrow_exception(failure);
    return result;
}

nb::object serve(nb::object self, nb::args args, nb::kwargs kwargs) {
    if (kwargs.contains("print"))
        tk::raise(PyExc_TypeError, "serve() got multiple values for keyword argument 'print'");
    kwargs["print"] = false;
    nb::list call_args;
    call_args.append(self);
    for (nb::handle a : args)
        call_args.append(a);
    nb::object run_app = globals["web"].attr("run_app");
    // A caller that chose how signals are handled, or serving outside the
    // main thread (where no signal handler can be set), gets run_app as is.
    if (kwargs.contains("handle_signals") || !tk::in_main_thread())
        return run_app(*nb::tuple(call_args), **kwargs);
    return run_until_signalled(run_app, nb::tuple(call_args), kwargs);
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
    c.def("_make_handler", &make_handler,
          "The library's server of this application, noted so that its connections are ended with serving.",
          nb::arg("self"), nb::arg("args"), nb::arg("kwargs"));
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
