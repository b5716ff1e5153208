#pragma once
// Writing UTF-8 bytes to a text file of the io module beneath its text and
// buffer layers, straight to its descriptor.
//
// A file that `open` made for writing in text mode is an io.TextIOWrapper
// over an io.BufferedWriter over an io.FileIO.  Its own write encodes the
// text, keeps it pending, hands it to the buffer on flush, which hands it to
// the raw file, which writes it: a dozen calls through the interpreter for
// one line.  When the caller flushes after every write anyway, the same
// bytes land in the same order when the file is flushed first (whatever
// text or bytes it still holds go out before) and the new bytes are then
// written to the descriptor.  Without the buffer's lock: so only where one
// write to the descriptor lands whole whatever other writers of the file do
// meanwhile (a regular file; the caller asks TextFileAsOpened::file_behind).
//
// What the caller must know itself: that the file was opened with the
// default newline handling on a system whose line end is "\n" (so that it
// then translated no line ends on writing), taking a TextFileAsOpened of it
// right then; and that none of its layers was given a write or flush of its
// own (own_io_method tells, for a dictionary the caller watches).  What is
// checked here: the exact three classes, an open file, a file still set as
// it was opened (no `reconfigure` or new `__init__` since), and an encoding
// that gives the very same bytes for the text (UTF-8 in any spelling; a few
// ASCII-based encodings while the text is ASCII); anything else is written
// through the file's own write.
#include <nanobind/nanobind.h>

#include <ombix/core/fd_write.hpp>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "objects.hpp"
#include "text.hpp"

namespace ombix::tk {
namespace nb = nanobind;

namespace text_file_detail {

struct Classes {
    PyTypeObject *text, *buffered, *raw;
    PyObject *buffer_name, *raw_name, *encoding_name, *flush_name, *write_name, *fileno_name, *closed_name;
};

inline const Classes& classes() {
    static const Classes c = [] {
        nb::object io = nb::module_::import_("io");
        Classes k{};
        k.text = (PyTypeObject*)nb::object(io.attr("TextIOWrapper")).release().ptr();
        k.buffered = (PyTypeObject*)nb::object(io.attr("BufferedWriter")).release().ptr();
        k.raw = (PyTypeObject*)nb::object(io.attr("FileIO")).release().ptr();
        k.buffer_name = PyUnicode_InternFromString("buffer");
        k.raw_name = PyUnicode_InternFromString("raw");
        k.encoding_name = PyUnicode_InternFromString("encoding");
        k.flush_name = PyUnicode_InternFromString("flush");
        k.write_name = PyUnicode_InternFromString("write");
        k.fileno_name = PyUnicode_InternFromString("fileno");
        k.closed_name = PyUnicode_InternFromString("closed");
        return k;
    }();
    return c;
}

enum class Encoding { Other, Utf8, AsciiBased };

inline Encoding classify(PyObject* encoding) {
    auto name = ascii_view(encoding);
    if (!name || name->size() > 32)
        return Encoding::Other;
    std::string n;
    for (char c : *name)
        n.push_back(c == '_' ? '-' : (char)std::tolower((unsigned char)c));
    if (n == "utf-8" || n == "utf8")
        return Encoding::Utf8;
    for (std::string_view a : {"ascii", "us-ascii", "ansi-x3.4-1968", "646", "latin-1", "latin1", "iso-8859-1",
                               "iso8859-1"})
        if (n == a)
            return Encoding::AsciiBased;
    return Encoding::Other;
}

// The last encoding object looked at and what it is (the interpreter lock
// guards it; the object is held so that its address names it).
struct LastEncoding {
    PyObject* object = nullptr;
    Encoding kind = Encoding::Other;
};
inline LastEncoding last_encoding;

// Gives the UTF-8 text `data` to the text file's own write, as a write
// before the flush that failed would have: the file keeps it for its next
// flush.  A failure of the write is dropped; the flush's error is kept.
inline void keep_in_stream(PyObject* stream, std::string_view data) {
    KeptError kept;
    PyObject* text = PyUnicode_DecodeUTF8(data.data(), (Py_ssize_t)data.size(), nullptr);
    PyObject* r = text ? PyObject_CallMethodOneArg(stream, classes().write_name, text) : nullptr;
    Py_XDECREF(text);
    Py_XDECREF(r);
    PyErr_Clear();
}

}  // namespace text_file_detail

// A text file of the exact io classes that is open for writing, by its
// layers: the descriptor under it, its buffer and its raw file.  fd is -1
// (and the layers unset) for any other object.  Reads members only: runs no
// code of the interpreter's objects.
struct PlainTextFile {
    int fd = -1;
    nb::object buffer, raw;
};

inline PlainTextFile plain_text_file(PyObject* stream) {
    const auto& k = text_file_detail::classes();
    // obj.name when it is of exactly the class `tp`; invalid otherwise.
    auto member = [](PyObject* obj, PyObject* name, PyTypeObject* tp) {
        nb::object value = nb::steal(PyObject_GetAttr(obj, name));
        if (!value.is_valid())
            PyErr_Clear();
        else if (Py_TYPE(value.ptr()) != tp)
            value = nb::object();
        return value;
    };
    if (Py_TYPE(stream) != k.text)
        return {};
    nb::object buffer = member(stream, k.buffer_name, k.buffered);
    nb::object raw = buffer.is_valid() ? member(buffer.ptr(), k.raw_name, k.raw) : nb::object();
    if (!raw.is_valid())
        return {};
    nb::object fd = nb::steal(PyObject_CallMethodNoArgs(raw.ptr(), k.fileno_name));
    long v = fd.is_valid() ? PyLong_AsLong(fd.ptr()) : -1;
    if (v < 0 || v > INT32_MAX) {
        PyErr_Clear();
        return {};
    }
    return PlainTextFile{(int)v, std::move(buffer), std::move(raw)};
}

// Whether the attribute dictionary `d` of one of the layers of such a file
// (the file, its buffer, its raw file) holds a `write` or a `flush` of its
// own: set on the instance, as a test double is, it takes the class's
// method's place in the file's own write and flush, which a write straight
// to the descriptor would pass by.  A dictionary whose lookup fails counts
// as holding one (the error is dropped).
inline bool own_io_method(PyObject* d) noexcept {
    const auto& k = text_file_detail::classes();
    for (PyObject* name : {k.write_name, k.flush_name}) {
        if (PyDict_GetItemWithError(d, name))
            return true;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

// A text file of plain_text_file as it was when opened, known by the
// objects it refers to: its encoding and error handler names, its encoder
// (and decoder, when readable), its buffer and raw file, and the newline it
// was given when that was not None; as the collector is shown them, in
// order.  How the file translates line ends on writing is readable through
// no attribute; what sets it (`reconfigure`, with any newline, encoding or
// error handler, and `__init__` run again) gives the file a new encoder and
// keeps a given newline as an object of its own.  Held here are all but its
// class, its attribute dictionary (which may refer back to the file) and
// its buffer and raw file (which keep its descriptor open): none made later
// can take the address of one of them.  Those four are never replaced on a
// live file but together with its encoder (`__init__`), only dropped
// (`detach`).  Text held for writing, or read and not yet returned, is seen
// too (the file then differs for as long).  The buffer itself may be given
// another raw file (its own `__init__`, after a `detach` or not): it must
// still refer to the raw file it was opened over, which is referred to
// weakly, so that another one made at its address is not taken for it.
class TextFileAsOpened {
  public:
    TextFileAsOpened(const TextFileAsOpened&) = delete;
    TextFileAsOpened& operator=(const TextFileAsOpened&) = delete;
    ~TextFileAsOpened() {
        for (PyObject* o : held_)
            Py_DECREF(o);
        Py_XDECREF(raw_ref_);
    }

    // Of `stream`, made by `open` with the default newline handling just
    // now and unwritten; `file` is what plain_text_file found of it.  Null
    // for a file that is not plain (nothing is written to its descriptor).
    static std::unique_ptr<TextFileAsOpened> take(PyObject* stream, const PlainTextFile& file) {
        PyTypeObject* tp = Py_TYPE(stream);
        PyTypeObject* buffer_tp = file.fd < 0 ? nullptr : Py_TYPE(file.buffer.ptr());
        if (!buffer_tp || !PyType_IS_GC(tp) || !tp->tp_traverse || !PyType_IS_GC(buffer_tp) ||
            !buffer_tp->tp_traverse)
            return nullptr;
        std::unique_ptr<TextFileAsOpened> state(new TextFileAsOpened());
        state->fd_ = file.fd;
        state->file_ = core::describe_descriptor(file.fd);
        state->buffer_ = file.buffer.ptr();
        state->raw_ = file.raw.ptr();
        state->raw_ref_ = PyWeakref_NewRef(state->raw_, nullptr);
        if (!state->raw_ref_) {
            PyErr_Clear();
            return nullptr;
        }
        struct Take {
            TextFileAsOpened* state;
            PyObject* kept[4];
        } take{state.get(), {(PyObject*)tp, current_dict(stream), file.buffer.ptr(), file.raw.ptr()}};
        int r = tp->tp_traverse(
            stream,
            [](PyObject* o, void* arg) -> int {
                auto* t = static_cast<Take*>(arg);
                try {
                    t->state->seen_.push_back(o);
                    for (PyObject* k : t->kept)
                        if (k == o)
                            return 0;
                    t->state->held_.push_back(o);
                } catch (...) {
                    return -1;  // no memory: not written to directly
                }
                Py_INCREF(o);
                return 0;
            },
            &take);
        return r == 0 ? std::move(state) : nullptr;
    }

    // Whether `stream` (the file it was taken of) refers to the very same
    // objects as when opened, in the same order.
    bool unchanged(PyObject* stream) const noexcept {
        struct Walk {
            PyObject* const* at;
            PyObject* const* end;
        } walk{seen_.data(), seen_.data() + seen_.size()};
        int r = Py_TYPE(stream)->tp_traverse(
            stream,
            [](PyObject* o, void* arg) -> int {
                auto* w = static_cast<Walk*>(arg);
                if (w->at == w->end || *w->at != o)
                    return 1;
                ++w->at;
                return 0;
            },
            &walk);
        if (r != 0 || walk.at != walk.end)
            return false;
        // The buffer, the file's as seen just now, over the same raw file.
        struct Find {
            PyObject* raw;
            bool found = false;
        } find{raw_};
        r = Py_TYPE(buffer_)->tp_traverse(
            buffer_,
            [](PyObject* o, void* arg) -> int {
                auto* f = static_cast<Find*>(arg);
                f->found = f->found || o == f->raw;
                return 0;
            },
            &find);
        return r == 0 && find.found && weak_target(raw_ref_) == raw_;
    }

    // The file behind `fd`, the file's descriptor now: as looked at when it
    // was opened while it is the descriptor it had then.
    core::DescriptorFile file_behind(int fd) const noexcept {
        return fd == fd_ ? file_ : core::describe_descriptor(fd);
    }

  private:
    TextFileAsOpened() = default;
    int fd_ = -1;
    core::DescriptorFile file_;
    std::vector<PyObject*> seen_;  // borrowed where not held
    std::vector<PyObject*> held_;  // owned
    PyObject* buffer_ = nullptr;   // borrowed: one of seen_
    PyObject* raw_ = nullptr;      // borrowed, looked at through raw_ref_
    PyObject* raw_ref_ = nullptr;  // owned: a weak reference to raw_
};

// Whether `stream` (a file of plain_text_file) encodes the UTF-8 text
// `data` into the same bytes, as it is set now.
inline bool encodes_as_utf8(PyObject* stream, std::string_view data) {
    using namespace text_file_detail;
    PyObject* encoding = PyObject_GetAttr(stream, classes().encoding_name);
    if (!encoding) {
        PyErr_Clear();
        return false;
    }
    LastEncoding& last = last_encoding;
    if (encoding != last.object) {
        Encoding kind = classify(encoding);
        Py_XSETREF(last.object, encoding);  // takes the reference
        last.kind = kind;
    } else {
        Py_DECREF(encoding);
    }
    return last.kind == Encoding::Utf8 || (last.kind == Encoding::AsciiBased && all_ascii(data));
}

// A record being written to an open file on this thread, from its first
// byte to its flush.  Code run meanwhile on the same thread (a signal
// handler, in the middle of a write cut short) that writes a record of its
// own to the same open file, through this stream or any other one on it
// (the file reopened, a second handler), is refused as the stream's buffer
// refuses a write inside its own: its line would land inside this one.  A
// file not known (`file` not known) is not looked at.
class WritingRecord {
  public:
    WritingRecord(PyObject* stream, const core::FileId& file) : file_(file) {
        if (!file.known)
            return;
        for (const WritingRecord* w = innermost; w; w = w->outer_) {
            if (w->file_.same(file)) {
                nb::object buffer = check(PyObject_GetAttr(stream, text_file_detail::classes().buffer_name));
                PyErr_Format(PyExc_RuntimeError, "reentrant call inside %R", buffer.ptr());
                throw nb::python_error();
            }
        }
        outer_ = innermost;
        innermost = this;
        linked_ = true;
    }
    WritingRecord(const WritingRecord&) = delete;
    WritingRecord& operator=(const WritingRecord&) = delete;
    ~WritingRecord() {
        if (linked_)
            innermost = outer_;
    }

  private:
    core::FileId file_;
    const WritingRecord* outer_ = nullptr;
    bool linked_ = false;
    static inline thread_local const WritingRecord* innermost = nullptr;
};

// Writes `data` at the end of what the text file `stream` (a file of
// plain_text_file, whose descriptor is `fd`, `as_opened` taken of it when
// it was opened) holds: flushes the file, then, while it is still set as
// opened, writes the bytes to the descriptor in one write with the
// interpreter lock released, as the file's own raw write does.  For a file
// that takes every write whole and alone (a regular file, see
// core::DescriptorFile): the bytes then land as the file's own write would
// land them, unmixed with other writers', without taking the buffer's lock.
// False (the file flushed, nothing else written) when it is set otherwise
// now: the caller writes the text through the file's own write.  Failures
// are the file's: its flush raises as it would, the text then held by the
// file as its write would have held it.  What one write does not take (the
// file cannot grow, a signal came) goes at once, before any code of the
// interpreter's runs, to the file's buffer and is flushed there: under the
// buffer's lock, to the same file, failing as the file fails and keeping
// what it would keep; signal handlers run there as they run in the file's
// own write (and a write of theirs to the file is refused there).
inline bool write_after_flush(PyObject* stream, int fd, std::string_view data,
                              const TextFileAsOpened& as_opened) {
    const auto& k = text_file_detail::classes();
    PyObject* flushed = PyObject_CallMethodNoArgs(stream, k.flush_name);
    if (!flushed) {
        // The stream's write comes before its flush: the text is not lost
        // to a flush that fails on what the stream held before it.
        text_file_detail::keep_in_stream(stream, data);
        throw nb::python_error();
    }
    Py_DECREF(flushed);
    // Checked once nothing is held for writing: a flush leaves none.
    if (!as_opened.unchanged(stream))
        return false;
    core::WriteResult r;
    Py_BEGIN_ALLOW_THREADS
    r = core::write_some(fd, data);
    Py_END_ALLOW_THREADS
    data.remove_prefix(r.written);
    if (data.empty())
        return true;
    // Neither the attribute (a member), nor the bytes (not tracked by the
    // collector), nor the buffer's write runs code of the interpreter's
    // before the buffer holds its lock.
    nb::object buffer = check(PyObject_GetAttr(stream, k.buffer_name));
    nb::object rest = check(PyBytes_FromStringAndSize(data.data(), (Py_ssize_t)data.size()));
    check(PyObject_CallMethodOneArg(buffer.ptr(), k.write_name, rest.ptr()));
    check(PyObject_CallMethodNoArgs(stream, k.flush_name));
    return true;
}

}  // namespace ombix::tk
