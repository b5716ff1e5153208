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
// tests may extend.  Every function also has a `__text_signature__`, so that
// inspect.signature and help() show its parameters: derived from the nanobind
// annotations of tk::function, or taken from a doc that begins with
// "name(params)\n--\n\n" (the interpreter's convention for C functions; the
// doc then keeps only what follows).  Arguments that do not fit are reported
// with the interpreter's own messages, counting `self` as a def does.

#include <nanobind/nanobind.h>
#include <structmember.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// The parameters of a function as a Python def declares them: the source of
// its text signature (`__text_signature__`, which inspect.signature and help
// read) and of the interpreter's own messages for arguments that do not fit.
struct Params {
    enum Kind : unsigned char { positional_only, positional, var_positional, keyword_only, var_keyword };
    struct Param {
        std::string name;
        Kind kind = positional;
        bool has_default = false;
        std::string default_text;  // as written in the signature
    };
    std::string qualname;  // the name the messages give
    std::vector<Param> list;

    // "(a, b=1, /, c, *args, d, **kw)", as inspect reads it.
    std::string text() const {
        std::string out = "(";
        bool star = false;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const Param& p = list[i];
            if (i)
                out += ", ";
            if (p.kind == keyword_only && !star) {
                out += "*, ";
                star = true;
            }
            if (p.kind == var_positional) {
                out += "*";
                star = true;
            } else if (p.kind == var_keyword) {
                out += "**";
            }
            out += p.name;
            if (p.has_default)
                out += "=" + p.default_text;
            if (p.kind == positional_only && (i + 1 == list.size() || list[i + 1].kind != positional_only))
                out += ", /";
        }
        return out + ")";
    }

    // True when the arguments fit; otherwise false with the TypeError the
    // interpreter raises for a def with these parameters.
    bool fit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const;
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* target;  // the C++ callable the call is forwarded to (or null)
    void* data;        // free for raw implementations
    Params* params;    // the parameters of a forwarded call (owned), or null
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

// The interpreter's messages for arguments that do not fit a def (the same
// texts, counts and plurals as its own argument binding).
inline void too_many_positional(const char* fname, Py_ssize_t argcount, Py_ssize_t defcount, Py_ssize_t given,
                                Py_ssize_t kwonly_given) {
    std::string sig = defcount ? "from " + std::to_string(argcount - defcount) + " to " + std::to_string(argcount)
                               : std::to_string(argcount);
    bool plural = defcount ? true : argcount != 1;
    std::string kwonly;
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    PyErr_Format(PyExc_TypeError, "%s() takes %s positional argument%s but %zd%s %s given", fname, sig.c_str(),
                 plural ? "s" : "", given, kwonly.c_str(), given == 1 && !kwonly_given ? "was" : "were");
}

inline void missing_arguments(const char* fname, const char* kind, const std::vector<const char*>& names) {
    std::string list;
    std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            list += n == 2 ? " and " : (i + 1 == n ? ", and " : ", ");
        list += std::string("'") + names[i] + "'";
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required %s argument%s: %s", fname, (int)n, kind,
                 n == 1 ? "" : "s", list.c_str());
}

inline bool name_is(PyObject* key, const std::string& name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name.c_str()) == 0;
}
}  // namespace detail

inline bool Params::fit(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
    (void)args;
    const char* fname = qualname.c_str();
    const std::size_t n = list.size();
    Py_ssize_t npos = 0, defcount = 0;
    bool varargs = false, varkw = false;
    for (const Param& p : list) {
        if (p.kind == positional_only || p.kind == positional) {
            ++npos;
            defcount += p.has_default;
        }
        varargs |= p.kind == var_positional;
        varkw |= p.kind == var_keyword;
    }
    std::vector<char> filled(n, 0);
    for (Py_ssize_t i = 0; i < nargs && i < npos; ++i)
        filled[(std::size_t)i] = 1;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::size_t slot = n;
        for (std::size_t j = 0; j < n && slot == n; ++j)
            if ((list[j].kind == positional || list[j].kind == keyword_only) && detail::name_is(key, list[j].name))
                slot = j;
        if (slot == n) {
            if (varkw)
                continue;
            std::string posonly;
            for (Py_ssize_t k2 = 0; k2 < nkw; ++k2)
                for (const Param& p : list)
                    if (p.kind == positional_only && detail::name_is(PyTuple_GET_ITEM(kwnames, k2), p.name))
                        posonly += (posonly.empty() ? "" : ", ") + p.name;
            if (!posonly.empty())
                PyErr_Format(PyExc_TypeError,
                             "%s() got some positional-only arguments passed as keyword arguments: '%s'", fname,
                             posonly.c_str());
            else
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", fname, key);
            return false;
        }
        if (filled[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname,
                         list[slot].name.c_str());
            return false;
        }
        filled[slot] = 1;
    }
    if (nargs > npos && !varargs) {
        Py_ssize_t kwonly_given = 0;
        for (std::size_t j = 0; j < n; ++j)
            kwonly_given += list[j].kind == keyword_only && filled[j];
        detail::too_many_positional(fname, npos, defcount, nargs, kwonly_given);
        return false;
    }
    std::vector<const char*> missing;
    for (std::size_t j = 0; j < (std::size_t)npos; ++j)
        if (!filled[j] && !list[j].has_default)
            missing.push_back(list[j].name.c_str());
    if (!missing.empty()) {
        detail::missing_arguments(fname, "positional", missing);
        return false;
    }
    for (std::size_t j = 0; j < n; ++j)
        if (list[j].kind == keyword_only && !filled[j] && !list[j].has_default)
            missing.push_back(list[j].name.c_str());
    if (!missing.empty()) {
        detail::missing_arguments(fname, "keyword-only", missing);
        return false;
    }
    return true;
}

namespace detail {

// A forwarded call whose arguments the target refused: when they do not fit
// the parameters at all, the interpreter's message replaces the target's
// (nanobind names no count, only the types it would accept).
inline PyObject* function_forward(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = (FunctionObject*)self;
    PyObject* r = PyObject_Vectorcall(f->target, args, nargsf, kwnames);
    if (r || !f->params || !PyErr_ExceptionMatches(PyExc_TypeError))
        return r;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* raised = PyErr_GetRaisedException();
    if (f->params->fit(args, PyVectorcall_NARGS(nargsf), kwnames))
        PyErr_SetRaisedException(raised);
    else
        Py_XDECREF(raised);
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (f->params->fit(args, PyVectorcall_NARGS(nargsf), kwnames)) {
        PyErr_Restore(type, value, traceback);
    } else {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
    }
#endif
    return nullptr;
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
    delete ((FunctionObject*)self)->params;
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
    const char* signature = nullptr;   // text signature, "(self, record)"; else from the doc's first line
};

namespace detail {
// A doc that begins with "name(params)\n--\n\n": the length of the
// signature's "(params)" part after the name, else 0.
inline std::size_t doc_signature_length(const char* doc, const char* name) {
    if (!doc)
        return 0;
    std::string_view d(doc), n(name);
    if (d.substr(0, n.size()) != n || d.substr(n.size(), 1) != "(")
        return 0;
    std::size_t end = d.find(")\n--\n\n", n.size());
    return end == std::string_view::npos ? 0 : end + 1 - n.size();
}

inline nb::object new_function(PyObject* target, vectorcallfunc call, void* data, const FunctionInfo& info,
                               Params* params = nullptr) {
    std::unique_ptr<Params> owned(params);
    PyTypeObject* tp = function_type();
    auto* f = PyObject_GC_New(FunctionObject, tp);
    if (!f)
        throw nb::python_error();
    f->vectorcall = call;
    f->dict = nullptr;
    f->target = Py_XNewRef(target);
    f->data = data;
    f->params = owned.release();
    nb::object self = nb::steal((PyObject*)f);
    f->dict = PyDict_New();
    if (!f->dict)
        throw nb::python_error();
    PyObject_GC_Track((PyObject*)f);
    nb::dict d = nb::borrow<nb::dict>(f->dict);
    d["__name__"] = nb::str(info.name);
    d["__qualname__"] = nb::str(info.qualname ? info.qualname : info.name);
    d["__module__"] = info.module.is_valid() ? nb::borrow(info.module) : nb::none();
    const char* doc = info.doc;
    std::size_t sig_len = doc_signature_length(doc, info.name);
    nb::object text_signature = nb::none();
    if (info.signature) {
        text_signature = nb::str(info.signature);
    } else if (sig_len) {
        text_signature = nb::str(doc + std::strlen(info.name), sig_len);
    } else if (f->params) {
        std::string text = f->params->text();
        text_signature = nb::str(text.c_str(), text.size());
    }
    if (sig_len) {
        doc += std::strlen(info.name) + sig_len + 5;  // past ")\n--\n\n"
        if (!*doc)
            doc = nullptr;
    }
    d["__doc__"] = doc ? nb::object(nb::str(doc)) : nb::none();
    d["__text_signature__"] = text_signature;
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

namespace detail {
// The parameter types of a C++ callable (function, function pointer,
// lambda or other object with one call operator).
template <typename... A>
struct arg_types {
    using type = std::tuple<A...>;
};
template <typename F, typename = void>
struct callable_args : callable_args<decltype(&F::operator())> {};
template <typename R, typename... A>
struct callable_args<R (*)(A...)> : arg_types<A...> {};
template <typename R, typename... A>
struct callable_args<R (*)(A...) noexcept> : arg_types<A...> {};
template <typename R, typename... A>
struct callable_args<R(A...)> : arg_types<A...> {};
template <typename C, typename R, typename... A>
struct callable_args<R (C::*)(A...)> : arg_types<A...> {};
template <typename C, typename R, typename... A>
struct callable_args<R (C::*)(A...) const> : arg_types<A...> {};
template <typename C, typename R, typename... A>
struct callable_args<R (C::*)(A...) noexcept> : arg_types<A...> {};
template <typename C, typename R, typename... A>
struct callable_args<R (C::*)(A...) const noexcept> : arg_types<A...> {};

template <typename E>
inline constexpr bool is_arg_annotation = nb::detail::arg_traits<std::decay_t<E>>::is_arg;

// One nb::arg annotation into the next parameter (its name and default).
template <typename E>
void add_param(std::vector<Params::Param>& named, std::size_t& kw_only_at, const E& e) {
    using D = std::decay_t<E>;
    if constexpr (std::is_same_v<D, nb::kw_only>) {
        kw_only_at = named.size();
    } else if constexpr (is_arg_annotation<D>) {
        Params::Param p;
        p.name = e.name_ ? e.name_ : "";
        if constexpr (nb::detail::arg_traits<D>::has_default) {
            p.has_default = true;
            if (e.signature_) {
                p.default_text = e.signature_;
            } else {
                nb::object text = nb::steal(PyObject_Repr(e.value.ptr()));
                if (!text.is_valid())
                    throw nb::python_error();
                p.default_text = nb::cast<std::string>(text);
            }
        }
        named.push_back(std::move(p));
    }
}

// The parameters of tk::function(info, f, extra...) as nanobind binds them:
// the annotations name them in order (nb::args and nb::kwargs parameters
// take *name and **name); without annotations they are positional only,
// `self` first for a function defined on a class.
template <typename F, typename... Extra>
Params params_of(const FunctionInfo& info, const Extra&... extra) {
    using Args = typename callable_args<F>::type;
    constexpr std::size_t nargs = std::tuple_size_v<Args>;
    std::vector<Params::Param> named;
    std::size_t kw_only_at = nargs + 1;
    (add_param(named, kw_only_at, extra), ...);
    Params params;
    params.qualname = info.qualname ? info.qualname : info.name;
    bool annotated = !named.empty();
    bool method = std::string_view(params.qualname).find('.') != std::string_view::npos;
    std::size_t i = 0;
    bool after_star = false;
    auto add = [&](auto type_tag) {
        using A = std::decay_t<typename decltype(type_tag)::type>;
        Params::Param p = annotated && i < named.size() ? named[i] : Params::Param{};
        if (i == kw_only_at)
            after_star = true;
        if constexpr (std::is_same_v<A, nb::args>) {
            p.kind = Params::var_positional;
            if (p.name.empty())
                p.name = "args";
            after_star = true;
        } else if constexpr (std::is_same_v<A, nb::kwargs>) {
            p.kind = Params::var_keyword;
            if (p.name.empty())
                p.name = "kwargs";
        } else if (!annotated) {
            p.kind = Params::positional_only;
            p.name = method && i == 0 ? "self" : "arg" + std::to_string(i - (method ? 1 : 0));
        } else {
            p.kind = after_star ? Params::keyword_only : Params::positional;
        }
        params.list.push_back(std::move(p));
        ++i;
    };
    std::apply([&](auto... tags) { (add(tags), ...); },
               [] <std::size_t... I>(std::index_sequence<I...>) {
                   return std::tuple<std::type_identity<std::tuple_element_t<I, Args>>...>{};
               }(std::make_index_sequence<nargs>{}));
    return params;
}
}  // namespace detail

// Bind the arguments of a raw vectorcall to `count` named slots, the first
// `required` of them required, with the interpreter's messages; false with
// the error set when they do not fit.  `skipped` leading arguments (a self
// that the caller took off before) count in the messages as a def counts
// them.  Unfilled optional slots of `out` stay as they were.
inline bool bind_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const char* const* slots, int count, int required, PyObject** out, int skipped = 1) {
    constexpr int max_slots = 16;
    if (count > max_slots) {
        PyErr_Format(PyExc_SystemError, "%s(): too many parameters to bind", fname);
        return false;
    }
    bool filled[max_slots] = {};
    for (Py_ssize_t i = 0; i < nargs && i < count; ++i) {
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
    if (nargs > count) {
        detail::too_many_positional(fname, count + skipped, count - required, nargs + skipped, 0);
        return false;
    }
    for (int j = 0; j < required; ++j) {
        if (!filled[j]) {
            std::vector<const char*> missing;
            for (int i = j; i < required; ++i)
                if (!filled[i])
                    missing.push_back(slots[i]);
            detail::missing_arguments(fname, "positional", missing);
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
        if (!bind_args(fname, args, PyVectorcall_NARGS(nargsf), kwnames, slots, (int)N, (int)N, a, 0))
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
    auto* params = new Params(detail::params_of<std::decay_t<F>>(info, extra...));
    nb::object target = std::apply(
        [&](const auto&... rest) { return nb::cpp_function(std::forward<F>(f), nb::name(info.name), rest...); },
        std::tuple_cat(detail::nanobind_extra(extra)...));
    return detail::new_function(target.ptr(), detail::function_forward, nullptr, info, params);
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
