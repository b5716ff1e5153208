#pragma once
// Signals that end a process (SIGTERM from a service manager or `kill`,
// SIGHUP from a closed terminal or a dropped ssh session), for code that is
// the process's main job while it runs.
//
//   tk::EndingSignals ending;      // in the main thread, first thing
//   ... work; cleanup runs as the exception unwinds ...
//   ending.finish();               // on every way out, the exception's too
//
// While an EndingSignals lives, SIGTERM and SIGHUP raise SystemExit(128 + N)
// in the main thread, so the work unwinds as Ctrl-C unwinds it (`with`
// blocks are left, temporary directories removed) instead of the process
// being killed where it stands.  Only a signal whose disposition is the
// default action is taken over: an ignored one (nohup) stays ignored and a
// handler of the caller's own stays in charge.  A second signal while the
// first one unwinds is not raised again, so cleanup is not cut short.
// end_process() then ends the process by that signal with its default
// action, so its parent sees "killed by signal" as it would have without
// the cleanup.

#include <nanobind/nanobind.h>

#include <csignal>
#include <memory>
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

class EndingSignals {
  public:
    EndingSignals() : state_(std::make_shared<int>(0)) {
        if (!in_main_thread())
            return;
        nb::object signal = signal_module();
        nb::object dfl = signal.attr("SIG_DFL");
        std::shared_ptr<int> state = state_;
        nb::object handler = nb::cpp_function([state](int signum, nb::handle) {
            if (*state)
                return;  // already unwinding
            *state = signum;
            raise_args(PyExc_SystemExit, nb::make_tuple(128 + signum));
        });
        for (int signum : {SIGTERM, SIGHUP}) {
            if (!signal.attr("getsignal")(signum).equal(dfl))
                continue;
            signal.attr("signal")(signum, handler);
            installed_.push_back(signum);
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

    // Puts the default action back on the signals taken over.
    void restore() {
        if (installed_.empty())
            return;
        nb::object signal = signal_module();
        std::vector<int> installed = std::move(installed_);
        installed_.clear();
        for (int signum : installed)
            signal.attr("signal")(signum, signal.attr("SIG_DFL"));
    }

    // The signal that arrived (0: none).
    int received() const { return *state_; }

    // Puts the default actions back, and ends the process by the signal
    // that arrived, if one did.
    void finish() {
        restore();
        if (received())
            end_process();
    }

    // Ends the process by the signal received, with its default action,
    // after what was written is flushed.  Call after restore().  Should the
    // signal not end it (blocked), SystemExit(128 + N) is raised instead.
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
    std::shared_ptr<int> state_;
    std::vector<int> installed_;
};

}  // namespace ombix::tk
