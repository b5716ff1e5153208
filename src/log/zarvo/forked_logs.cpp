// Forked-child task logs: a TaskLogHandler follows children started by
// multiprocessing into files of their own and, when asked, merges each
// child's file into the parent's file at the child's exit.
#include "file_merge.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

nb::object registry() { return nb::module_::import_("multiprocessing.util").attr("_afterfork_registry"); }
nb::object logger() { return globals["logger"]; }

bool fork_registered(nb::handle self) {
    for (nb::handle obj : registry().attr("values")())
        if (obj.is(self))
            return true;
    return false;
}

void enable_forked(nb::handle self, nb::handle consolidate) {
    if (!fork_registered(self)) {
        nb::object forked = nb::handle((PyObject*)Py_TYPE(self.ptr())).attr("forked");
        nb::module_::import_("multiprocessing.util").attr("register_after_fork")(self, forked);
        logger().attr("debug")("Enabled forked tasklog generation");
    } else {
        logger().attr("debug")("Forked tasklog generation is already enabled");
    }
    self.attr("_consolidate_forked_logs") = consolidate;
}

void disable_forked(nb::handle self) {
    nb::object reg = registry();
    for (nb::handle item : nb::list(reg.attr("items")())) {
        if (item[1].is(self)) {
            reg.attr("pop")(item[0]);
            logger().attr("debug")("Disabled forked tasklog generation");
            return;
        }
    }
    logger().attr("debug")("Forked tasklog generation was not enabled.");
}

// The file a child's changeFile would open for `name`.
nb::object resolve(nb::handle self, nb::handle name) {
    nb::object path = globals["os"].attr("path");
    if (tk::truth(path.attr("isabs")(name)))
        return path.attr("abspath")(path.attr("expanduser")(name));
    return path.attr("join")(self.attr("logdir"), name);
}

bool same_file(nb::handle a, nb::handle b) {
    nb::object path = globals["os"].attr("path");
    if (nb::str(path.attr("abspath")(a)).equal(nb::str(path.attr("abspath")(b))))
        return true;
    try {
        return tk::truth(path.attr("samefile")(a, b));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError))
            throw;
        return false;
    }
}

// The pending name, consolidation and a registration made here are put
// back however the block ends.  A pending name that is the parent's own
// task log is refused: a consolidating child would merge the file into
// itself and delete it.
tk::Coro next_fork_logfile(nb::object self, nb::object logfile, nb::object consolidate) {
    tk::Local parent = self.attr("logfile");
    if (tk::truth(logfile) && tk::truth(parent) && same_file(resolve(self, logfile), parent)) {
        nb::object text = nb::str("the next forked log file is the handler's own log file: ") + nb::str(logfile);
        tk::raise_object(nb::handle(PyExc_ValueError)(text));
    }
    tk::Local at_entry = self.attr("_consolidate_forked_logs");
    tk::Local effective = tk::truth(consolidate) ? consolidate : at_entry;
    bool registered = fork_registered(self);
    if (!registered)
        self.attr("enableForked")();
    bool restored = false;
    auto restore = [&] {
        if (restored)
            return;
        restored = true;
        self.attr("_on_fork_logfile") = nb::none();
        self.attr("_consolidate_forked_logs") = at_entry;
        if (!registered)
            self.attr("disableForked")();
    };
    try {
        self.attr("_on_fork_logfile") = logfile;
        self.attr("_consolidate_forked_logs") = effective;
        co_yield nb::none();
    } catch (nb::python_error&) {
        restore();
        throw;
    }
    restore();
    co_return nb::none();
}

// Consolidating children that share one pending name must not merge and
// delete each other's lines: the first child to claim the file (an
// exclusive lock held until its merge is done) writes to it; a sibling that
// finds it claimed writes to a private file named after it by the pattern.
nb::object claim(nb::handle instance, nb::handle child) {
    nb::object os = globals["os"];
    nb::object fcntl = nb::module_::import_("fcntl");
    nb::object target = resolve(instance, child);
    nb::object flags = os.attr("O_RDONLY") | os.attr("O_CREAT");
    for (int attempt = 0; attempt < 8; ++attempt) {
        nb::object fd = os.attr("open")(target, flags, 0666);
        try {
            fcntl.attr("flock")(fd, fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
        } catch (nb::python_error& e) {
            os.attr("close")(fd);
            if (!e.matches(PyExc_BlockingIOError))
                throw;
            nb::object pid = os.attr("getpid")();
            return instance.attr("forked_log_pattern").attr("format")(nb::arg("parent") = child,
                                                                      nb::arg("pid") = pid);
        }
        // The lock must be on the file that the name still refers to: an
        // earlier sibling may have merged and removed it meanwhile.
        bool current = false;
        try {
            current = tk::truth(os.attr("path").attr("samestat")(os.attr("fstat")(fd), os.attr("stat")(target)).ptr());
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError))
                throw;
        }
        if (current) {
            instance.attr("_fork_claim_fd") = fd;
            return nb::borrow(child);
        }
        os.attr("close")(fd);
    }
    nb::object pid = os.attr("getpid")();
    return instance.attr("forked_log_pattern").attr("format")(nb::arg("parent") = child, nb::arg("pid") = pid);
}

void release_claim(nb::handle self) {
    nb::object fd = tk::getattr_or(self, nb::str("_fork_claim_fd"), nb::none());
    if (fd.is_none())
        return;
    self.attr("_fork_claim_fd") = nb::none();
    try {
        globals["os"].attr("close")(fd);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError))
            throw;
    }
}

void forked(nb::handle instance) {
    // A claim inherited from the process that forked this one is not ours.
    release_claim(instance);
    if (!tk::truth(instance.attr("logfile")))
        return;
    nb::object os = globals["os"];
    nb::object parent = instance.attr("logfile");
    nb::object pending = instance.attr("_on_fork_logfile");
    nb::object child;
    if (tk::truth(pending)) {
        child = pending;
        if (tk::truth(instance.attr("_consolidate_forked_logs")))
            child = claim(instance, pending);
    } else {
        child = instance.attr("forked_log_pattern")
                    .attr("format")(nb::arg("parent") = parent, nb::arg("pid") = os.attr("getpid")());
    }
    if (!tk::truth(instance.attr("_consolidate_forked_logs"))) {
        nb::object pid = nb::str(os.attr("getpid")());
        nb::object text = tk::check(PyNumber_Add(nb::str("Forked process ").ptr(), pid.ptr()));
        text = tk::check(PyNumber_Add(text.ptr(), nb::str(" started, log: ").ptr()));
        text = tk::check(PyNumber_Add(text.ptr(), child.ptr()));
        logger().attr("info")(text);
    }
    instance.attr("changeFile")(child);
    instance.attr("_on_fork_logfile") = nb::none();
    if (tk::truth(instance.attr("_consolidate_forked_logs"))) {
        logger().attr("info")(tk::check(PyUnicode_Format(nb::str(">>>> Begin child log %s").ptr(), child.ptr())));
        nb::dict kwargs;
        kwargs["args"] = nb::make_tuple(parent);
        kwargs["exitpriority"] = -9999;
        nb::module_::import_("multiprocessing.util")
            .attr("Finalize")(*nb::make_tuple(instance, instance.attr("forked_finalizer")), **kwargs);
    }
}

// The child's file is appended to the parent's as bytes, whole lines per
// write and under an exclusive lock on the parent's file, so that siblings
// merging at the same moment (and the parent logging meanwhile) never split
// each other's lines.  Only a regular file is merged and removed.
void merge_into(nb::handle logfile, nb::handle parent_logfile, bool remove) {
    std::string child_path = fs_path(logfile);
    std::string parent_path = fs_path(parent_logfile);
    try {
        merge::Source source(child_path);
        {
            nb::gil_scoped_release unlocked;
            merge::append_lines(source, parent_path);
        }
        if (remove)
            source.remove();
    } catch (const merge::SysError& e) {
        raise_errno(e.err, e.path == child_path ? logfile : parent_logfile);
    } catch (const merge::NotRegular&) {
        nb::object text = nb::str("cannot merge a child log that is not a regular file: ") + nb::str(logfile);
        tk::raise_object(nb::handle(PyExc_ValueError)(text));
    }
}

void forked_finalizer(nb::handle self, nb::handle parent_logfile, nb::handle delete_) {
    nb::object logfile = self.attr("logfile");
    logger().attr("info")(tk::check(PyUnicode_Format(nb::str("<<<< End child log %s").ptr(), logfile.ptr())));
    HandlerLock lock(self);
    try {
        self.attr("close")();
        logfile = self.attr("logfile");
        // A child that ended up on its parent's own file has nothing to merge.
        if (!same_file(logfile, parent_logfile))
            merge_into(logfile, parent_logfile, tk::truth(delete_));
    } catch (...) {
        release_claim(self);
        throw;
    }
    release_claim(self);
}

}  // namespace

void define_forked_logs(tk::PyClass& cls) {
    cls.def("enableForked", &enable_forked,
            "Follows children forked by multiprocessing into task logs of their own.\n"
            "\n"
            "With `consolidate` true, a child's log is appended to this one and removed when the child\n"
            "ends.",
            nb::arg("self"), nb::arg("consolidate") = false);
    cls.def("disableForked", &disable_forked, "Stops following children started by multiprocessing.",
            nb::arg("self"));
    cls.def_property("forkRegistered", &fork_registered);
    nb::object gen = tk::function(cls.info("next_fork_logfile"), &next_fork_logfile,
                                  "Context manager: children started in the block write to `logfile`.\n"
                                  "\n"
                                  "None names each child's file by forked_log_pattern; the files are consolidated\n"
                                  "when `consolidate`, or else the handler's setting, is true.",
                                  nb::arg("self"), nb::arg("logfile"), nb::arg("consolidate") = nb::none());
    cls.attr("next_fork_logfile", nb::module_::import_("contextlib").attr("contextmanager")(gen));
    cls.def(
        "consolidate_next_forked_logfile",
        [](nb::handle self) {
            return self.attr("next_fork_logfile")(nb::arg("logfile") = nb::none(), nb::arg("consolidate") = true);
        },
        "Context manager: children started in the block are merged into this log.\n"
        "\n"
        "Each writes a file of its own, appended here and removed when the child ends.",
        nb::arg("self"));
    cls.def_staticmethod("forked", &forked,
                         "Run by multiprocessing in a new child: switches the handler to the child's own log.",
                         nb::arg("instance"));
    cls.def("forked_finalizer", &forked_finalizer,
            "Run at a consolidating child's exit: appends its log to `parent_logfile`.\n"
            "\n"
            "The child's log is then removed, unless `delete` is false.",
            nb::arg("self"), nb::arg("parent_logfile"),
            nb::arg("delete") = true);
}

}  // namespace ombix::zarvo
