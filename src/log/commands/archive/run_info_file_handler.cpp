// RunInfoFileHandler: the run-info directory of a job that is still running,
// read like an extracted archive, plus `tailing_file`, an asynchronous
// generator that follows one growing file of the directory through a `tail`
// child process and hands out its new text in batches.
//
// The follower never blocks the event loop: the child's output pipe is
// non-blocking and every wait is an asyncio.sleep.  Each batch is all the
// text readable at that moment (a very long backlog is cut after the first
// line end past kBatchSoftLimit, never inside a line), decoded incrementally
// so a character split between two reads arrives whole.  The child is
// stopped, its pipes closed and its exit collected on every way the follower
// ends: the child's own exit, a handled failure, close, throw, cancellation
// and the follower being dropped.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include <ombix/core/paths.hpp>
#include <ombix/toolkit/coroutine.hpp>
#include <ombix/toolkit/resolved_paths.hpp>

#include "archive.hpp"

namespace ombix::archive {
namespace {

// A batch stops growing at the first line end after this many bytes; the
// rest waits in the pipe for the next batch.
constexpr std::size_t kBatchSoftLimit = 4u << 20;
constexpr std::size_t kReadChunk = 64u << 10;
// How long a terminated child may take to exit before it is killed.
constexpr double kTerminateGrace = 1.0;

nb::object import(const char* name) { return nb::module_::import_(name); }

tk::Keep RunInfoFileHandler;

// print(exc) on the interpreter's current standard output.
void print_failure(nb::handle exc) { import("builtins").attr("print")(exc); }

// Run `f`; an ordinary exception it raises is printed, anything else is
// dropped (the caller is already on its way out).
template <typename F>
void quietly(F&& f) noexcept {
    try {
        try {
            f();
        } catch (nb::python_error& e) {
            if (e.matches(PyExc_Exception))
                print_failure(e.value());
        }
    } catch (...) {
    }
    PyErr_Clear();
}

// The `tail` child of one follower.  stop() ends it: terminated, killed when
// it outlives the grace time, its pipes closed and its exit collected so it
// never lingers as a zombie.  The destructor stops a child still held, with
// any pending Python error kept aside.
class TailChild {
  public:
    TailChild() = default;
    TailChild(const TailChild&) = delete;
    TailChild& operator=(const TailChild&) = delete;
    ~TailChild() {
        if (!proc_.is_valid())
            return;
        tk::KeptError kept;
        stop();
    }

    void start(nb::handle argv) {
        nb::object subprocess = import("subprocess");
        nb::dict kw;
        kw["stdout"] = subprocess.attr("PIPE");
        // What tail reports (a truncated file, a file it cannot read) is
        // never read here: piped, a few hundred truncation reports would
        // fill the pipe and stall tail for good.
        kw["stderr"] = subprocess.attr("DEVNULL");
        proc_ = subprocess.attr("Popen")(argv, **kw);
    }

    bool running() const { return proc_.attr("poll")().is_none(); }

    int output_fd() const { return nb::cast<int>(proc_.attr("stdout").attr("fileno")()); }

    void stop() noexcept {
        if (!proc_.is_valid())
            return;
        nb::object proc = std::move(proc_);
        bool alive = true;
        quietly([&] {
            alive = proc.attr("poll")().is_none();
            if (alive)
                proc.attr("terminate")();
        });
        for (const char* pipe : {"stdout", "stderr"})
            quietly([&] {
                nb::object stream = proc.attr(pipe);
                if (!stream.is_none())
                    stream.attr("close")();
            });
        if (!alive)
            return;
        bool reaped = false;
        quietly([&] {
            try {
                proc.attr("wait")("timeout"_a = kTerminateGrace);
                reaped = true;
            } catch (nb::python_error& e) {
                if (!e.matches(import("subprocess").attr("TimeoutExpired")))
                    throw;
            }
        });
        if (reaped)
            return;
        quietly([&] { proc.attr("kill")(); });
        quietly([&] { proc.attr("wait")(); });
    }

  private:
    tk::Local proc_;  // made in the follower's body
};

// Bytes of the child's output turned into text as the interpreter's text
// mode would (default text encoding, universal newlines), incrementally: a
// character split between two reads arrives whole with the second, and
// bytes that are no text (raw device output in a task log) arrive as
// U+FFFD, as the section pages show them, and following goes on.
class OutputDecoder {
  public:
    OutputDecoder() {
        nb::object encoding = import("locale").attr("getpreferredencoding")(false);
        nb::object inner = import("codecs").attr("getincrementaldecoder")(encoding)("replace");
        decoder_ = import("io").attr("IncrementalNewlineDecoder")(inner, true);
    }
    nb::object decode(const std::string& data, bool final) {
        nb::object bytes = tk::check(PyBytes_FromStringAndSize(data.data(), (Py_ssize_t)data.size()));
        return decoder_.attr("decode")(bytes, final);
    }

  private:
    tk::Local decoder_;  // made in the follower's body
};

// Everything readable from the non-blocking `fd` right now, starting with
// `carry` (bytes held back from the previous batch).  Past kBatchSoftLimit
// the batch ends after the next line end and the rest is carried over.
// `eof` is set once the write end is closed.
std::string read_available(int fd, std::string& carry, bool& eof) {
    std::string data = std::move(carry);
    carry.clear();
    std::size_t searched = 0;
    for (;;) {
        if (data.size() >= kBatchSoftLimit) {
            std::size_t from = std::max(searched, kBatchSoftLimit - 1);
            std::size_t end = data.find('\n', from);
            if (end != std::string::npos) {
                carry.assign(data, end + 1, std::string::npos);
                data.resize(end + 1);
                return data;
            }
            searched = data.size();
        }
        std::size_t old = data.size();
        data.resize(old + kReadChunk);
        ssize_t n = ::read(fd, data.data() + old, kReadChunk);
        data.resize(old + (n > 0 ? (std::size_t)n : 0));
        if (n > 0)
            continue;
        if (n == 0) {
            eof = true;
            return data;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return data;
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

void set_non_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw nb::python_error();
    }
}

nb::object sleep(double seconds) { return import("asyncio").attr("sleep")(seconds); }

// Whether `path` resolves to a place strictly below the resolved `root`.
bool inside(nb::handle root, nb::handle path) {
    return core::path_inside(tk::resolve_path(root), tk::resolve_path(path), core::RootItself::outside);
}

tk::Coro follow(nb::object self, nb::object filename, nb::object start_bytes) {
    tk::Local dir = self.attr("dir");
    tk::Local path = tk::check(PyNumber_TrueDivide(dir.ptr(), filename.ptr()));
    if (!inside(dir, path))
        co_return nb::none();
    tk::Local shown = nb::str(path);
    // A relative path starting with "-" would be read by `tail` as an option.
    if (PyUnicode_GET_LENGTH(shown.ptr()) > 0 && PyUnicode_READ_CHAR(shown.ptr(), 0) == '-')
        shown = nb::str("./") + shown;
    nb::list argv;
    argv.append(nb::str("tail"));
    argv.append(nb::str("-c"));
    argv.append(nb::str("+{}").format(start_bytes));
    argv.append(nb::str("-f"));
    argv.append(shown);

    TailChild child;
    child.start(argv);
    try {
        co_await sleep(0.1);
        OutputDecoder decoder;
        int fd = child.output_fd();
        set_non_blocking(fd);
        std::string carry;
        bool eof = false;
        for (;;) {
            // Read after testing: output written before the exit is still
            // handed out.
            bool exited = !child.running();
            for (;;) {
                std::string data = read_available(fd, carry, eof);
                tk::Local text = decoder.decode(data, eof);
                if (PyUnicode_GET_LENGTH(text.ptr()) == 0) {
                    if (!carry.empty())
                        continue;
                    break;
                }
                co_yield self.attr("_escape")(text);
                co_await sleep(0.25);
                if (eof && carry.empty())
                    break;
            }
            if (exited || eof)
                break;
            co_await sleep(0.25);
        }
    } catch (nb::python_error& e) {
        child.stop();
        if (!e.matches(PyExc_Exception))
            throw;
        print_failure(e.value());
        co_return nb::none();
    } catch (...) {
        child.stop();
        throw;
    }
    child.stop();
    co_return nb::none();
}

void init(nb::handle self, nb::handle runinfo_dir) {
    tk::super(RunInfoFileHandler, self).attr("__init__")(runinfo_dir);
    nb::object dir = self.attr("dir");
    self.attr("socketpath") = nb::str(tk::check(PyNumber_TrueDivide(dir.ptr(), nb::str("reporter.sock").ptr())));
}

nb::object escape(nb::handle, nb::handle stdinput) {
    nb::object text = nb::borrow(stdinput);
    for (nb::handle pair : globals["ESCAPE_STD"]) {
        nb::object members = tk::check(PySequence_Tuple(pair.ptr()));
        Py_ssize_t n = PyTuple_GET_SIZE(members.ptr());
        if (n != 2)
            tk::raise(PyExc_ValueError, n < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(n) + ")"
                                              : std::string("too many values to unpack (expected 2)"));
        text = text.attr("replace")(members[0], members[1]);
    }
    return text;
}

}  // namespace

void define_run_info_file_handler(nb::module_& m) {
    m.attr("ESCAPE_STD") = nb::make_tuple(nb::make_tuple(nb::str("\n"), nb::str("\n")));
    tk::PyClass cls(m, "RunInfoFileHandler", {FileHandler.get()},
                    "The run-info directory of a running job, with a follower of its growing files.");
    RunInfoFileHandler = cls.type();
    cls.def("__init__", &init, "Serves the run-info directory `runinfo_dir` as it stands at each read.",
            nb::arg("self"), nb::arg("runinfo_dir"));
    cls.def("_escape", &escape, "The text with the pairs of ESCAPE_STD replaced, in order.", nb::arg("self"),
            nb::arg("stdinput"));
    cls.def(
        "tailing_file",
        [](nb::handle self, nb::handle filename, nb::handle start_bytes) {
            return tk::as_async_iterator(follow(nb::borrow(self), nb::borrow(filename), nb::borrow(start_bytes)));
        },
        "Follow one growing file of the directory: an asynchronous generator of its new text, in batches.",
        nb::arg("self"), nb::arg("filename"), nb::arg("start_bytes") = 0);
}

}  // namespace ombix::archive
