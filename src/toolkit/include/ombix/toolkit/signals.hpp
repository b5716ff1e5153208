#pragma once
// Signals that end a process (Ctrl-C, SIGTERM from a service manager or
// `kill`, SIGHUP from a closed terminal or a dropped ssh session), for code
// that is the process's main job while it runs.
//
//   tk::EndingSignals ending;      // in the main thread, first thing
//   ... work; cleanup runs as the exception unwinds ...
//   ending.begin();                // where the work ends on its own
//   ... cleanup ...
//   ending.finish();               // on every way out, the exception's too
//
// While an EndingSignals lives, the first of SIGINT, SIGTERM and SIGHUP
// unwinds the work: SIGINT raises KeyboardInterrupt as Python's own handler
// does, SIGTERM and SIGHUP raise SystemExit(128 + N) in the main thread, so
// `with` blocks are left and temporary directories removed instead of the
// process being killed where it stands.  Only a signal whose disposition is
// the default action is taken over: an ignored one (nohup, a background job
// of a non-interactive shell) stays ignored and a handler of the caller's
// own stays in charge.  Once the ending has begun (the first signal, or
// begin()), further signals of any of the three kinds are let go: nothing
// cuts the cleanup short.  finish() then ends the process by the first
// SIGTERM or SIGHUP with its default action, so its parent sees "killed by
// signal" as it would have without the cleanup; a Ctrl-C's KeyboardInterrupt
// goes on to the caller as Python's would.
//
//   catch (nb::python_error& e) {
//       ending.begin_failed();           // before the cleanup after a failure
//       ... cleanup ...
//       ending.finish_failed(e, tell);   // instead of finish()
//   }
//
// A failure (an error to report, not an ending signal) begins the ending as
// begin() does, but a signal that comes during the cleanup after it still
// says how the process ends: the failure is told first (tell()), then
// SIGTERM or SIGHUP ends the process, and a Ctrl-C raises KeyboardInterrupt
// with the failure as its context.
//
//   tk::with_safe_points([&](tk::SafePoints& points) {
//       for (...) { points.check(); ... a step that must not be cut ... }
//   });
//
// Work that runs code which cannot be left at any bytecode (the standard
// library's, whose objects are left half made and then fail in their
// finalisers) marks a stretch of safe points: while it runs, the ending
// signal of an EndingSignals (of whichever module) does not raise where it
// lands but is kept, and raised at the work's next check(), at the latest
// when the stretch ends -- in place of a failure the work ends with, which
// becomes its __context__.  Only the main thread's work can hold the ending
// back; without an EndingSignals in charge (Python's own SIGINT handler) a
// signal raises where it lands, as ever.

#include <nanobind/nanobind.h>

#include <csignal>
#include <memory>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

inline nb::object signal_module() { return nb::module_::import_("signal"); }

// Whether this is the main thread of the main interpreter, the only one in
// which the signal module installs handlers.
inline bool in_main_thread() {
    nb::object threading = nb::module_::import_("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

// Whether the disposition `signal.getsignal` gave is a handler written in
// Python (not SIG_DFL, SIG_IGN, or None for one installed from C).
inline bool python_handler(nb::handle disposition) { return PyCallable_Check(disposition.ptr()) == 1; }

// Whether `disposition` is the default action of `signum` as a Python
// program has it: SIG_DFL, or for SIGINT the interpreter's own handler that
// raises KeyboardInterrupt.
inline bool default_action(int signum, nb::handle disposition) {
    nb::object signal = signal_module();
    if (disposition.equal(signal.attr("SIG_DFL")))
        return true;
    return signum == SIGINT && disposition.is(signal.attr("default_int_handler"));
}

namespace detail {

// The stretches of safe points open in the interpreter and the ending held
// back meanwhile, shared by every module (each holds its own copy of this
// header's code): kept in the interpreter's dictionary.
struct DeferredEnding {
    int depth = 0;           // SafePoints alive in the main thread
    nb::object pending;      // the exception an ending signal held back (null: none)
};

inline constexpr const char* kDeferredEnding = "ombix.toolkit.signals.DeferredEnding.1";

inline DeferredEnding& deferred_ending() {
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (!dict)
        raise(PyExc_RuntimeError, "the interpreter keeps no dictionary for its extensions");
    nb::str key(kDeferredEnding);
    PyObject* found = PyDict_GetItemWithError(dict, key.ptr());  // borrowed
    if (found) {
        void* state = PyCapsule_GetPointer(found, kDeferredEnding);
        if (!state)
            rethrow();
        return *static_cast<DeferredEnding*>(state);
    }
    if (PyErr_Occurred())
        rethrow();
    auto* state = new DeferredEnding();
    PyObject* capsule = PyCapsule_New(state, kDeferredEnding, [](PyObject* c) {
        delete static_cast<DeferredEnding*>(PyCapsule_GetPointer(c, kDeferredEnding));
    });
    if (!capsule) {
        delete state;
        rethrow();
    }
    nb::object owned = nb::steal(capsule);
    if (PyDict_SetItem(dict, key.ptr(), capsule) < 0)
        rethrow();
    return *state;
}

}  // namespace detail

// A stretch of safe points (see the top of this file); with_safe_points
// opens one around a piece of work and raises what it held back.
class SafePoints {
  public:
    SafePoints() : state_(in_main_thread() ? &detail::deferred_ending() : nullptr) {
        if (state_)
            ++state_->depth;
    }
    ~SafePoints() {
        if (!state_ || --state_->depth > 0 || !state_->pending.is_valid())
            return;
        KeptError kept;  // left unraised only when the work ended by a C++ failure
        state_->pending.reset();
    }
    SafePoints(const SafePoints&) = delete;
    SafePoints& operator=(const SafePoints&) = delete;

    // Raises the ending held back, if any: the work stops here.
    void check() {
        if (state_ && state_->pending.is_valid())
            raise_object(take());
    }

    // In a catch of the work's failure `e`: raises the ending held back, if
    // any, with `e` as its context (otherwise returns, for `e` to go on).
    void check_over(const nb::python_error& e) {
        if (!state_ || !state_->pending.is_valid())
            return;
        nb::object exc = take();
        PyException_SetContext(exc.ptr(), Py_NewRef(e.value().ptr()));
        PyErr_Restore(Py_NewRef((PyObject*)Py_TYPE(exc.ptr())), Py_NewRef(exc.ptr()),
                      PyException_GetTraceback(exc.ptr()));
        throw nb::python_error();
    }

  private:
    nb::object take() {
        nb::object exc = std::move(state_->pending);
        state_->pending.reset();
        return exc;
    }
    detail::DeferredEnding* state_;
};

// Runs work(points) as a stretch of safe points: an ending signal that
// lands meanwhile is raised at the work's next points.check(), or when it
// ends, in place of its failure.
template <typename Work>
void with_safe_points(Work&& work) {
    SafePoints points;
    try {
        work(points);
    } catch (nb::python_error& e) {
        points.check_over(e);
        throw;
    }
    points.check();
}

class EndingSignals {
  public:
    EndingSignals() : state_(std::make_shared<State>()) {
        if (!in_main_thread())
            return;
        nb::object signal = signal_module();
        nb::object default_int = signal.attr("default_int_handler");
        std::shared_ptr<State> state = state_;
        nb::object handler = nb::cpp_function([state](int signum, nb::handle) {
            if (state->ending) {
                if (state->failed && !state->first)
                    state->first = signum;  // says how the process ends, once the cleanup is done
                return;                     // the cleanup goes on
            }
            state->ending = true;
            state->first = signum;
            nb::object exc = signum == SIGINT && state->interrupt
                                 ? nb::borrow(PyExc_KeyboardInterrupt)()  // as default_int_handler raises it
                                 : nb::borrow(PyExc_SystemExit)(128 + signum);
            detail::DeferredEnding& deferred = detail::deferred_ending();
            if (deferred.depth > 0) {
                deferred.pending = exc;  // raised at the work's next safe point
                return;
            }
            raise_object(exc);
        });
        for (int signum : {SIGINT, SIGTERM, SIGHUP}) {
            nb::object before = signal.attr("getsignal")(signum);
            if (!default_action(signum, before))
                continue;
            if (signum == SIGINT)
                state_->interrupt = before.is(default_int);
            signal.attr("signal")(signum, handler);
            installed_.push_back({signum, before});
        }
    }
    ~EndingSignals() {
        if (installed_.empty())
            return;
        KeptError kept;
        try {
            restore();
        } catch (nb::python_error&) {
            PyErr_Clear();
        }
    }
    EndingSignals(const EndingSignals&) = delete;
    EndingSignals& operator=(const EndingSignals&) = delete;

    // The work ended without a signal taken over here (done, failed, or
    // stopped by a signal that code of its own handled): from now on the
    // signals taken over are let go, and do not change how the process ends.
    void begin() { state_->ending = true; }

    // The work failed (an error to report): as begin(), but the first signal
    // taken over from now on still says how the process ends (see
    // finish_failed).  Nothing changes once the ending has begun.
    void begin_failed() {
        if (state_->ending)
            return;
        state_->ending = true;
        state_->failed = true;
    }

    // Puts back the dispositions found on the signals taken over.
    void restore() {
        if (installed_.empty())
            return;
        nb::object signal = signal_module();
        std::vector<Installed> installed = std::move(installed_);
        installed_.clear();
        for (const Installed& i : installed)
            signal.attr("signal")(i.signum, i.before);
    }

    // The signal that began the ending (0: none).
    int received() const { return state_->first; }

    // Ends the process by the first signal when it is one that ends it
    // there; otherwise puts back the dispositions found.
    void finish() {
        if (ends_process())
            end_process();
        restore();
    }

    // In a catch of the work's failure `e`, in place of finish(): when `e` is
    // an ordinary failure (an Exception, not what an ending signal raised)
    // and a signal was taken all the same (during the cleanup after it),
    // the process ends as that signal says, after tell() has told of the
    // failure (which its caller would otherwise report): SIGTERM and SIGHUP
    // by their default action, a Ctrl-C by KeyboardInterrupt, whose context
    // is the failure.  Otherwise as finish(), and `e` goes on.
    template <typename Tell>
    void finish_failed(const nb::python_error& e, Tell&& tell) {
        if (!received() || !e.matches(PyExc_Exception)) {
            finish();
            return;
        }
        try {
            tell();
        } catch (nb::python_error&) {
            // the ending goes on: the signal says how the process ends
        }
        if (ends_process())
            end_process();
        restore();
        nb::object exc = nb::borrow(PyExc_KeyboardInterrupt)();  // as default_int_handler raises it
        PyException_SetContext(exc.ptr(), Py_NewRef(e.value().ptr()));
        PyObject* kind = (PyObject*)Py_TYPE(exc.ptr());
        PyErr_Restore(Py_NewRef(kind), exc.release().ptr(), nullptr);  // the context as set, not replaced
        throw nb::python_error();
    }

    // Whether the first signal ends the process by itself: SIGTERM, SIGHUP,
    // or a SIGINT whose default action was SIG_DFL (no KeyboardInterrupt).
    bool ends_process() const {
        int signum = received();
        return signum && !(signum == SIGINT && state_->interrupt);
    }

    // Ends the process by the signal received, with its default action,
    // after what was written is flushed.  The other signals taken over stay
    // let go until the process is gone.  Should the signal not end it
    // (blocked), SystemExit(128 + N) is raised instead.
    [[noreturn]] void end_process() {
        int signum = received();
        nb::object sys = nb::module_::import_("sys");
        for (const char* name : {"stdout", "stderr"}) {
            nb::object stream = sys.attr(name);
            if (stream.is_none())
                continue;
            try {
                stream.attr("flush")();
            } catch (nb::python_error&) {
                // nothing more can be said on a stream that fails
            }
        }
        nb::object signal = signal_module();
        signal.attr("signal")(signum, signal.attr("SIG_DFL"));
        signal.attr("raise_signal")(signum);
        raise_args(PyExc_SystemExit, nb::make_tuple(128 + signum));
    }

  private:
    struct State {
        bool ending = false;
        int first = 0;
        bool interrupt = true;  // SIGINT raises KeyboardInterrupt
        bool failed = false;    // begun by a failure: the first signal after it still counts
    };
    struct Installed {
        int signum;
        nb::object before;
    };
    std::shared_ptr<State> state_;
    std::vector<Installed> installed_;
};

}  // namespace ombix::tk
