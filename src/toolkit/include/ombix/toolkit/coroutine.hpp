#pragma once
// C++20 coroutines that run as Python coroutines, generators and
// asynchronous iterators -- no Python source involved.
//
// A C++ function returning tk::Coro is a coroutine body:
//   * `co_await obj` awaits any Python awaitable (asyncio.sleep(0), a
//     future, another tk::Coro) and evaluates to its result, or throws
//     nb::python_error with the exception it raised;
//   * `co_yield obj` hands `obj` to the Python caller and evaluates to the
//     value sent back (None for next()); an exception thrown in with
//     throw() is raised at that point as nb::python_error;
//   * `co_return obj` finishes with that result.
// Converted to Python (nanobind does it for a returned tk::Coro), the object
// is awaitable and is a generator-like iterator with send/throw/close, so
// asyncio (tasks, aiohttp handlers) and contextlib.contextmanager accept it.
// Wrap it with `as_async_iterator` to get an asynchronous iterator whose
// items are the `co_yield`ed values, with aclose().
// PyClass::def_coroutine and `coroutine_function` mark the defining function
// so that asyncio.iscoroutinefunction accepts it.
// Rules for bodies: take parameters as nb::object (a borrowed nb::handle
// dangles once the call that created the coroutine has returned), and end
// every path with co_return (there is no implicit None result).
//
// The objects are tracked by the cyclic garbage collector, so a reference
// cycle through a coroutine (an exception's traceback holding the frame that
// holds the coroutine, an object holding the coroutine it passed itself to)
// is collected.  The collector sees what the frame holds: the parameters
// taken by value as nb::object (or a class derived from it), the awaited
// object and the values in transit, and every local declared as tk::Local
// (an nb::object that the body's frame reports).  Declare a body's locals
// that stay alive across a co_await or co_yield as tk::Local; a plain
// nb::object local is never freed early, but a cycle through it is not seen.

#include <nanobind/nanobind.h>

#include <coroutine>
#include <cstddef>
#include <exception>
#include <type_traits>
#include <utility>

#include "errors.hpp"
#include "function.hpp"

namespace ombix::tk {
namespace nb = nanobind;

class Local;

namespace detail {
// A parameter the frame owns: taken by value as nb::object or a class derived
// from it (a const or reference parameter is not the frame's own).
template <typename A>
inline constexpr bool owned_parameter =
    std::is_base_of_v<nb::object, std::remove_cv_t<A>> && !std::is_const_v<A>;
}  // namespace detail

class Coro {
  public:
    struct promise_type;
    using handle_type = std::coroutine_handle<promise_type>;

    struct promise_type {
        static constexpr std::size_t max_parameters = 8;

        nb::object yielded;       // produced by co_yield, for the Python caller
        nb::object delegate;      // iterator of the awaitable being awaited
        nb::object awaited;       // the awaitable itself, when the body handed it over
        nb::object resume_value;  // value of the pending co_await / co_yield
        nb::object resume_error;  // exception to raise at the pending co_await / co_yield
        nb::object result;        // co_return value
        std::exception_ptr error;
        bool started = false;     // the body has been entered
        nb::object* parameters[max_parameters] = {};  // the frame's copies of the parameters
        Local* locals = nullptr;  // tk::Local variables of the body, newest first

        // C++ hands the promise the frame's copies of the coroutine's
        // parameters; those the frame owns are recorded for the collector.
        // (A constructor is needed anyway: an aggregate promise would be
        // initialised from the parameters.)
        template <typename... A>
        explicit promise_type(A&... args) noexcept {
            static_assert((0 + ... + (detail::owned_parameter<A> ? 1 : 0)) <= max_parameters,
                          "too many object parameters for one coroutine");
            static_assert((... && !std::is_same_v<std::remove_cv_t<A>, Local>),
                          "take coroutine parameters as nb::object: a tk::Local is for the body's variables");
            std::size_t i = 0;
            (record_parameter(i, args), ...);
        }

        template <typename A>
        void record_parameter(std::size_t& i, A& a) noexcept {
            if constexpr (detail::owned_parameter<A>)
                parameters[i++] = &a;
        }

        // Visits every Python object the frame holds (see tp_traverse).
        int traverse(visitproc visit, void* arg) const;

        Coro get_return_object() { return Coro(handle_type::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(nb::handle v) { result = nb::borrow(v); }
        void unhandled_exception() { error = std::current_exception(); }

        struct Resumption {
            promise_type* p;
            bool await_ready() const noexcept { return false; }
            void await_suspend(handle_type) const noexcept {}
            nb::object await_resume() const {
                p->awaited = nb::object();
                if (p->resume_error.is_valid()) {
                    nb::object exc = std::move(p->resume_error);
                    p->resume_value = nb::object();
                    raise_object(exc);
                }
                nb::object v = std::move(p->resume_value);
                return v.is_valid() ? v : nb::none();
            }
        };

        Resumption yield_value(nb::handle v) {
            yielded = nb::borrow(v);
            return Resumption{this};
        }

        // A temporary awaitable (`co_await f(...)`) is handed over to the
        // promise, so the collector sees it while the body waits on it.
        Resumption await_transform(nb::handle awaitable);
        Resumption await_transform(nb::object&& awaitable);
    };

    Coro() = default;
    explicit Coro(handle_type h) : h_(h) {}
    Coro(Coro&& o) noexcept : h_(std::exchange(o.h_, {})) {}
    Coro& operator=(Coro&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    Coro(const Coro&) = delete;
    Coro& operator=(const Coro&) = delete;
    ~Coro() { reset(); }

    handle_type release() { return std::exchange(h_, {}); }

    // The Python object running this coroutine (takes ownership).
    nb::object to_python();

  private:
    void reset() {
        if (h_)
            h_.destroy();
        h_ = {};
    }
    handle_type h_;
};

// An nb::object variable of a coroutine body that the collector sees through
// the coroutine object while the body is suspended.  Declared like an
// nb::object (`tk::Local item = co_yield ...;`), it registers itself with the
// coroutine whose body is running; outside a coroutine body it is a plain
// nb::object.  Only for variables of the body itself: it must not outlive
// the frame it was made in.
class Local : public nb::object {
  public:
    Local() noexcept { link(); }
    Local(nb::object o) noexcept : nb::object(std::move(o)) { link(); }
    // As nanobind makes its object types (nb::borrow<T>, accessors).
    Local(nb::handle h, nb::detail::borrow_t) noexcept : nb::object(h, nb::detail::borrow_t{}) { link(); }
    Local(nb::handle h, nb::detail::steal_t) noexcept : nb::object(h, nb::detail::steal_t{}) { link(); }
    Local(const Local& o) noexcept : nb::object(o) { link(); }
    Local(Local&& o) noexcept : nb::object(std::move(o)) { link(); }
    Local& operator=(nb::object o) noexcept {
        nb::object::operator=(std::move(o));
        return *this;
    }
    Local& operator=(const Local& o) noexcept {
        nb::object::operator=(o);
        return *this;
    }
    Local& operator=(Local&& o) noexcept {
        nb::object::operator=(std::move(o));
        return *this;
    }
    ~Local() { unlink(); }

    // The promise of the coroutine body running on this thread, if any.
    static Coro::promise_type*& running() noexcept {
        static thread_local Coro::promise_type* p = nullptr;
        return p;
    }

  private:
    friend struct Coro::promise_type;
    void link() noexcept {
        owner_ = running();
        if (!owner_)
            return;
        next_ = owner_->locals;
        if (next_)
            next_->prev_ = this;
        owner_->locals = this;
    }
    void unlink() noexcept {
        if (!owner_)
            return;
        if (prev_)
            prev_->next_ = next_;
        else
            owner_->locals = next_;
        if (next_)
            next_->prev_ = prev_;
        owner_ = nullptr;
    }

    Coro::promise_type* owner_ = nullptr;
    Local* prev_ = nullptr;
    Local* next_ = nullptr;
};

inline int Coro::promise_type::traverse(visitproc visit, void* arg) const {
    Py_VISIT(yielded.ptr());
    Py_VISIT(delegate.ptr());
    Py_VISIT(awaited.ptr());
    Py_VISIT(resume_value.ptr());
    Py_VISIT(resume_error.ptr());
    Py_VISIT(result.ptr());
    for (nb::object* p : parameters)
        if (p)
            Py_VISIT(p->ptr());
    for (const Local* l = locals; l; l = l->next_)
        Py_VISIT(l->ptr());
    return 0;
}

namespace detail {

// Iterator to delegate to while awaiting `awaitable`: its __await__() result,
// or the object itself for native coroutines and generator-based ones.
inline nb::object await_iterator(nb::handle awaitable) {
    PyObject* o = awaitable.ptr();
    if (PyCoro_CheckExact(o) || PyGen_CheckExact(o))
        return nb::borrow(o);
    PyAsyncMethods* am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) {
        PyObject* it = am->am_await(o);
        if (!it)
            throw nb::python_error();
        return nb::steal(it);
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
    throw nb::python_error();
}

struct CoroObject {
    PyObject_HEAD
    Coro::handle_type h;
    bool running;
    bool running_async;  // an asynchronous-iterator step is in flight
    PyObject* weakrefs;
};

enum class Step { Delegated, Yielded, Returned, Error };

// Advance the coroutine with `value` sent in, or `exc` thrown in (one of them
// set).  On Delegated/Yielded/Returned `*out` receives a new reference; on
// Error the Python error is set.
inline Step step(CoroObject* self, PyObject* value, PyObject* exc, PyObject** out) noexcept {
    if (!self->h || self->h.done()) {
        if (exc) {
            PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
            return Step::Error;
        }
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return Step::Error;
    }
    if (self->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return Step::Error;
    }
    self->running = true;
    struct Done {
        CoroObject* s;
        ~Done() { s->running = false; }
    } done{self};
    auto& p = self->h.promise();
    if (!p.started && exc) {
        // Thrown into a body that never ran: it finishes without running.
        self->h.destroy();
        self->h = {};
        PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
        return Step::Error;
    }
    try {
        for (;;) {
            if (p.delegate.is_valid()) {
                PyObject* r = nullptr;
                PySendResult res;
                if (exc) {
                    nb::object throw_ = nb::steal(PyObject_GetAttrString(p.delegate.ptr(), "throw"));
                    if (!throw_.is_valid()) {
                        PyErr_Clear();
                        p.delegate = nb::object();
                        p.resume_error = nb::borrow(exc);
                        exc = nullptr;
                        goto resume;
                    }
                    r = PyObject_CallOneArg(throw_.ptr(), exc);
                    if (r) {
                        res = PYGEN_NEXT;
                    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                        nb::object stop = ombix::tk::fetch_exception();
                        r = PyObject_GetAttrString(stop.ptr(), "value");
                        if (!r)
                            throw nb::python_error();
                        res = PYGEN_RETURN;
                    } else {
                        res = PYGEN_ERROR;
                    }
                    exc = nullptr;
                } else {
                    res = PyIter_Send(p.delegate.ptr(), value, &r);
                }
                if (res == PYGEN_NEXT) {
                    *out = r;
                    return Step::Delegated;
                }
                p.delegate = nb::object();
                if (res == PYGEN_RETURN)
                    p.resume_value = nb::steal(r);
                else
                    p.resume_error = ombix::tk::fetch_exception();
            } else if (exc) {
                p.resume_error = nb::borrow(exc);
                exc = nullptr;
            } else {
                p.resume_value = nb::borrow(value);
            }
        resume:
            p.started = true;
            {
                // Locals made by the body register with this promise.
                struct Running {
                    Coro::promise_type* saved;
                    explicit Running(Coro::promise_type* now) : saved(std::exchange(Local::running(), now)) {}
                    ~Running() { Local::running() = saved; }
                } running{&p};
                self->h.resume();
            }
            if (self->h.done()) {
                if (p.error) {
                    std::exception_ptr e = std::exchange(p.error, nullptr);
                    std::rethrow_exception(e);
                }
                *out = (p.result.is_valid() ? std::move(p.result) : nb::none()).release().ptr();
                return Step::Returned;
            }
            if (p.yielded.is_valid()) {
                *out = std::move(p.yielded).release().ptr();
                return Step::Yielded;
            }
            value = Py_None;  // a new co_await: start the delegate
        }
    } catch (...) {
        set_error_from_current_exception();
        return Step::Error;
    }
}

inline void set_stop_iteration(PyObject* result) {
    // StopIteration(result) must carry tuples and exceptions unchanged.
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
}

// send() for coroutine and generator use: delegated and yielded values both
// go to the caller.
inline PyObject* coro_send_impl(CoroObject* self, PyObject* value, PyObject* exc) {
    PyObject* out = nullptr;
    switch (step(self, value, exc, &out)) {
        case Step::Delegated:
        case Step::Yielded: return out;
        case Step::Returned: set_stop_iteration(out); return nullptr;
        case Step::Error: break;
    }
    return nullptr;
}

inline PyObject* coro_send(PyObject* self, PyObject* value) {
    return coro_send_impl((CoroObject*)self, value, nullptr);
}

// next(): an iterator that has ended stays ended, as a generator does (only
// awaiting or sending into an ended coroutine is an error).
inline PyObject* coro_iternext(PyObject* self) {
    auto* c = (CoroObject*)self;
    if (!c->h || c->h.done())
        return nullptr;
    return coro_send_impl(c, Py_None, nullptr);
}

inline PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
    PyObject* out = nullptr;
    switch (step((CoroObject*)self, value, nullptr, &out)) {
        case Step::Delegated:
        case Step::Yielded: *result = out; return PYGEN_NEXT;
        case Step::Returned: *result = out; return PYGEN_RETURN;
        case Step::Error: break;
    }
    *result = nullptr;
    return PYGEN_ERROR;
}

// throw(exc) or the older throw(type, value, traceback).
inline PyObject* normalize_thrown(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "throw expected 1 to 3 arguments");
        return nullptr;
    }
    PyObject* typ = args[0];
    PyObject* val = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    PyObject* exc;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // As the interpreter normalises: only an exception value is checked
        // against the class, and a failing check is the error.
        int given = 0;
        if (PyExceptionInstance_Check(val)) {
            given = PyObject_IsSubclass((PyObject*)Py_TYPE(val), typ);
            if (given < 0)
                return nullptr;
        }
        if (given)
            exc = Py_NewRef(val);
        else if (val == Py_None)
            exc = PyObject_CallNoArgs(typ);
        else if (PyTuple_Check(val))
            exc = PyObject_Call(typ, val, nullptr);
        else
            exc = PyObject_CallOneArg(typ, val);
        if (!exc)
            return nullptr;
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException");
        return nullptr;
    }
    if (tb != Py_None)
        PyException_SetTraceback(exc, tb);
    return exc;
}

inline PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = normalize_thrown(args, nargs);
    if (!exc)
        return nullptr;
    PyObject* r = coro_send_impl((CoroObject*)self, Py_None, exc);
    Py_DECREF(exc);
    return r;
}

// Close: throw GeneratorExit in at the suspension point, then free the frame.
inline int close_coro(CoroObject* self) {
    if (!self->h)
        return 0;
    int rc = 0;
    if (!self->h.done() && !self->running) {
        auto& p = self->h.promise();
        if (!p.started) {
            // Never entered: nothing to unwind, just free the frame.
            self->h.destroy();
            self->h = {};
            return 0;
        }
        if (p.delegate.is_valid()) {
            nb::object d = std::move(p.delegate);
            PyObject* close = PyObject_GetAttrString(d.ptr(), "close");
            if (close) {
                PyObject* r = PyObject_CallNoArgs(close);
                Py_DECREF(close);
                if (!r)
                    PyErr_Clear();
                Py_XDECREF(r);
            } else {
                PyErr_Clear();
            }
        }
        PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
        if (!exit)
            return -1;
        PyObject* out = nullptr;
        Step s = step(self, Py_None, exit, &out);
        Py_DECREF(exit);
        if (s == Step::Yielded || s == Step::Delegated) {
            Py_XDECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            rc = -1;
        } else if (s == Step::Returned) {
            Py_XDECREF(out);
        } else if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
        } else {
            rc = -1;
        }
    }
    if (!self->running && self->h) {
        self->h.destroy();
        self->h = {};
    }
    return rc;
}

inline PyObject* coro_close(PyObject* self, PyObject*) {
    if (close_coro((CoroObject*)self) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

inline PyObject* coro_self(PyObject* self) { return Py_NewRef(self); }
inline PyObject* coro_self_noargs(PyObject* self, PyObject*) { return Py_NewRef(self); }

// A started coroutine dropped before it ended is closed first, as the
// interpreter closes a generator: GeneratorExit is thrown in at its
// suspension point, so its catch handlers and cleanup run.
inline void coro_finalize(PyObject* self) {
    auto* c = (CoroObject*)self;
    if (!c->h || c->h.done() || c->running || !c->h.promise().started)
        return;
    KeptError kept;
    if (close_coro(c) < 0)
        PyErr_WriteUnraisable(self);
}

// Destroying the frame runs the destructors of its locals; it is done with
// any pending error saved, as a finaliser must.  Never while the body runs.
inline void destroy_frame(CoroObject* c) {
    if (!c->h || c->running)
        return;
    KeptError kept;
    std::exchange(c->h, {}).destroy();
}

inline int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    auto* c = (CoroObject*)self;
    if (c->h)
        return c->h.promise().traverse(visit, arg);
    return 0;
}

// Breaking a cycle: the collector has already run the finaliser (a started
// body was closed), so what is left is to free the frame and what it holds.
inline int coro_clear(PyObject* self) {
    destroy_frame((CoroObject*)self);
    return 0;
}

inline void coro_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected by its own cleanup
    PyObject_GC_UnTrack(self);
    auto* c = (CoroObject*)self;
    if (c->weakrefs)
        PyObject_ClearWeakRefs(self);
    destroy_frame(c);
    detail::free_instance(self);
}

inline PyTypeObject* coro_type() {
    static PyTypeObject* type = [] {
        static PyMethodDef methods[] = {
            {"send", (PyCFunction)coro_send, METH_O, nullptr},
            {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, nullptr},
            {"close", (PyCFunction)coro_close, METH_NOARGS, nullptr},
            {"__await__", (PyCFunction)coro_self_noargs, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr}};
        static PyMemberDef members[] = {
            {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroObject, weakrefs), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, (void*)coro_dealloc},
            {Py_tp_traverse, (void*)coro_traverse},
            {Py_tp_clear, (void*)coro_clear},
            {Py_tp_finalize, (void*)coro_finalize},
            {Py_tp_iter, (void*)coro_self},
            {Py_tp_iternext, (void*)coro_iternext},
            {Py_tp_methods, methods},
            {Py_tp_members, members},
            {Py_am_await, (void*)coro_self},
            {Py_am_send, (void*)coro_am_send},
            {0, nullptr}};
        static PyType_Spec type_spec = {"ombix.toolkit.Coroutine", sizeof(CoroObject), 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return detail::new_heap_type(type_spec);
    }();
    return type;
}

// --- asynchronous iteration -------------------------------------------------

// One __anext__ / asend / athrow / aclose step of an asynchronous iterator: an
// awaitable that drives the shared coroutine until it co_yields an item.
struct ANextObject {
    PyObject_HEAD
    PyObject* coro;   // CoroObject
    PyObject* thrown; // exception to throw in on the first step, or null
    bool closing;     // aclose(): a co_yield is an error, the end is success
    bool throwing;    // athrow() or aclose()
    bool first;
    bool in_flight;   // this step holds the iterator's running_async
    bool finished;    // ended or closed: it never drives the iterator again
};

// The step lets go of its iterator for good: another step may run.
inline void anext_release(ANextObject* self) {
    if (!self->first)
        self->finished = true;
    if (self->in_flight) {
        self->in_flight = false;
        ((CoroObject*)self->coro)->running_async = false;
    }
}

inline PyObject* anext_step_body(ANextObject* self, PyObject* value, PyObject* exc) {
    auto* c = (CoroObject*)self->coro;
    if (self->finished) {
        PyErr_SetString(PyExc_RuntimeError, self->throwing ? "cannot reuse already awaited aclose()/athrow()"
                                                           : "cannot reuse already awaited __anext__()/asend()");
        return nullptr;
    }
    if (self->first) {
        // One step at a time, as with the interpreter's async generators: a
        // second step driven while one is in flight is refused and the first
        // goes on undisturbed.
        if (c->running_async) {
            PyErr_SetString(PyExc_RuntimeError, self->closing  ? "aclose(): asynchronous generator is already running"
                                                : self->throwing ? "athrow(): asynchronous generator is already running"
                                                                 : "anext(): asynchronous generator is already running");
            return nullptr;
        }
        self->first = false;
        if (self->thrown && !exc) {
            exc = self->thrown;
            value = Py_None;
        }
        if (!c->h || c->h.done()) {
            if (self->closing) {
                set_stop_iteration(Py_NewRef(Py_None));
                return nullptr;
            }
            if (!self->thrown) {
                // An ended iterator stays ended, as an async generator does.
                PyErr_SetNone(PyExc_StopAsyncIteration);
                return nullptr;
            }
        }
        c->running_async = true;
        self->in_flight = true;
    }
    PyObject* out = nullptr;
    switch (step(c, value, exc, &out)) {
        case Step::Delegated: return out;
        case Step::Yielded:
            if (self->closing) {
                Py_DECREF(out);
                PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
                return nullptr;
            }
            set_stop_iteration(out);
            return nullptr;
        case Step::Returned:
            Py_DECREF(out);
            if (self->closing) {
                set_stop_iteration(Py_NewRef(Py_None));
                return nullptr;
            }
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return nullptr;
        case Step::Error:
            if (self->closing &&
                (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration))) {
                PyErr_Clear();
                set_stop_iteration(Py_NewRef(Py_None));
            }
            return nullptr;
    }
    return nullptr;
}

inline PyObject* anext_step(ANextObject* self, PyObject* value, PyObject* exc) {
    PyObject* r = anext_step_body(self, value, exc);
    if (!r)
        anext_release(self);  // the step has ended: an item, the end or an error
    return r;
}

inline PyObject* anext_send(PyObject* self, PyObject* value) { return anext_step((ANextObject*)self, value, nullptr); }
inline PyObject* anext_iternext(PyObject* self) { return anext_step((ANextObject*)self, Py_None, nullptr); }
inline PyObject* anext_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = normalize_thrown(args, nargs);
    if (!exc)
        return nullptr;
    PyObject* r = anext_step((ANextObject*)self, Py_None, exc);
    Py_DECREF(exc);
    return r;
}
// Closing or dropping a step part-way lets the iterator take further steps.
inline PyObject* anext_close(PyObject* self, PyObject*) {
    ((ANextObject*)self)->finished = true;
    anext_release((ANextObject*)self);
    Py_RETURN_NONE;
}

inline int anext_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((ANextObject*)self)->coro);
    Py_VISIT(((ANextObject*)self)->thrown);
    return 0;
}

// A cycle through the coroutine is broken by the coroutine itself (it frees
// its frame), so the step keeps it and stays usable; only the exception to
// throw in is dropped.
inline int anext_clear(PyObject* self) {
    Py_CLEAR(((ANextObject*)self)->thrown);
    return 0;
}

inline void anext_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    anext_release((ANextObject*)self);
    Py_CLEAR(((ANextObject*)self)->coro);
    anext_clear(self);
    detail::free_instance(self);
}

inline PyTypeObject* anext_type() {
    static PyTypeObject* type = [] {
        static PyMethodDef methods[] = {
            {"send", (PyCFunction)anext_send, METH_O, nullptr},
            {"throw", (PyCFunction)(void (*)(void))anext_throw, METH_FASTCALL, nullptr},
            {"close", (PyCFunction)anext_close, METH_NOARGS, nullptr},
            {"__await__", (PyCFunction)coro_self_noargs, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, (void*)anext_dealloc},
            {Py_tp_traverse, (void*)anext_traverse},
            {Py_tp_clear, (void*)anext_clear},
            {Py_tp_iter, (void*)coro_self},
            {Py_tp_iternext, (void*)anext_iternext},
            {Py_tp_methods, methods},
            {Py_am_await, (void*)coro_self},
            {0, nullptr}};
        static PyType_Spec type_spec = {"ombix.toolkit.AsyncIteratorStep", sizeof(ANextObject), 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return detail::new_heap_type(type_spec);
    }();
    return type;
}

// Called from the iterator's slots: a failure to make the type (at its first
// use) is returned as the Python error, never thrown through the interpreter.
inline PyObject* new_anext(PyObject* coro, PyObject* thrown, bool closing) {
    PyTypeObject* tp = guarded<PyTypeObject*>(nullptr, [] { return anext_type(); });
    if (!tp)
        return nullptr;
    auto* a = PyObject_GC_New(ANextObject, tp);
    if (!a)
        return nullptr;
    a->coro = Py_NewRef(coro);
    a->thrown = Py_XNewRef(thrown);
    a->closing = closing;
    a->throwing = thrown != nullptr;
    a->first = true;
    a->in_flight = false;
    a->finished = false;
    PyObject_GC_Track((PyObject*)a);
    return (PyObject*)a;
}

struct AsyncIterObject {
    PyObject_HEAD
    PyObject* coro;
};

inline PyObject* aiter_anext(PyObject* self) { return new_anext(((AsyncIterObject*)self)->coro, nullptr, false); }
inline PyObject* aiter_asend(PyObject* self, PyObject*) { return aiter_anext(self); }
inline PyObject* aiter_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* exc = normalize_thrown(args, nargs);
    if (!exc)
        return nullptr;
    PyObject* r = new_anext(((AsyncIterObject*)self)->coro, exc, false);
    Py_DECREF(exc);
    return r;
}
inline PyObject* aiter_aclose(PyObject* self, PyObject*) {
    PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exit)
        return nullptr;
    PyObject* r = new_anext(((AsyncIterObject*)self)->coro, exit, true);
    Py_DECREF(exit);
    return r;
}
inline int aiter_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(((AsyncIterObject*)self)->coro);
    return 0;
}

// No tp_clear: the only reference is the coroutine, which breaks any cycle
// through it by freeing its frame.
inline void aiter_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(((AsyncIterObject*)self)->coro);
    detail::free_instance(self);
}

inline PyTypeObject* aiter_type() {
    static PyTypeObject* type = [] {
        static PyMethodDef methods[] = {
            {"asend", (PyCFunction)aiter_asend, METH_O, nullptr},
            {"athrow", (PyCFunction)(void (*)(void))aiter_athrow, METH_FASTCALL, nullptr},
            {"aclose", (PyCFunction)aiter_aclose, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, (void*)aiter_dealloc},
            {Py_tp_traverse, (void*)aiter_traverse},
            {Py_tp_methods, methods},
            {Py_am_aiter, (void*)coro_self},
            {Py_am_anext, (void*)aiter_anext},
            {0, nullptr}};
        static PyType_Spec type_spec = {"ombix.toolkit.AsyncIterator", sizeof(AsyncIterObject), 0,
                                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
        return detail::new_heap_type(type_spec);
    }();
    return type;
}

}  // namespace detail

inline Coro::promise_type::Resumption Coro::promise_type::await_transform(nb::handle awaitable) {
    delegate = detail::await_iterator(awaitable);
    return Resumption{this};
}

inline Coro::promise_type::Resumption Coro::promise_type::await_transform(nb::object&& awaitable) {
    awaited = std::move(awaitable);
    delegate = detail::await_iterator(awaited);
    return Resumption{this};
}

inline nb::object Coro::to_python() {
    auto* c = PyObject_GC_New(detail::CoroObject, detail::coro_type());
    if (!c)
        throw nb::python_error();
    c->h = release();
    c->running = false;
    c->running_async = false;
    c->weakrefs = nullptr;
    PyObject_GC_Track((PyObject*)c);
    return nb::steal((PyObject*)c);
}

// An asynchronous iterator over the values a coroutine co_yields; it ends
// when the coroutine returns.  aclose() throws GeneratorExit into it.
inline nb::object as_async_iterator(Coro&& coro) {
    nb::object c = coro.to_python();
    auto* a = PyObject_GC_New(detail::AsyncIterObject, detail::aiter_type());
    if (!a)
        throw nb::python_error();
    a->coro = c.release().ptr();
    PyObject_GC_Track((PyObject*)a);
    return nb::steal((PyObject*)a);
}

// A module-level coroutine function (asyncio.iscoroutinefunction is true).
template <typename F, typename... Extra>
nb::object coroutine_function(const FunctionInfo& info, F&& f, const Extra&... extra) {
    nb::object fn = function(info, std::forward<F>(f), extra...);
    mark_coroutine_function(fn);
    return fn;
}

}  // namespace ombix::tk

namespace nanobind::detail {
// A returned tk::Coro becomes the Python object that runs it.
template <>
struct type_caster<ombix::tk::Coro> {
    NB_TYPE_CASTER(ombix::tk::Coro, const_name("collections.abc.Coroutine"))
    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(ombix::tk::Coro&& value, rv_policy, cleanup_list*) noexcept {
        try {
            return value.to_python().release();
        } catch (...) {
            ombix::tk::set_error_from_current_exception();
            return handle();
        }
    }
};
}  // namespace nanobind::detail
