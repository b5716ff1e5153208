// ViewSubcommand: `logs view` -- choose the archive, bind and listen, show
// the address, open the archive, start the viewer and the browser, and serve
// until Ctrl-C; with --liveview serve a running job's run-info directory.
#include <cerrno>
#include <string>

#include <ombix/core/ip_literals.hpp>
#include <ombix/core/paths.hpp>
#include <ombix/toolkit/resolved_paths.hpp>
#include <ombix/toolkit/signals.hpp>

#include "logs.hpp"

namespace ombix::logs {
namespace {

tk::Keep ViewSubcommand;

constexpr const char* kDescription =
    "\nOpens an Ombix generated archive zip file and host it through HTTP server.\n\nBehavior:\n"
    "    - if specific file is not provided, opens the last generated archive file\n"
    "    - if a relative index # is provided, opens the file corresponding to\n"
    "      'ombix logs list' output.\n"
    "    - set environment variable $%s to your browser executable to force using\n"
    "      your provided browser\n\nExamples:\n    # open last archive file\n    $ ombix logs view\n\n"
    "    # opens the log file before the last one\n    $ ombix logs view -1\n    ";

nb::object builtin(const char* name) { return nb::module_::import_("builtins").attr(name); }

// Calls parser.add_argument(*names, **kwargs).
void add_argument(nb::handle parser, nb::handle name, const nb::dict& kwargs) {
    parser.attr("add_argument")(*nb::make_tuple(name), **kwargs);
}

// The on/off options, in the order `--help` lists them.
struct Switch {
    const char* option;
    const char* dest;  // null: argparse derives it from the option
    const char* action;
    bool fallback;
    const char* help;
};
constexpr Switch kSwitches[] = {
    {"--reuse-port", "reuse_port", "store_true", false, "Flag when set, reuses a TCP port in TIME_WAIT state"},
    {"--no-browser", "open_browser", "store_false", true,
     "Flag to turn off the default behavior of opening a new browser window."},
    {"--liveview", nullptr, "store_true", false, "Flag to enable liveview."},
    {"--keepalive", nullptr, "store_true", false, "Keep log viewer server alive after the run finishes."},
};

void view_init(nb::handle self, nb::args args, nb::kwargs kwargs) {
    tk::super(ViewSubcommand, self).attr("__init__")(*args, **kwargs);
    nb::object parser = self.attr("parser");
    nb::object cfg_get = globals["cfg"].attr("get");
    nb::object default_host = globals["DEFAULT_LOGS_SERVER_HOST"];
    nb::object default_port = globals["DEFAULT_LOGS_SERVER_PORT"];
    nb::object str = builtin("str");

    // A positional argument takes its destination from its name: argparse
    // refuses an explicit `dest` for it.
    nb::dict archive;
    archive["metavar"] = "[archive/runinfo_dir]";
    archive["nargs"] = "?";
    archive["type"] = str;
    archive["help"] = "Archive zip file or runinfo directory to open and view. ";
    add_argument(parser, nb::str("archive"), archive);

    nb::dict host;
    host["metavar"] = "[host]";
    host["type"] = str;
    host["default"] = cfg_get(globals["CFG_LOGS_SERVER_HOST"], default_host);
    host["help"] = nb::str("Host interface to bind to.\nDefault to: %s") % default_host;
    add_argument(parser, nb::str("--host"), host);

    nb::dict port;
    port["metavar"] = "[port]";
    port["type"] = builtin("int");
    port["default"] = cfg_get(globals["CFG_LOGS_SERVER_PORT"], default_port);
    port["help"] = nb::str("Interface port to bind to (0: any free port, picked by the system).\n Default to: %s") %
                   default_port;
    add_argument(parser, nb::str("--port"), port);

    for (const Switch& sw : kSwitches) {
        nb::dict options;
        if (sw.dest)
            options["dest"] = sw.dest;
        options["action"] = sw.action;
        options["default"] = sw.fallback;
        options["help"] = sw.help;
        add_argument(parser, nb::str(sw.option), options);
    }
}

// Raise an exception of the kind the caught `e` is, with `text` as its
// message (and its errno first, for an OSError), caused by `e`: the kind a
// caller expects stays, the message says what to do.
[[noreturn]] void raise_reworded(const nb::python_error& e, nb::handle text) {
    nb::object original = tk::exception_of(e);
    nb::object kind = nb::borrow((PyObject*)Py_TYPE(original.ptr()));
    nb::object code = tk::getattr_or(original, nb::str("errno"), nb::none());
    bool os_error = PyErr_GivenExceptionMatches(original.ptr(), PyExc_OSError) && PyLong_Check(code.ptr());
    tk::raise_from(os_error ? kind(code, text) : kind(text), original);
}

// The archive argument as given, the newest archive when none is, or the
// archive at "-<digit>" among the newest.
nb::object choose_target(nb::handle args, bool live) {
    nb::object archive = tk::getattr_or(args, nb::str("archive"), nb::none());
    const char* what = live ? "run-info directories" : "archives";
    auto found = [&]() -> nb::object {
        nb::dict kw;
        kw["liveview"] = nb::bool_(live);
        try {
            return globals["ListSubcommand"].attr("find_all_archives")(**kw);
        } catch (nb::python_error& e) {
            // Nothing found: say how to name one instead.
            if (Py_TYPE(e.value().ptr()) != (PyTypeObject*)PyExc_Exception)
                throw;
            nb::str hint(live ? "\nName the run-info directory to serve: ombix logs view --liveview <runinfo_dir>"
                              : "\nName the archive to open: ombix logs view <archive.zip>");
            raise_reworded(e, nb::str(tk::exception_of(e)) + hint);
        }
    };
    auto at = [&](int index) -> nb::object {
        nb::object all = found();
        Py_ssize_t n = PySequence_Length(all.ptr());
        if (n < 0)
            tk::rethrow();
        try {
            return all[nb::int_(index)];
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_IndexError))
                throw;
            raise_reworded(e, nb::str("no {} with index {}: {} found (indexes 0 to {}); see 'ombix logs list'")
                                  .format(what, index, n, n - 1));
        }
    };
    if (!tk::truth(archive))
        return at(0);
    if (nb::isinstance<nb::str>(archive)) {
        // Read as code points: a command-line path may carry bytes that are
        // not UTF-8 (held as lone surrogates), which have no UTF-8 form.
        Py_ssize_t length = PyUnicode_GetLength(archive.ptr());
        if (length < 0)
            tk::rethrow();
        Py_UCS4 first = PyUnicode_ReadChar(archive.ptr(), 0);
        Py_UCS4 last = PyUnicode_ReadChar(archive.ptr(), length - 1);
        if (first == '-' && last >= '0' && last <= '9')
            return at(static_cast<int>(last - '0'));
    }
    return archive;
}

// Host header values the viewer answers to: the shown name, the bound
// interface and the loopback names.
nb::list allowed_hosts(nb::handle displayed_hostname, nb::handle host) {
    nb::list hosts;
    auto add = [&](nb::handle name) {
        if (tk::truth(name) && !tk::contains(hosts, name))
            hosts.append(name);
    };
    add(displayed_hostname);
    add(host);
    for (nb::handle name : globals["LOCALHOST_NAMES"])
        add(name);
    return hosts;
}

// LogViewerServer(*args, **kwargs), told which Host header values to
// accept: the viewer refuses requests made under any other name.
nb::object build_server(nb::tuple args, nb::dict kwargs, nb::handle hosts) {
    kwargs["allowed_hosts"] = hosts;
    return globals["LogViewerServer"](*args, **kwargs);
}

void serve(nb::handle server, nb::handle sock) {
    nb::dict kw;
    kw["sock"] = sock;
    server.attr("serve")(**kw);
}

void open_browser_at(nb::handle self, nb::handle url) {
    nb::dict kw;
    kw["url"] = url;
    self.attr("_open_browser")(**kw);
}

// Whether `host` is an IPv6 address (bracketed or with a zone, too).
bool ipv6_literal(nb::handle host) {
    auto text = tk::try_utf8_view(host);
    return text && core::ipv6_literal(*text, /*bracketed=*/false, /*zone=*/true);
}

// What went wrong when the socket was bound to (`host`, `port`) or set
// listening, naming both and what to do.
nb::str bind_failure_text(const nb::python_error& e, nb::handle host, nb::handle port) {
    nb::object failure = tk::exception_of(e);
    nb::object reason = tk::getattr_or(failure, nb::str("strerror"), nb::none());
    if (reason.is_none())
        reason = nb::str(failure);
    nb::str shown = nb::str(nb::repr(host));
    if (e.matches(PyExc_OverflowError))
        return nb::str("--port {} is out of range: a TCP port is 0 to 65535 (0: any free port)").format(port);
    if (ipv6_literal(host))
        return nb::str("--host {} is an IPv6 address, but the viewer listens on IPv4 only: give an IPv4 address "
                       "(127.0.0.1, 0.0.0.0) or a host name (localhost)")
            .format(host);
    nb::object gaierror = nb::module_::import_("socket").attr("gaierror");  // the socket module as it is
    if (PyErr_GivenExceptionMatches(failure.ptr(), gaierror.ptr()))
        return nb::str("cannot bind to host {} port {}: the host name does not resolve to an IPv4 address ({})")
            .format(shown, port, reason);
    nb::object code = tk::getattr_or(failure, nb::str("errno"), nb::none());
    int err = PyLong_Check(code.ptr()) ? (int)PyLong_AsLong(code.ptr()) : 0;
    const char* hint = "";
    if (err == EADDRINUSE)
        hint = "; the port is taken: choose another --port, or 0 for any free port";
    else if (err == EADDRNOTAVAIL)
        hint = "; the host is not an address of this machine";
    else if (err == EACCES)
        hint = "; ports below 1024 need privileges: choose another --port, or 0 for any free port";
    return nb::str("cannot bind to host {} port {}: {}{}").format(shown, port, reason, hint);
}

// Extractions this large (files and folders together) take a noticeable
// while to remove: the user is told what is going on.
constexpr std::size_t kLargeExtraction = 10000;

// Tells of the removal of the extraction directory `dir` about to begin,
// when it is a large one.
void announce_removal(nb::handle dir) {
    if (!dir.is_none() && core::holds_more_than(tk::fs_bytes(dir), kLargeExtraction))
        log("info", "Removing %s ...", nb::str(dir));
}

void run_view(nb::handle self, nb::handle args, tk::EndingSignals& ending) {
    const bool live = tk::truth(args.attr("liveview"));
    nb::object os = globals["os"];
    nb::object socket_mod = globals["socket"];

    nb::object archive = choose_target(args, live);
    archive = globals["pathlib"].attr("Path")(os.attr("path").attr("abspath")(archive));
    if (!tk::truth(archive.attr("exists")()))
        tk::raise_args(PyExc_FileNotFoundError, nb::make_tuple(nb::str(archive)));
    // --liveview serves a directory, and without it a zip file is opened:
    // the one mistaken for the other is told before anything is bound.
    const bool is_dir = tk::truth(archive.attr("is_dir")());
    if (live && !is_dir)
        tk::raise_args(PyExc_NotADirectoryError,
                       nb::make_tuple(ENOTDIR, nb::str("{} is not a directory: --liveview serves a running job's "
                                                       "run-info directory; give one, or drop --liveview to open "
                                                       "an archive")
                                                   .format(nb::str(archive))));
    if (!live && is_dir)
        tk::raise_args(PyExc_IsADirectoryError,
                       nb::make_tuple(EISDIR, nb::str("{} is a directory, not an archive zip file; to serve a running "
                                                      "job's run-info directory, add --liveview")
                                                  .format(nb::str(archive))));
    log("info", "Logfile: %s", nb::str(archive));

    nb::object logging = globals["logging"];
    nb::object root_level = logging.attr("getLogger")().attr("level");
    logging.attr("getLogger")("aiohttp").attr("setLevel")(root_level + nb::int_(10));

    nb::object host = builtin("str")(args.attr("host"));
    nb::object port = builtin("int")(args.attr("port"));

    nb::object sock = socket_mod.attr("socket")();
    // The socket belongs to this run: closed on every way out of it.  Runs
    // while a C++ exception unwinds, so it must neither throw nor disturb a
    // pending Python error.
    struct Closer {
        nb::handle sock;
        ~Closer() {
            if (PyErr_Occurred())
                return;  // the socket is released with the last reference
            PyObject* r = PyObject_CallMethod(sock.ptr(), "close", nullptr);
            if (!r)
                PyErr_Clear();
            Py_XDECREF(r);
        }
    } closer{sock};

    if (tk::truth(args.attr("reuse_port")))
        sock.attr("setsockopt")(socket_mod.attr("SOL_SOCKET"), socket_mod.attr("SO_REUSEADDR"), 1);
    try {
        sock.attr("bind")(nb::make_tuple(host, port));
        sock.attr("listen")();
    } catch (nb::python_error& e) {
        raise_reworded(e, bind_failure_text(e, host, port));
    }

    nb::object displayed_hostname = self.attr("_guess_hostname")(host);
    nb::object displayed_port = port;
    if (port.equal(nb::int_(0)))
        displayed_port = sock.attr("getsockname")()[nb::int_(-1)];
    nb::object url = nb::str("http://") + nb::str(displayed_hostname) + nb::str(":") +
                     (nb::str("%d") % displayed_port) + nb::str("/");

    log("info", "\nView at: \n    %s", url);
    log("info", "\nPress Ctrl-C to exit");
    log("info", "\n--------------------------------------------------------------------------------\n");

    nb::list hosts = allowed_hosts(displayed_hostname, host);
    const bool open = tk::truth(args.attr("open_browser"));
    if (live) {
        nb::dict kw;
        kw["runinfo_dir"] = archive;
        kw["keep_alive"] = args.attr("keepalive");
        nb::object server = build_server(nb::tuple(), kw, hosts);
        if (open)
            open_browser_at(self, url);
        serve(server, sock);
        ending.begin();
        return;
    }

    // Every removal of the extraction, however the entering or the serving
    // ended, begins the ending first: no signal cuts the removal short, and
    // a long one is told.  After a failure (not a signal), a signal that
    // comes meanwhile still says how the process ends (see view_run).
    nb::object opened = globals["Archive"](archive);
    auto removal_next = [&](bool failed, nb::handle dir) {
        if (failed)
            ending.begin_failed();
        else
            ending.begin();
        announce_removal(dir);
    };
    // A failed entering removes what it extracted at once, after this.  The
    // hook is taken off again on every way out: it refers to this run.
    opened.attr("before_removal") = nb::cpp_function([removal_next](nb::handle dir) { removal_next(true, dir); });
    struct Unhook {
        nb::handle archive;
        ~Unhook() {
            tk::KeptError kept;
            if (PyObject_SetAttrString(archive.ptr(), "before_removal", Py_None) < 0)
                PyErr_Clear();
        }
    } unhook{opened};
    tk::with_context(opened, [&](nb::handle entered) {
        auto dir = [&] { return tk::getattr_or(entered, nb::str("dir"), nb::none()); };
        try {
            nb::object server = build_server(nb::make_tuple(entered), nb::dict(), hosts);
            if (open)
                open_browser_at(self, url);
            serve(server, sock);
        } catch (nb::python_error& e) {
            try {
                removal_next(e.matches(PyExc_Exception), dir());
            } catch (nb::python_error&) {
                // the way serving ended is the failure to report
            }
            throw;
        } catch (...) {
            ending.begin_failed();
            throw;
        }
        removal_next(false, dir());
    });
    sock.attr("close")();
    log("info", "Bye...");
}

// The command is the process's main job while it runs: SIGTERM and SIGHUP
// unwind it as Ctrl-C does (the archive's directory removed, `tail`
// children of live mode stopped with the event loop, the socket closed), and
// then end the process by that signal.  Once serving or extraction ends, by
// a signal or otherwise, further signals wait until the directory is gone;
// the process ends as the first one says -- also one that came after a
// failure, which is then told before the process ends.
void view_run(nb::handle self, nb::handle args) {
    tk::EndingSignals ending;
    try {
        run_view(self, args, ending);
    } catch (nb::python_error& e) {
        // A failure, then a signal while the extraction was removed: the
        // failure is told here, as the process ends as the signal says.
        ending.finish_failed(e, [&] {
            nb::object failure = tk::exception_of(e);
            log("error", "%s: %s", nb::handle((PyObject*)Py_TYPE(failure.ptr())).attr("__name__"), nb::str(failure));
        });
        throw;
    } catch (...) {
        ending.finish();
        throw;
    }
    ending.finish();
}

}  // namespace

void define_view_subcommand(nb::module_& m) {
    tk::PyClass cls(m, "ViewSubcommand", {m.attr("Subcommand")},
                    "`logs view`: serves a results archive to the browser log viewer.\n"
                    "\n"
                    "With --liveview it serves a run-info directory instead.");
    ViewSubcommand = cls.type();
    cls.attr("name", nb::str("view"));
    cls.attr("help", nb::str("open and view log archive in browser"));
    cls.attr("usage", nb::str("{prog} [archive] [options]"));
    cls.attr("description", nb::str(kDescription) % m.attr("BROWSER_ENV_VAR"));
    cls.def("__init__", &view_init, "Builds the subcommand's parser and adds the view options.", nb::arg("self"),
            nb::arg("args"), nb::arg("kwargs"));
    cls.def("run", &view_run, "Serves the chosen archive or run-info directory until interrupted.",
            nb::arg("self"), nb::arg("args"));
    cls.def("_guess_hostname", [](nb::handle, nb::handle host) { return guess_hostname(host); }, 
            nb::arg("self"), nb::arg("host"));
    cls.def("_open_browser", [](nb::handle, nb::handle url) { open_browser(url); }, nb::arg("self"),
            nb::arg("url"));
}

}  // namespace ombix::logs
