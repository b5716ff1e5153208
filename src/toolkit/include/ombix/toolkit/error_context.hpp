#pragma once
// Failures of a document's reader told in the document's terms.
//
// A reader that meets bad data raises the interpreter's own error (a
// ValueError of int(), a KeyError of a lookup); `reword` puts in front of
// its message what the user needs to find the fault (the file, the element,
// the line) and keeps everything else: the exception object itself, so its
// kind, traceback and attributes (a parse error's `position`) stay.
//
// `FaultTrail` gathers, while one failure unwinds through a reader's nested
// steps, the step names it passes ("report", ".tasks[2]", ".sections[0]"):
// each step that names itself wraps its work in `within`, which notes the
// step when a failure leaves it; the outermost reader, which holds a
// `FaultTrail::Reading` while it reads, asks `take` for the trail of the
// failure it caught.  Outside a reading nothing is noted (a step called on
// its own keeps no failure alive).  The trail is kept for one exception
// object, so a failure that some step caught and handled leaves no trace in
// the trail of a later one.
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// Whether a KeyError's argument is the key looked up (not a text already
// telling the failure): anything but text without white space is a key.
inline bool is_bare_key(PyObject* arg) {
    if (!PyUnicode_Check(arg))
        return true;
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(arg); i < n; ++i)
        if (Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(arg, i)))
            return false;
    return true;
}

// Rewords `exc` in place as "<context>: <its message>".  Exceptions whose
// text is their first argument are reworded (a KeyError's key becomes
// "missing key 'k'", a KeyError's text stays text; a SyntaxError kind, such
// as ElementTree's ParseError, has its `msg` set too); others (OSError
// kinds, UnicodeError kinds, kinds with a text of their own) keep their text
// and get `context` as a note.  Exceptions outside the Exception family, and
// MemoryError, are left alone.
inline void reword(nb::handle exc, std::string_view context) {
    PyObject* e = exc.ptr();
    if (!PyObject_TypeCheck(e, (PyTypeObject*)PyExc_Exception) || PyErr_GivenExceptionMatches(e, PyExc_MemoryError))
        return;
    nb::object prefix = check(PyUnicode_FromStringAndSize(context.data(), (Py_ssize_t)context.size()));
    PyTypeObject* type = Py_TYPE(e);
    bool key_error = PyErr_GivenExceptionMatches(e, PyExc_KeyError);
    bool syntax_error = PyErr_GivenExceptionMatches(e, PyExc_SyntaxError);
    bool plain_text = type->tp_str == ((PyTypeObject*)PyExc_Exception)->tp_str;
    nb::object args = check(PyObject_GetAttrString(e, "args"));
    if ((key_error || syntax_error || plain_text) && PyTuple_Check(args.ptr()) && PyTuple_GET_SIZE(args.ptr()) <= 1) {
        nb::object text;
        if (syntax_error)
            text = check(PyObject_Str(check(PyObject_GetAttrString(e, "msg")).ptr()));
        else if (PyTuple_GET_SIZE(args.ptr()) == 0)
            text = nb::str(type->tp_name);
        else if (key_error && is_bare_key(PyTuple_GET_ITEM(args.ptr(), 0)))
            text = nb::str("missing key {!r}").format(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)));
        else
            text = check(PyObject_Str(PyTuple_GET_ITEM(args.ptr(), 0)));
        replace_message(exc, nb::str("{}: {}").format(prefix, text));
        return;
    }
    nb::object add_note = nb::getattr(exc, "add_note", nb::none());
    if (!add_note.is_none())
        add_note(prefix);
}

// Whether int(value) fails with the message `message`: how a reader finds
// again, among the values it handed on, the one a failure of int() came
// from.
inline bool int_rejects_with(nb::handle value, nb::handle message) {
    PyObject* number = PyNumber_Long(value.ptr());
    if (number) {
        Py_DECREF(number);
        return false;
    }
    return nb::str(fetch_exception()).equal(message);
}

class FaultTrail {
  public:
    // A document being read on this thread: steps are noted meanwhile.
    class Reading {
      public:
        Reading() {
            if (state().readings++ == 0)
                forget();
        }
        ~Reading() {
            if (--state().readings == 0) {
                KeptError kept;
                forget();
            }
        }
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
    };

    // Notes that the failure `exc` left the step `step`; steps are noted
    // innermost first.
    static void note(nb::handle exc, std::string step) {
        State& s = state();
        if (s.readings == 0)
            return;
        if (!s.exc.is_valid() || s.exc.ptr() != exc.ptr()) {
            s.exc = nb::borrow(exc);
            s.steps.clear();
        }
        s.steps.push_back(std::move(step));
    }
    // The steps that `exc` left, outermost first and joined; empty when none
    // were noted for it; a long trail is shortened in the middle, and given
    // whole in `whole` when asked.  Forgets the trail.
    static std::string take(nb::handle exc, std::string* whole = nullptr) {
        State& s = state();
        std::string trail;
        if (whole) {
            whole->clear();
            if (s.exc.is_valid() && s.exc.ptr() == exc.ptr())
                for (auto step = s.steps.rbegin(); step != s.steps.rend(); ++step)
                    *whole += *step;
        }
        if (s.exc.is_valid() && s.exc.ptr() == exc.ptr()) {
            // A trail through hundreds of nested steps keeps its two ends.
            constexpr std::size_t ENDS = 6;
            std::size_t n = s.steps.size();
            for (std::size_t i = 0; i < n; ++i) {
                if (n > 3 * ENDS && i == ENDS) {
                    trail += "...(" + std::to_string(n - 2 * ENDS) + " more steps)...";
                    i = n - ENDS - 1;
                    continue;
                }
                trail += s.steps[n - 1 - i];
            }
        }
        forget();
        return trail;
    }
    static void forget() {
        State& s = state();
        s.exc.reset();
        s.steps.clear();
    }

  private:
    struct State {
        int readings = 0;
        nb::object exc;
        std::vector<std::string> steps;
    };
    static State& state() {
        // Released by the thread's end; the interpreter may be gone by then.
        thread_local State* s = new State();
        return *s;
    }
};

// Runs `work`; when a Python failure leaves it, notes `describe()` (text) as
// the step the failure left, and lets the failure go on.
template <typename Work, typename Describe>
decltype(auto) within(Describe&& describe, Work&& work) {
    try {
        return work();
    } catch (nb::python_error& e) {
        FaultTrail::note(e.value(), describe());
        throw;
    }
}

}  // namespace ombix::tk
