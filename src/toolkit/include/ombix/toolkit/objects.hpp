#pragma once
// The interpreter's protocols on any object, for C++ code: truth value,
// membership, attributes with a default, module attributes, special-method
// and type lookup, stepping iterators and `from module import name`, with
// failures raised as the interpreter raises them.  With nanobind's own
// (nb::getattr, nb::setattr, nb::iter, nb::hasattr, nb::isinstance) these
// are the wrappers module code uses instead of the C API, so that each rule
// (which error, which fast path) is written once.

#include <nanobind/nanobind.h>

#include <cstdint>
#include <string_view>

#include "dict_watch.hpp"
#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// bool(obj).
inline bool truth(nb::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0)
        rethrow();
    return r != 0;
}

// `item in container`.
inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0)
        rethrow();
    return r != 0;
}

// str(obj), for any object or accessor.  (nb::str(obj.attr("x")) does not
// convert: it takes the attribute's value as a str unchecked.)
inline nb::str str_of(nb::handle obj) { return nb::str(obj); }

// `key in container` for a text key.
inline bool contains(nb::handle container, const char* key) { return contains(container, nb::str(key)); }

// The interpreter's lookup that reports a missing attribute without making
// an AttributeError first (its generic lookup raises none): 1 with a new
// reference in `*out`, 0 when there is none, -1 with an error set.
inline int optional_attr(PyObject* obj, PyObject* name, PyObject** out) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, out);
#else
    return _PyObject_LookupAttr(obj, name, out);
#endif
}

// getattr(obj, name, default): only AttributeError selects the default;
// any other failure (a non-text name gives TypeError) propagates.
inline nb::object getattr_or(nb::handle obj, nb::handle name, nb::handle fallback) {
    PyObject* r = nullptr;
    int found = optional_attr(obj.ptr(), name.ptr(), &r);
    if (found < 0)
        throw nb::python_error();
    if (found)
        return nb::steal(r);
    return nb::borrow(fallback);
}

// An attribute of a module: read from its namespace directly when it is a
// plain module (the same result as the attribute lookup, without the type
// walk), else through the attribute lookup.
inline nb::object module_attr(nb::handle module, nb::handle name) {
    if (Py_TYPE(module.ptr()) == &PyModule_Type) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());
        if (v)
            return nb::borrow(v);
        if (PyErr_Occurred())
            rethrow();
    }
    return nb::getattr(module, name);
}

// `from module import name`: a missing name is the interpreter's
// ImportError ("cannot import name ..." with the module's name and file),
// not an AttributeError.
inline nb::object import_from(nb::handle module, const char* name) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), name);
    if (value)
        return nb::steal(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        rethrow();
    PyErr_Clear();
    nb::object module_name = getattr_or(module, nb::str("__name__"), nb::str("<unknown module name>"));
    nb::object file = getattr_or(module, nb::str("__file__"), nb::none());
    nb::object text = file.is_none()
                          ? nb::str("cannot import name {!r} from {!r} (unknown location)").format(nb::str(name),
                                                                                                   module_name)
                          : nb::str("cannot import name {!r} from {!r} ({})").format(nb::str(name), module_name, file);
    PyErr_SetImportError(text.ptr(), module_name.ptr(), file.ptr());
    rethrow();
}

// `from module import name` with the module named absolutely.
inline nb::object import_from(const char* module, const char* name) {
    return import_from(nb::module_::import_(module), name);
}

// The attribute `name` of type `tp` as found along its MRO, without binding
// (borrowed), or null; no error is set.
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) noexcept { return _PyType_Lookup(tp, name); }

// The attribute dictionary `o` has now (borrowed), or null: an object that
// keeps none, or one that keeps it in a slot of its own (a dictionary
// offset) and has none yet.  An instance whose class lets the interpreter
// manage its attributes (a class statement's) gets one made here when it
// has none yet, as reading its `__dict__` would: that allocates.  No error
// is set.
inline PyObject* current_dict(PyObject* o) noexcept {
    PyObject** dp = _PyObject_GetDictPtr(o);
    return dp ? *dp : nullptr;
}

// obj.__dict__ = d for an instance whose class keeps the generic attribute
// storage.  (On 3.13 the generic setter leaves an object's inline values in
// force, hiding the new dictionary from attribute lookups; the class's own
// __dict__ descriptor replaces them.)  `dict_attr`, when given, keeps the
// class's descriptor between calls: one per call site, whose objects are
// mostly of one class.  -1 with an error set on failure.
inline int set_instance_dict(PyObject* obj, PyObject* d, [[maybe_unused]] TypeAttr* dict_attr = nullptr) {
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MANAGED_DICT) {
        static PyObject* key = PyUnicode_InternFromString("__dict__");
        PyObject* descr = dict_attr ? dict_attr->get(Py_TYPE(obj), key) : _PyType_Lookup(Py_TYPE(obj), key);
        if (descr && Py_TYPE(descr)->tp_descr_set)
            return Py_TYPE(descr)->tp_descr_set(descr, obj, d);
    }
#endif
    return PyObject_GenericSetDict(obj, d, nullptr);
}

// d[key] of a dict, borrowed, or null when absent (no error set); an error
// raised by the lookup (a key's comparison) propagates.
inline PyObject* dict_item(PyObject* d, PyObject* key) {
    PyObject* v = PyDict_GetItemWithError(d, key);
    if (!v && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

// mapping.get(key) and mapping.get(key, fallback); a plain dict's own `get`
// is its item lookup, made without a call.
inline nb::object mapping_get(nb::handle mapping, PyObject* key) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return mapping.attr("get")(nb::handle(key));
    PyObject* value = dict_item(mapping.ptr(), key);
    return value ? nb::borrow(value) : nb::none();
}
inline nb::object mapping_get(nb::handle mapping, PyObject* key, nb::handle fallback) {
    if (!PyDict_CheckExact(mapping.ptr()))
        return mapping.attr("get")(nb::handle(key), fallback);
    PyObject* value = dict_item(mapping.ptr(), key);
    return nb::borrow(value ? value : fallback.ptr());
}

// The special method `name` of `obj`, looked up on its type and bound to it
// as the interpreter does for statements and operators (the instance
// __dict__ is not consulted); an invalid object when the type has none.
inline nb::object lookup_special(nb::handle obj, const char* name) {
    nb::object key = check(PyUnicode_InternFromString(name));
    PyObject* descr = type_lookup(Py_TYPE(obj.ptr()), key.ptr());
    if (!descr)
        return nb::object();
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (!get)
        return nb::borrow(descr);
    return check(get(descr, obj.ptr(), (PyObject*)Py_TYPE(obj.ptr())));
}

// The next item of an iterator, or an invalid object at its end (an error
// raised by the iterator propagates).
inline nb::object next_or_end(nb::handle it) {
    PyObject* item = PyIter_Next(it.ptr());
    if (item)
        return nb::steal(item);
    if (PyErr_Occurred())
        rethrow();
    return nb::object();
}

// A function of a built-in module as its module definition lists it: the
// C function itself, which names and attributes cannot replace.  A
// built-in function object is "that function" when it calls the same C
// function, whichever instance of the module made it; a patch that swaps
// the definition's C function in place moves both alike.
class ModuleFunction {
  public:
    // Finds `name` in the definition of `module`; none is found for a
    // module without a definition (no error is set).
    void find(PyObject* module, const char* name) noexcept {
        def_ = nullptr;
        PyModuleDef* module_def = PyModule_Check(module) ? PyModule_GetDef(module) : nullptr;
        for (PyMethodDef* m = module_def ? module_def->m_methods : nullptr; m && m->ml_name; ++m)
            if (std::string_view(m->ml_name) == name)
                def_ = m;
        PyErr_Clear();
    }
    bool is(PyObject* fn) const noexcept {
        return def_ && fn && PyCFunction_Check(fn) && PyCFunction_GetFunction(fn) == def_->ml_meth;
    }

  private:
    const PyMethodDef* def_ = nullptr;
};

// The object a weak reference refers to (borrowed), or None once it is gone.
inline PyObject* weak_target(PyObject* ref) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* target = nullptr;
    if (PyWeakref_GetRef(ref, &target) <= 0) {
        PyErr_Clear();
        return Py_None;
    }
    Py_DECREF(target);  // the caller holds the reference, which keeps it
    return target;
#else
    return PyWeakref_GET_OBJECT(ref);
#endif
}

// type.__call__(cls, *args, **kwargs) from vectorcall arguments, through
// the metaclass's call slot: for a class whose own vectorcall handles the
// common case and hands every other call to the generic one.
inline PyObject* type_slot_call(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ternaryfunc call = Py_TYPE(cls)->tp_call;
    if (!call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(cls)->tp_name);
        return nullptr;
    }
    PyObject* tuple = PyTuple_New(nargs);
    if (!tuple)
        return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i)
        PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject* kwargs = nullptr;
    if (kwnames && PyTuple_GET_SIZE(kwnames)) {
        kwargs = PyDict_New();
        for (Py_ssize_t i = 0; kwargs && i < PyTuple_GET_SIZE(kwnames); ++i)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                Py_CLEAR(kwargs);
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject* result = nullptr;
    if (!Py_EnterRecursiveCall(" while calling a Python object")) {
        result = call(cls, tuple, kwargs);
        Py_LeaveRecursiveCall();
        if (!result && !PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", cls);
    }
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return result;
}

// next(it): the end raises StopIteration, as the builtin does; an object
// that is no iterator is a TypeError.
inline nb::object next(nb::handle it) {
    iternextfunc f = Py_TYPE(it.ptr())->tp_iternext;
    if (!f || !PyIter_Check(it.ptr())) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not an iterator", Py_TYPE(it.ptr())->tp_name);
        rethrow();
    }
    PyObject* r = f(it.ptr());
    if (!r) {
        if (!PyErr_Occurred())
            PyErr_SetNone(PyExc_StopIteration);
        rethrow();
    }
    return nb::steal(r);
}

}  // namespace ombix::tk
