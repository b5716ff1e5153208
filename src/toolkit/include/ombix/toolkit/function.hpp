#pragma once
// Python functions made from C++ callables.
//
// The interpreter's builtin functions do not bind as methods when stored on a
// class, and nanobind prefixes every __doc__ with a rendered signature.  A
// toolkit Function forwards each call to a C++ callable (a nanobind function,
// or a raw vectorcall for the hottest paths), binds to instances like a Python
// function (and as a method descriptor, so the interpreter calls it without
// building bound methods), and keeps __name__, __qualname__, __module__ and
// __doc__ exactly as given, in an ordinary instance __dict__ that callers and
// tests may extend.

#include <nanobind/nanobind.h>
#include <structmember.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* target;  // the C++ callable the call is forwarded to (or null)
    void* data;        // free for raw implementations
};

namespace detail {

// A heap type made from its slot table, kept for the life of the process.
inline PyTypeObject* new_heap_type(PyType_Spec& slots) {
    return (PyTypeObject*)check(PyType_FromSpec(&slots)).release().ptr();
}

// The end of a dealloc: free the instance's memory, then drop the reference
// each instance of a heap type holds to its type.
inline void free_instance(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

inline PyObject* function_forward(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return PyObject_Vectorcall(((FunctionObject*)self)->target, args, nargsf, kwnames);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = (FunctionObject*)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->target);
    return 0;
}

inline int function_clear(PyObject* self) {
    auto* f = (FunctionObject*)self;
    Py_CLEAR(f->dict);
    Py_CLEAR(f->target);
    return 0;
}

inline void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    function_clear(self);
    detail::free_instance(self);
}

inline PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

inline PyObject* function_repr(PyObject* self) {
    PyObject* qualname = PyObject_GetAttrString(self, "__qualname__");
    if (!qualname) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<function at %p>", self);
    }
    PyObject* r = PyUnicode_FromFormat("<function %S>", qualname);
    Py_DECREF(qualname);
    return r;
}

// Pickled (and copied) by reference, as the interpreter's functions are:
// pickle finds it again under __module__ by __qualname__.
inline PyObject* function_reduce(PyObject* self, PyObject*) { return PyObject_GetAttrString(self, "__qualname__"); }

}  // namespace detail

// The toolkit's function type, created once per extension module.
inline PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyMemberDef members[] = {
            {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
            {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
            {nullptr, 0, 0, 0, nullptr}};
        static PyMethodDef methods[] = {
            {"__reduce__", (PyCFunction)detail::function_reduce, METH_NOARGS, nullptr},
            {nullptr, nullptr, 0, nullptr}};
        static PyGetSetDef getset[] = {
            {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
            {nullptr, nullptr, nullptr, nullptr, nullptr}};
        static PyType_Slot slots[] = {
            {Py_tp_dealloc, (void*)detail::function_dealloc},
            {Py_tp_traverse, (void*)detail::function_traverse},
            {Py_tp_clear, (void*)detail::function_clear},
            {Py_tp_call, (void*)PyVectorcall_Call},
            {Py_tp_descr_get, (void*)detail::function_descr_get},
            {Py_tp_repr, (void*)detail::function_repr},
            {Py_tp_members, members},
            {Py_tp_methods, methods},
            {Py_tp_getset, getset},
            {0, nullptr}};
        static PyType_Spec type_spec = {
            "ombix.toolkit.Function", sizeof(FunctionObject), 0,
            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
            slots};
        return detail::new_heap_type(type_spec);
    }();
    return type;
}

// Names and documentation of a function as the interpreter shows them.
struct FunctionInfo {
    const char* name;
    const char* qualname = nullptr;  // defaults to name
    nb::handle module = nb::handle();  // module name (text) or None
    const char* doc = nullptr;         // None when null
};

namespace detail {
inline nb::object new_function(PyObject* target, vectorcallfunc call, void* data, const FunctionInfo& info) {
    PyTypeObject* tp = function_type();
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f)
        throw nb::python_error();
    f->vectorcall = call;
    f->dict = nullptr;
    f->target = Py_XNewRef(target);
    f->data = data;
    nb::object self = nb::steal((PyObject*)f);
    f->dict = PyDict_New();
    if (!f->dict)
        throw nb::python_error();
    PyObject_GC_Track((PyObject*)f);
    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = nb::str(info.name);
    d["__qualname__"] = nb::str(info.qualname ? info.qualname : info.name);
    d["__module__"] = info.module.is_valid() ? nb::borrow(info.module) : nb::none();
    d["__doc__"] = info.doc ? nb::object(nb::str(info.doc)) : nb::none();
    return self;
}
}  // namespace detail

namespace detail {
// The annotations of a definition: a text among them is the doc, as
// nanobind takes it; every other one goes to nanobind.
template <typename E>
inline constexpr bool is_doc = std::is_same_v<std::decay_t<E>, const char*> || std::is_same_v<std::decay_t<E>, char*>;

template <typename... Extra>
const char* doc_of(const char* fallback, const Extra&... extra) {
    const char* doc = fallback;
    (
        [&](const auto& e) {
            if constexpr (is_doc<decltype(e)>)
                doc = e;
        }(extra),
        ...);
    return doc;
}

// A parameter accepts None, as a Python parameter does: nanobind refuses
// None for an object parameter unless told otherwise.  Typed parameters
// (text, numbers) still refuse it through their own conversion.
template <uint32_t F, bool L>
auto accepting_none(const nb::arg_t<F, L>& a) {
    return nb::arg_t<F | nb::detail::cast_flags::accepts_none, L>(a);
}
template <uint32_t F, bool L>
auto accepting_none(const nb::arg_v_t<F, L>& a) {
    return nb::arg_v_t<F | nb::detail::cast_flags::accepts_none, L>(a, nb::object(a.value));
}
template <typename E>
const E& accepting_none(const E& e) {
    return e;
}

template <typename E>
auto nanobind_extra(const E& e) {
    static_assert(!std::is_same_v<std::decay_t<E>, std::nullptr_t>,
                  "a definition without a doc leaves the doc out: no nullptr among the annotations");
    if constexpr (is_doc<E>)
        return std::tuple<>();
    else
        return std::make_tuple(accepting_none(e));
}
}  // namespace detail

// Bind the arguments of a raw vectorcall (after self) to `count` named
// slots, the first `required` of them required, with the interpreter's
// messages; false with the error set when they do not fit.  Unfilled
// optional slots of `out` stay as they were.
inline bool bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const char* const* slots, int count, int required, PyObject** out) {
    constexpr int max_slots = 16;
    if (count > max_slots) {
        PyErr_Format(PyExc_SystemError, "%s(): too many parameters to bind", fname);
        return false;
    }
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd were given", fname, count + 1,
                     count == 0 ? "" : "s", nargs + 1);
        return false;
    }
    bool filled[max_slots] = {};
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        out[i] = args[i];
        filled[i] = true;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        int slot = -1;
        for (int j = 0; j < count; ++j) {
            if (PyUnicode_CompareWithASCIIString(key, slots[j]) == 0) {
                slot = j;
                break;
            }
        }
        if (slot < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname, key);
            return false;
        }
        if (filled[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, slots[slot]);
            return false;
        }
        out[slot] = args[nargs + k];
        filled[slot] = true;
    }
    for (int j = 0; j < required; ++j) {
        if (!filled[j]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument: '%s'", fname, slots[j]);
            return false;
        }
    }
    return true;
}

// A raw vectorcall entry point whose arguments all bind to the named
// `slots`, every one required: runs `body(a)` on the bound arguments, with
// C++ failures turned into the interpreter's; nullptr with the error set
// when the arguments do not fit.
template <std::size_t N, typename F>
PyObject* bound_call(const char* fname, const char* const (&slots)[N], PyObject* const* args, size_t nargsf,
                     PyObject* kwnames, F&& body) noexcept {
    return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* a[N] = {};
        if (!bind_args(fname, args, PyVectorcall_NARGS(nargsf), kwnames, slots, (int)N, (int)N, a))
            return nullptr;
        return body(a);
    });
}

// Wrap an existing callable (for example a nanobind function).
inline nb::object wrap_function(nb::handle target, const FunctionInfo& info) {
    return detail::new_function(target.ptr(), detail::function_forward, nullptr, info);
}

// A function whose calls go straight to `call`, which receives the Function
// object itself as its first argument (read `data` from it).  `call` must not
// let C++ exceptions escape: wrap its body in tk::guarded.
inline nb::object raw_function(vectorcallfunc call, const FunctionInfo& info, void* data = nullptr) {
    return detail::new_function(nullptr, call, data, info);
}

// A function from any C++ callable; `extra` are nanobind annotations such as
// nb::arg("name") = default, which give keyword names and defaults, and the
// doc as a text, as nanobind takes it (it replaces info.doc):
//   tk::function(info, f, "Doc.", nb::arg("x"), nb::arg("y") = 0)
// Every parameter accepts None, as a Python parameter does.
template <typename F, typename... Extra>
nb::object function(FunctionInfo info, F&& f, const Extra&... extra) {
    info.doc = detail::doc_of(info.doc, extra...);
    nb::object target = std::apply(
        [&](const auto&... rest) { return nb::cpp_function(std::forward<F>(f), nb::name(info.name), rest...); },
        std::tuple_cat(detail::nanobind_extra(extra)...));
    return wrap_function(target, info);
}

// Mark a function so that asyncio.iscoroutinefunction (and, on interpreters
// that support markers, inspect.iscoroutinefunction) accept it.
inline void mark_coroutine_function(nb::handle func) {
    nb::object coroutines = nb::module_::import_("asyncio.coroutines");
    if (nb::hasattr(coroutines, "_is_coroutine"))
        func.attr("_is_coroutine") = coroutines.attr("_is_coroutine");
    nb::object inspect = nb::module_::import_("inspect");
    if (nb::hasattr(inspect, "markcoroutinefunction"))
        inspect.attr("markcoroutinefunction")(func);
}

}  // namespace ombix::tk
