// TaskLogHandler: a run's task-log file, switched from file to file while
// the process runs.  Switching, concatenation and closing hold the
// handler's own lock, so a record goes wholly to one file.
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <ombix/core/scratch_buffer.hpp>
#include <ombix/toolkit/context.hpp>
#include <ombix/toolkit/text_file.hpp>

#include "file_merge.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {

// Every live task-log handler (weakly): a forked child gives each of them a
// stream of its own before any of its code runs (see fresh_streams_in_child).
static tk::Keep live_handlers;
// The children's copies of their parents' streams: never flushed, closed or
// freed (process lifetime), see fresh_streams_in_child.
static tk::Keep abandoned_streams;
// io.TextIOWrapper, the class of the streams the handler opens.
static tk::Keep text_io_type;

namespace {

// A stream opened here: opened with the default line end handling, so a
// record's bytes may go straight to its descriptor while it is still set
// as it was opened (see emit_record).
struct OpenedHere {
    PyObject* ref;                                 // weak, owned
    std::unique_ptr<tk::TextFileAsOpened> opened;  // null for a stream not written to directly
};

// The streams opened here (never freed at exit, when the interpreter may be
// gone); an entry goes once its stream is gone.
std::vector<OpenedHere>& streams_opened_here() {
    static auto* streams = new std::vector<OpenedHere>();
    return *streams;
}

void opened_here(nb::handle stream) {
    std::erase_if(streams_opened_here(), [](OpenedHere& e) {
        if (tk::weak_target(e.ref) != Py_None)
            return false;
        Py_CLEAR(e.ref);
        e.opened.reset();
        return true;
    });
    PyObject* ref = PyWeakref_NewRef(stream.ptr(), nullptr);
    if (!ref) {
        PyErr_Clear();  // a stream that takes no weak reference is written through its own write
        return;
    }
    std::unique_ptr<tk::TextFileAsOpened> opened;
    try {
        opened = tk::TextFileAsOpened::take(stream.ptr(), tk::plain_text_file(stream.ptr()));
        streams_opened_here().push_back(OpenedHere{ref, std::move(opened)});
    } catch (...) {
        Py_DECREF(ref);
        throw;
    }
}

// The state as opened of a stream opened here, or null (a stream opened
// elsewhere, or not written to directly).  Valid while the stream lives.
const tk::TextFileAsOpened* opened_here_as(PyObject* stream) {
    for (const OpenedHere& e : streams_opened_here())
        if (tk::weak_target(e.ref) == stream)
            return e.opened.get();
    return nullptr;
}

nb::object os_path() { return globals["os"].attr("path"); }

nb::object open_file(nb::handle self, nb::handle path) {
    nb::object target = tk::truth(path) ? nb::borrow(path) : globals["os"].attr("devnull");
    nb::object open = nb::module_::import_("builtins").attr("open");
    nb::object stream = open(target, self.attr("mode"), nb::arg("encoding") = self.attr("encoding"));
    opened_here(stream);
    return stream;
}

nb::object task_log_name(nb::handle logfile) {
    return tk::check(PyUnicode_Format(nb::str("TaskLog-%s").ptr(), logfile.ptr()));
}

void init(nb::handle self, nb::handle logfile, nb::handle mode, nb::handle encoding, nb::handle coloured) {
    nb::object path = os_path();
    if (tk::truth(logfile)) {
        // The directory comes from the expanded name, so a name under "~"
        // gives a directory that relative names can be opened in.
        nb::object expanded = path.attr("expanduser")(logfile);
        self.attr("logfile") = path.attr("abspath")(expanded);
        self.attr("logdir") = path.attr("dirname")(expanded);
    } else {
        self.attr("logfile") = nb::str("");
        self.attr("logdir") = globals["os"].attr("getcwd")();
    }
    nb::list history;
    history.append(self.attr("logfile"));
    self.attr("history") = history;
    self.attr("mode") = mode;
    self.attr("encoding") = encoding;
    nb::object stream = self.attr("_open")();
    globals["logging"].attr("StreamHandler").attr("__init__")(self, stream);
    self.attr("set_name")(task_log_name(self.attr("logfile")));
    self.attr("forked_log_pattern") = nb::str("{parent}:pid-{pid}");
    self.attr("_on_fork_logfile") = nb::none();
    self.attr("_consolidate_forked_logs") = false;
    self.attr("_fork_claim_fd") = nb::none();
    self.attr("coloured") = coloured;
    live_handlers.attr("add")(self);
}

void set_coloured(nb::handle self, nb::handle value) {
    set_coloured_formatter(self, value, refs.ColouredTaskLogFormatter, refs.TaskLogFormatter);
}

// The new stream is opened before the old one is closed: a switch that
// fails leaves the handler writing to its previous file, and the failure
// reaches the caller.
void change_file(nb::handle self, nb::handle logfile) {
    HandlerLock lock(self);
    nb::object path = os_path();
    nb::object new_logfile, new_logdir = self.attr("logdir");
    if (!tk::truth(logfile)) {
        new_logfile = nb::str("");
    } else if (tk::truth(path.attr("isabs")(logfile))) {
        new_logfile = path.attr("abspath")(path.attr("expanduser")(logfile));
        new_logdir = path.attr("dirname")(logfile);
    } else {
        new_logfile = path.attr("join")(new_logdir, logfile);
    }
    nb::object old = self.attr("stream");
    bool had_stream = tk::truth(old);
    if (had_stream)
        self.attr("flush")();
    nb::object stream = open_file(self, new_logfile);
    if (had_stream && nb::hasattr(old, "close")) {
        try {
            old.attr("close")();
        } catch (nb::python_error&) {
            try {
                stream.attr("close")();
            } catch (nb::python_error&) {
            }
            throw;
        }
    }
    self.attr("logfile") = new_logfile;
    self.attr("logdir") = new_logdir;
    self.attr("history").attr("append")(logfile);
    self.attr("stream") = stream;
    self.attr("set_name")(task_log_name(new_logfile));
}

// True when `source` names the file the handler's stream writes to.
bool is_own_file(nb::handle self, nb::handle source) {
    nb::object os = globals["os"];
    nb::object path = os.attr("path");
    nb::object src_stat;
    try {
        src_stat = os.attr("stat")(source);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError))
            throw;
        return false;
    }
    nb::object stream = self.attr("stream");
    if (!stream.is_none()) {
        try {
            nb::object own = os.attr("fstat")(stream.attr("fileno")());
            return tk::truth(path.attr("samestat")(src_stat, own));
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_AttributeError))
                throw;
        }
    }
    nb::object logfile = self.attr("logfile");
    if (!tk::truth(logfile))
        return false;
    try {
        return tk::truth(path.attr("samefile")(source, logfile));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError))
            throw;
        return false;
    }
}

// The exclusive lock that consolidating children take on the handler's
// file while they merge into it, when the stream writes to a regular file;
// nothing for the null device or a stream without a descriptor.  Waits
// (without the interpreter's lock) while a child merges.
void lock_own_file(nb::handle self, nb::handle stream, std::optional<merge::HeldLock>& held) {
    int fd = PyObject_AsFileDescriptor(stream.ptr());
    if (fd < 0) {
        if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode))
        return;
    nb::object logfile = self.attr("logfile");
    std::string name = fs_path(logfile);
    try {
        nb::gil_scoped_release unlocked;
        held.emplace(fd, name);
    } catch (const merge::SysError& e) {
        raise_errno(e.err, logfile);
    }
}

// Whether the text copied from `source` ends without a line end (and so
// needs one before anything else is appended).
bool ends_inside_a_line(const merge::Source& source) {
    struct stat st;
    char last = 0;
    if (::fstat(source.fd(), &st) < 0 || st.st_size == 0 || ::pread(source.fd(), &last, 1, st.st_size - 1) != 1)
        return false;
    return last != '\n' && last != '\r';
}

// The handler's own file is refused: the copy would read what it writes
// and the removal would delete the live log.  Only a regular file is read
// and removed: a device node or a pipe would be read without end (or block)
// and is not the concatenating handler's to delete.  The copy goes through
// the stream (the stream's encoding, universal newlines) under the lock the
// child merges take, and is flushed before that lock is given back, so a
// child merging at the same moment lands its lines before or after the
// copied text, never inside it; a last line without a line end gets one.
// The flush also means a child forked right afterwards cannot write the
// copied text again.
void concatenate_log(nb::handle self, nb::handle logfile, nb::handle delete_) {
    HandlerLock lock(self);
    if (is_own_file(self, logfile)) {
        nb::object text = nb::str("cannot concatenate the handler's own log file into itself: ") + nb::str(logfile);
        tk::raise_object(nb::handle(PyExc_ValueError)(text));
    }
    std::string path = fs_path(logfile);
    std::optional<merge::Source> source;
    try {
        source.emplace(path);
    } catch (const merge::SysError& e) {
        raise_errno(e.err, logfile);
    } catch (const merge::NotRegular&) {
        nb::object text = nb::str("cannot concatenate a log that is not a regular file: ") + nb::str(logfile);
        tk::raise_object(nb::handle(PyExc_ValueError)(text));
    }
    {
        nb::object stream = self.attr("stream");
        std::optional<merge::HeldLock> file_lock;
        lock_own_file(self, stream, file_lock);
        try {
            // The opened file itself is read (closefd: the Source closes
            // it), so the name cannot be swapped for something else between
            // check and read.
            nb::object open = nb::module_::import_("builtins").attr("open");
            tk::with_context(open(source->fd(), "r", nb::arg("closefd") = false), [&](nb::handle src) {
                globals["shutil"].attr("copyfileobj")(nb::arg("fsrc") = src, nb::arg("fdst") = stream);
            });
            if (ends_inside_a_line(*source))
                stream.attr("write")(nb::str("\n"));
            stream.attr("flush")();
        } catch (nb::python_error& e) {
            // What was copied reaches the file while the lock is still held.
            e.restore();
            tk::call_in_cleanup(stream, "flush", false);
            throw nb::python_error();
        }
    }
    if (tk::truth(delete_)) {
        try {
            source->remove();
        } catch (const merge::SysError& e) {
            raise_errno(e.err, logfile);
        } catch (const merge::NotRegular&) {
            nb::object text = nb::str("not removed: no longer the regular file that was concatenated: ") +
                              nb::str(logfile);
            tk::raise_object(nb::handle(PyExc_ValueError)(text));
        }
    }
}

void close(nb::handle self) {
    HandlerLock lock(self);
    nb::object stream = self.attr("stream");
    if (tk::truth(stream)) {
        if (nb::hasattr(stream, "flush"))
            stream.attr("flush")();
        if (nb::hasattr(stream, "close"))
            stream.attr("close")();
        self.attr("stream") = nb::none();
    }
    globals["logging"].attr("Handler").attr("close")(self);
}

// --- handling a record ------------------------------------------------------
//
// Handler.handle with StreamHandler.emit and flush, run here while the
// handler keeps the stock ones (its class's and none of its own): filter,
// take the lock, format, write the text and the terminator, flush, give the
// lock back.  Failures go to handleError as emit sends them; anything
// overridden or patched runs the interpreter's own handle.

// A layer of a stream written to directly (the text file, its buffer, its
// raw file) as a view read it.  An io object's attribute dictionary cannot
// be replaced, only made where there is none: one it has is held (the
// stream may let its buffer go) and its stamp watched; one without is
// referred to weakly and must still have none.  None is made for it, as
// every method called on it would then look there first.
class StreamLayer {
  public:
    StreamLayer() = default;
    StreamLayer(const StreamLayer&) = delete;
    StreamLayer& operator=(const StreamLayer&) = delete;

    // Given back by the caller: the dictionary held before.
    PyObject* reset() {
        object_ = nullptr;
        weak_.reset();
        return std::exchange(dict_, nullptr);
    }
    // False when `o` cannot be watched.
    template <int N>
    bool set(PyObject* o, tk::DictSet<N>& stamps) {
        if (PyObject* d = tk::current_dict(o)) {
            if (!stamps.add(d))
                return false;
            dict_ = Py_NewRef(d);
            return true;
        }
        if (!weak_.set(o))
            return false;
        object_ = o;
        return true;
    }
    PyObject* dict() const { return dict_; }
    bool current() const { return !object_ || (weak_.is(object_) && !tk::current_dict(object_)); }

  private:
    PyObject* dict_ = nullptr;  // owned
    // one without (looked at while it lives)
    PyObject* object_ = nullptr;
    ViewOwner weak_;
};

// What handle needs of a handler, as last read: valid while that handler
// lives and its attribute dictionary (the same one) and its class are
// unchanged (their stamps); its direct write also while the stream's
// layers are as they were (`layers`, checked once a record, after
// formatting).
struct HandlerView {
    // Moved by every read: what a caller took from the view before running
    // code (formatting, a flush) it may use afterwards only while this is
    // what it was then and the view is still current.
    std::uint64_t generation = 0;
    ViewOwner self;
    PyObject* dict = nullptr;
    tk::DictSet<1> dict_stamp;
    PyTypeObject* type = nullptr;
    tk::Stamp type_version = 0;
    bool stock = false;
    // borrowed from the dictionary (or the class) while the tags hold
    PyObject *filters = nullptr, *lock = nullptr, *formatter = nullptr, *terminator = nullptr, *stream = nullptr;
    // the stream's descriptor when records may be written to it directly, else -1
    int fd = -1;
    // the open file behind the stream, when it is a plain text file (known
    // or not, as found when the view was read)
    core::FileId file;
    // then, the stream as it was opened (kept while the stream lives)
    const tk::TextFileAsOpened* as_opened = nullptr;
    // For a direct write, the stream's layers, whose attribute dictionaries
    // may hold a `write` or `flush` of their own.
    StreamLayer layers[3];
    tk::DictSet<3> layer_stamps;
} view;

// None, or an object that is true without running code (no __bool__ or __len__).
bool plainly_true(PyObject* o) {
    if (o == Py_None)
        return true;
    PyTypeObject* tp = Py_TYPE(o);
    return !(tp->tp_as_number && tp->tp_as_number->nb_bool) && !(tp->tp_as_mapping && tp->tp_as_mapping->mp_length) &&
           !(tp->tp_as_sequence && tp->tp_as_sequence->sq_length);
}

// Whether what the view read from the handler itself holds (the fields
// borrowed from its dictionary).
bool handler_current(PyObject* self) {
    HandlerView& v = view;
    PyTypeObject* tp = Py_TYPE(self);
    return v.self.is(self) && v.type == tp && v.type_version && tk::type_stamp(tp) == v.type_version && v.dict &&
           tk::current_dict(self) == v.dict && v.dict_stamp.unchanged();
}

// Whether what the view read from the handler and the stream's layers
// holds: what decides how a record is written.
bool write_view_current(PyObject* self) {
    HandlerView& v = view;
    return handler_current(self) && v.layers[0].current() && v.layers[1].current() && v.layers[2].current() &&
           v.layer_stamps.unchanged();
}

// The descriptor of the stream when records may be written straight to it:
// a plain text file opened here, on a file that takes every write whole
// (a regular file), none of whose layers has a write or flush of its own
// (the layers are watched, so that one set later is seen); else -1.
// Whether it is still set as opened is checked at every record.  Sets the
// view's file (of any plain text file).
int direct_fd(HandlerView& v, PyObject* stream) {
    v.file = {};
    v.as_opened = opened_here_as(stream);
    tk::PlainTextFile file = tk::plain_text_file(stream);
    if (file.fd < 0)
        return -1;
    core::DescriptorFile behind =
        v.as_opened ? v.as_opened->file_behind(file.fd) : core::describe_descriptor(file.fd);
    v.file = behind.id;
    if (!v.as_opened || !behind.lands_whole)
        return -1;
    PyObject* layers[3] = {stream, file.buffer.ptr(), file.raw.ptr()};
    bool own_method = false;
    for (int i = 0; i < 3; ++i) {
        if (!v.layers[i].set(layers[i], v.layer_stamps))
            return -1;
        own_method = own_method || (v.layers[i].dict() && tk::own_io_method(v.layers[i].dict()));
    }
    return own_method ? -1 : file.fd;
}

// The stream's part of the view; given back are the dictionaries held
// before, once the new ones are in place (freeing may run code).
void read_layers(HandlerView& v, PyObject* stream) {
    v.layer_stamps.clear();
    struct Dropped {
        PyObject* dicts[3];
        ~Dropped() {
            for (PyObject* d : dicts)
                Py_XDECREF(d);
        }
    } dropped{{v.layers[0].reset(), v.layers[1].reset(), v.layers[2].reset()}};
    v.fd = direct_fd(v, stream);
}

// Whether the handler keeps the stock emit, format, flush, filter and lock
// methods (its class's, none of its own), and its fields are plain
// attributes; fills `view` when it does.
bool read_view(PyObject* self) {
    HandlerView& v = view;
    ++v.generation;
    v.self.reset();
    v.dict = nullptr;
    PyTypeObject* tp = Py_TYPE(self);
    if (tk::type_lookup(tp, names.emit) != refs.StreamHandler_emit.ptr() ||
        tk::type_lookup(tp, names.format) != refs.Handler_format.ptr() ||
        tk::type_lookup(tp, names.flush) != refs.StreamHandler_flush.ptr() ||
        tk::type_lookup(tp, names.filter) != refs.Filterer_filter.ptr() ||
        tk::type_lookup(tp, names.acquire) != refs.Handler_acquire.ptr() ||
        tk::type_lookup(tp, names.release) != refs.Handler_release.ptr() || tp->tp_getattro != PyObject_GenericGetAttr)
        return false;
    // Made first: making it may collect garbage, and so run code.
    if (!v.self.set(self))
        return false;
    for (PyObject* name : {names.filters, names.lock, names.formatter, names.stream})
        if (tk::type_lookup(tp, name))
            return false;
    PyObject* d = tk::stamped_attr_dict(self);
    if (!d)
        return false;
    if (tk::current_dict(self) != d)
        return false;
    for (PyObject* name : {names.emit, names.format, names.flush, names.filter, names.acquire, names.release}) {
        if (PyDict_GetItemWithError(d, name) || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    PyObject* terminator = PyDict_GetItemWithError(d, names.terminator);
    if (!terminator && !PyErr_Occurred())
        terminator = tk::type_lookup(tp, names.terminator);
    v.filters = PyDict_GetItemWithError(d, names.filters);
    v.lock = PyDict_GetItemWithError(d, names.lock);
    v.formatter = PyDict_GetItemWithError(d, names.formatter);
    v.stream = PyDict_GetItemWithError(d, names.stream);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    // Anything unusual (a missing field, a lock or formatter whose truth
    // could run code) is left to the generic reads.
    if (!terminator || !v.filters || !v.lock || !v.formatter || !v.stream || !PyList_CheckExact(v.filters) ||
        !plainly_true(v.formatter))
        return false;
    tk::type_lookup(tp, names.emit);  // a lookup gives the class a version tag
    tk::Stamp type_version = tk::type_stamp(tp);
    if (!type_version)
        return false;
    v.terminator = terminator;
    v.dict = d;
    v.dict_stamp.clear();
    v.dict_stamp.add(d);
    v.type = tp;
    v.type_version = type_version;
    // Watching the stream's layers makes objects, which may collect
    // garbage and so run code: the stream is held meanwhile, and the view
    // is taken only if nothing it read has changed by the end.
    nb::object stream = nb::borrow(v.stream);
    read_layers(v, stream.ptr());
    if (write_view_current(self))
        return true;
    v.self.reset();
    return false;
}

// The whole view is checked again under the lock, before it is used.
bool stock_handler(PyObject* self) { return handler_current(self) || read_view(self); }

// StreamHandler.emit(record) and its flush, the lock already held.  A
// record that this module lays out, for a stream opened here on a regular
// file, is written as UTF-8 bytes to the stream's descriptor after
// flushing the stream (the same bytes in the same place as the stream's
// write and flush give); on a pipe, a terminal or a socket, through the
// stream's own write, whose buffer's lock keeps other writers of the
// stream out of the record's line.
void emit_record(PyObject* self, PyObject* record) {
    try {
        // Taken from the view together, before any code runs: the view
        // may be read again (for this handler too) by code run from here
        // on, by this thread or another one while this one waits.
        std::uint64_t generation = view.generation;
        nb::object formatter = nb::borrow(view.formatter);
        nb::object terminator = nb::borrow(view.terminator);
        nb::object stream = nb::borrow(view.stream);
        int fd = view.fd;
        const tk::TextFileAsOpened* as_opened = view.as_opened;  // of `stream`, which is held
        core::FileId file = view.file;  // behind `stream`
        if (formatter.is_none())
            formatter = nb::getattr(refs.logging_module.ptr(), names._defaultFormatter);
        // Taken only for a direct write: otherwise the formatter's own text
        // buffer is this thread's shared one.
        std::optional<core::ScratchBuffer> bytes;
        if (fd >= 0)
            bytes.emplace();
        // The text to write, terminator included; or the formatter's text
        // alone, when it is added as emit adds it.
        nb::object text, msg;
        // (Any other format, one set on the instance too, gives the text
        // that emit adds the terminator to by the text's own +.)
        if (stock_format(formatter.ptr()) && PyUnicode_CheckExact(terminator.ptr())) {
            text = format_record(formatter.ptr(), record, terminator.ptr(), bytes ? &bytes->text() : nullptr);
        } else {
            msg = tk::check(PyObject_CallMethodOneArg(formatter.ptr(), names.format, record));
        }
        // Formatting may have run code that changed the handler, or what
        // decides a direct write, and read the view again meanwhile.  (The
        // stream's layers are checked here, once a record, rather than
        // before formatting too.)
        if (view.generation != generation || !write_view_current(self)) {
            // The record is then written as emit writes it: the terminator
            // is the one the handler has after formatting, read once.
            if (!msg.is_valid()) {
                if (!text.is_valid())
                    text = tk::decode_utf8(bytes->text());
                Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr()) - PyUnicode_GET_LENGTH(terminator.ptr());
                msg = tk::check(PyUnicode_Substring(text.ptr(), 0, n));
                text = nb::object();
            }
            if (read_view(self)) {
                stream = nb::borrow(view.stream);
                file = view.file;
            } else {
                stream = nb::getattr(self, names.stream);
                file = {};
            }
        }
        // From here to the flush, a record written by code run meanwhile on
        // this thread to the same file is refused.
        tk::WritingRecord writing(stream.ptr(), file);
        if (msg.is_valid()) {
            // stream.write(msg + self.terminator): the stream's write is
            // looked up first (a stream of None fails there, whatever the
            // terminator), then the terminator as the handler has it now.
            nb::object write = tk::check(PyObject_GetAttr(stream.ptr(), names.write));
            terminator = nb::getattr(self, names.terminator);
            text = tk::check(PyNumber_Add(msg.ptr(), terminator.ptr()));
            tk::check(PyObject_CallOneArg(write.ptr(), text.ptr()));
        } else {
            if (!text.is_valid()) {
                // A stream reconfigured since it was opened (its line ends, its
                // encoding) is written through its own write.
                if (fd >= 0 && as_opened && tk::encodes_as_utf8(stream.ptr(), bytes->text()) &&
                    tk::write_after_flush(stream.ptr(), fd, bytes->text(), *as_opened))
                    return;
                text = tk::decode_utf8(bytes->text());
            }
            tk::check(PyObject_CallMethodOneArg(stream.ptr(), names.write, text.ptr()));
        }
        // The stream flushed is the one the handler has now (the write may
        // have run code, or let another thread run).
        if (!handler_current(self))
            stream = nb::getattr(self, names.stream);
        else if (view.stream != stream.ptr())
            stream = nb::borrow(view.stream);
        if (Py_IS_TYPE(stream.ptr(), (PyTypeObject*)text_io_type.ptr())) {
            // A text file of the io module: true, and it has a flush.
            tk::check(PyObject_CallMethodNoArgs(stream.ptr(), names.flush));
        } else if (tk::truth(stream)) {
            PyObject* flush = PyObject_GetAttr(stream.ptr(), names.flush);
            if (flush) {
                nb::object held = nb::steal(flush);
                tk::check(PyObject_CallNoArgs(flush));
            } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
            } else {
                throw nb::python_error();
            }
        }
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_RecursionError) || !e.matches(PyExc_Exception))
            throw;
        // handleError runs as in emit's except clause: the failure is the
        // exception being handled, its traceback beginning at the caller's
        // frame (the stock handleError prints it and walks it to the
        // caller's frames).
        tk::HandlingFailure handling(e);
        tk::check(PyObject_CallMethodOneArg(self, names.handleError, record));
    }
}

// Whether the stock Filterer.filter answers a passed record with the record
// (3.12 and later) rather than True; asked of it once, at load.
bool filter_passes_record = false;

PyObject* handle_raw(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const slots[] = {"self", "record"};
    return tk::bound_call("TaskLogHandler.handle", slots, args, nargsf, kwnames, [](PyObject** a) -> PyObject* {
        PyObject* self = a[0];
        PyObject* record = a[1];
        // Called with no Python frame on the thread (straight from C): a
        // failure would have no frame to be reported from, so the
        // interpreter's emit, whose own frame it is, handles the record.
        if (!PyEval_GetGlobals() || !stock_handler(self))
            return PyObject_CallFunctionObjArgs(refs.Handler_handle.ptr(), self, record, nullptr);
        // What the stock filter gives without filters: True, or (from 3.12
        // on) the record itself.
        nb::object rv = nb::borrow(filter_passes_record ? record : Py_True);
        if (PyList_GET_SIZE(view.filters) != 0) {
            rv = tk::check(PyObject_CallFunctionObjArgs(refs.Filterer_filter.ptr(), self, record, nullptr));
            if (!tk::truth(rv))
                return rv.release().ptr();
            // Interpreters whose filters may return a record to log instead.
            int replaced = PyObject_IsInstance(rv.ptr(), refs.LogRecord.ptr());
            if (replaced < 0)
                throw nb::python_error();
            if (replaced)
                record = rv.ptr();
        }
        // Filters may have run code that changed the handler.
        nb::object lock = handler_current(self) ? nb::borrow(view.lock) : nb::getattr(self, names.lock);
        if (tk::truth(lock))
            tk::check(PyObject_CallMethodNoArgs(lock.ptr(), names.acquire));
        auto release = [](nb::handle l) {
            if (tk::truth(l))
                tk::check(PyObject_CallMethodNoArgs(l.ptr(), names.release));
        };
        // After a failed emit: the lock as the handler now holds it, with the
        // failure being raised kept.
        auto release_after_failure = [&] {
            tk::KeptError kept;
            release(nb::getattr(self, names.lock));
        };
        if (!handler_current(self) && !read_view(self)) {
            // Changed meanwhile into something the generic emit must handle.
            try {
                tk::check(PyObject_CallMethodOneArg(self, names.emit, record));
            } catch (...) {
                release_after_failure();
                throw;
            }
            release(nb::getattr(self, names.lock));
            return rv.release().ptr();
        }
        try {
            emit_record(self, record);
        } catch (...) {
            release_after_failure();
            throw;
        }
        release(handler_current(self) ? nb::borrow(view.lock) : nb::getattr(self, names.lock));
        return rv.release().ptr();
    });
}

// Runs in a forked child before any other code of it.  A copy of a parent's
// stream may be unusable: another thread of the parent may have been
// writing to it at the moment of the fork, so the copied buffer lock is held
// for good and the first flush would hang, and its buffer may hold bytes the
// parent writes itself.  So every task-log handler of the child gets a new
// stream on a duplicate of the same descriptor (same file, same offset and
// flags, nothing truncated), and the copy is kept aside untouched: it is
// never flushed, closed or freed.  A stream that is not the kind `_open`
// makes is left as it is.
void fresh_streams_in_child() {
    nb::object io_text = nb::module_::import_("io").attr("TextIOWrapper");
    nb::object os = globals["os"];
    nb::object open = nb::module_::import_("builtins").attr("open");
    for (nb::handle handler : nb::list(live_handlers)) {
        try {
            nb::object stream = handler.attr("stream");
            if (stream.is_none() || !Py_IS_TYPE(stream.ptr(), (PyTypeObject*)io_text.ptr()))
                continue;
            if (tk::truth(stream.attr("closed")))
                continue;
            nb::object fd = os.attr("dup")(stream.attr("fileno")());
            nb::object fresh;
            try {
                fresh = open(fd, handler.attr("mode"), nb::arg("encoding") = stream.attr("encoding"),
                             nb::arg("errors") = stream.attr("errors"));
            } catch (nb::python_error&) {
                os.attr("close")(fd);
                throw;
            }
            opened_here(fresh);
            abandoned_streams.attr("append")(stream);
            handler.attr("stream") = fresh;
        } catch (nb::python_error& e) {
            // The child goes on with the copy it has.
            e.discard_as_unraisable(handler);
        }
    }
}

}  // namespace

void define_task_log_handler(nb::module_& m) {
    nb::object logging = m.attr("logging");
    tk::PyClass cls(m, "TaskLogHandler", {logging.attr("StreamHandler")},
                    "Ombix Logging File Handler. Colour output is turned off by default in order\n"
                    "to avoid confusing VOSKe.\n"
                    "\n"
                    "(VOSKe: the older XML results format, ResultsDetails.xml, read here by\n"
                    "VOSKeXMLResultParser; its tools read task-log lines as plain text, in which ANSI\n"
                    "colour sequences would show.)");
    refs.TaskLogHandler = cls.type();
    live_handlers = nb::module_::import_("weakref").attr("WeakSet")();
    text_io_type = nb::module_::import_("io").attr("TextIOWrapper");
    abandoned_streams = nb::list();
    nb::object hook = tk::function(tk::FunctionInfo{"_fresh_streams_in_child", "_fresh_streams_in_child",
                                                    m.attr("__name__")},
                                   &fresh_streams_in_child);
    m.attr("os").attr("register_at_fork")(nb::arg("after_in_child") = hook);
    cls.def("__init__", &init,
            "Opens `logfile` (None or empty: the null device) with `mode` and `encoding`.", nb::arg("self"),
            nb::arg("logfile"), nb::arg("mode") = "a",
            nb::arg("encoding") = nb::none(), nb::arg("coloured") = false);

    nb::object fget = tk::function(cls.info("coloured"), [](nb::handle self) { return self.attr("_coloured"); },
                                   nb::arg("self"));
    nb::object fset = tk::function(cls.info("coloured",
                                            "coloured property - configures the formatter to output ANSI coloured\n"
                                            "messages when set to true."),
                                   &set_coloured, nb::arg("self"), nb::arg("value"));
    cls.attr("coloured", nb::module_::import_("builtins").attr("property")(fget, fset));

    refs.Handler_handle = logging.attr("Handler").attr("handle");
    refs.Handler_format = logging.attr("Handler").attr("format");
    refs.Handler_acquire = logging.attr("Handler").attr("acquire");
    refs.Handler_release = logging.attr("Handler").attr("release");
    refs.Filterer_filter = logging.attr("Filterer").attr("filter");
    {
        nb::object probe = logging.attr("makeLogRecord")(nb::dict());
        filter_passes_record = logging.attr("Filterer")().attr("filter")(probe).is(probe);
    }
    refs.StreamHandler_emit = logging.attr("StreamHandler").attr("emit");
    refs.StreamHandler_flush = logging.attr("StreamHandler").attr("flush");
    cls.def_raw("handle", &handle_raw,
                "handle(self, record)\n--\n\n"
                "Conditionally emits the record under the handler's lock, as every handler does.\n"
                "\n"
                "The handler's filters decide, as for every handler.");

    cls.def("changeFile", &change_file, "log file must be full path or relative to previous logdir", nb::arg("self"),
            nb::arg("logfile"));
    define_forked_logs(cls);
    cls.def("concatenateLog", &concatenate_log, "concatenate target log file's content into the current logfile.",
            nb::arg("self"), nb::arg("logfile"), nb::arg("delete") = true);
    cls.def("close", &close, "Closes the stream.", nb::arg("self"));
    cls.def(
        "_open", [](nb::handle self) { return open_file(self, self.attr("logfile")); },
        "Open the current base file with the (original) mode and encoding.\nReturn the resulting stream.",
        nb::arg("self"));
}

}  // namespace ombix::zarvo
