#pragma once
// Python classes on Python bases, created at module initialisation.
//
// Classes of this package derive from the interpreter's own classes
// (logging.Formatter, logging.LogRecord, handlers, dict, UserDict, argparse
// formatters, web.Application, classes of sibling modules).  PyClass creates
// such a class the way a class statement does (types.new_class: metaclass,
// __prepare__ and __init_subclass__ all apply), with the right __module__,
// __qualname__ and __doc__, and then gives it C++ methods, class methods,
// static methods and properties.  Instances keep all their state in their
// __dict__, like those of a class written in Python; `super` gives the
// cooperative call to the next class in the method resolution order.
//
//   tk::PyClass cls(m, "ColourizingFormatter", {logging.attr("Formatter")});
//   cls.def("formatMessage", [](nb::handle self, nb::handle record) {...});
//   static tk::Keep ColourizingFormatter = cls.type();

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "function.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// A reference held for the life of the process: module-level classes and
// objects that C++ code needs at call time.  Never released, so nothing is
// decremented after the interpreter has finalised.
class Keep {
  public:
    Keep() = default;
    Keep(nb::handle h) : h_(h) { h_.inc_ref(); }
    Keep& operator=(nb::handle h) {
        h.inc_ref();
        h_ = h;
        return *this;
    }
    nb::handle get() const { return h_; }
    PyObject* ptr() const { return h_.ptr(); }
    operator nb::handle() const { return h_; }
    template <typename T>
    auto attr(T&& name) const { return h_.attr(std::forward<T>(name)); }
    template <typename... Args>
    nb::object operator()(Args&&... args) const { return h_(std::forward<Args>(args)...); }
    explicit operator bool() const { return h_.is_valid(); }

  private:
    nb::handle h_;
};

// super(cls, self): attribute lookups on it start after `cls` in the MRO of
// type(self).
inline nb::object super(nb::handle cls, nb::handle self) {
    return check(PyObject_CallFunctionObjArgs((PyObject*)&PySuper_Type, cls.ptr(), self.ptr(), nullptr));
}

// Name of a module object, as text.
inline nb::object module_name(nb::handle module) { return module.attr("__name__"); }

inline nb::tuple make_bases(std::initializer_list<nb::handle> bases) {
    nb::tuple t = nb::steal<nb::tuple>(check(PyTuple_New((Py_ssize_t)bases.size())).release());
    Py_ssize_t i = 0;
    for (nb::handle b : bases)
        PyTuple_SET_ITEM(t.ptr(), i++, b.inc_ref().ptr());
    return t;
}

// Create a class as a class statement would.  `fill` receives the class
// namespace (as returned by the metaclass's __prepare__) before the class
// object exists; use it for entries that must be present at creation.
template <typename Fill>
nb::object new_class(nb::handle module, const char* name, nb::tuple bases, const char* doc, Fill&& fill,
                     nb::handle qualname_prefix = nb::handle()) {
    nb::object qualname = qualname_prefix.is_valid()
                              ? nb::object(nb::str("{}.{}").format(qualname_prefix, name))
                              : nb::object(nb::str(name));
    nb::object modname = module_name(module);
    nb::object body = nb::cpp_function([&](nb::handle ns) {
        ns["__module__"] = modname;
        ns["__qualname__"] = qualname;
        if (doc)
            ns["__doc__"] = nb::str(doc);
        fill(ns);
    });
    nb::object types = nb::module_::import_("types");
    return types.attr("new_class")(nb::str(name), bases, nb::dict(), body);
}

class PyClass {
  public:
    PyClass(nb::handle module, const char* name, std::initializer_list<nb::handle> bases, const char* doc = nullptr)
        : PyClass(module, name, make_bases(bases), doc) {}

    PyClass(nb::handle module, const char* name, nb::tuple bases, const char* doc = nullptr)
        : module_(nb::borrow(module)), name_(name) {
        type_ = new_class(module, name, bases, doc, [](nb::handle) {});
        module.attr(name) = type_;
    }

    // Wrap an existing class (to add members to a class created elsewhere,
    // for example an enumeration).
    explicit PyClass(nb::handle module, nb::handle type) : module_(nb::borrow(module)), type_(nb::borrow(type)) {
        name_ = nb::cast<std::string>(type.attr("__name__"));
    }

    // Instance method: `f` takes self first.  `extra` are the annotations
    // of tk::function: the doc as a text, nb::arg(...) for each parameter.
    //   cls.def("format", &format, "Format the record.", nb::arg("self"), nb::arg("record"));
    template <typename F, typename... Extra>
    PyClass& def(const char* name, F&& f, const Extra&... extra) {
        type_.attr(name) = function(info(name), std::forward<F>(f), extra...);
        return *this;
    }

    // Instance method with a raw vectorcall (self is args[0]).  Its doc
    // declares the parameters on a first line of their own, as the
    // interpreter's C functions do (tk::bind_args binds them):
    //   cls.def_raw("format", &format_raw, "format(self, record)\n--\n\nFormats the record.");
    PyClass& def_raw(const char* name, vectorcallfunc call, const char* doc = nullptr, void* data = nullptr) {
        type_.attr(name) = raw_function(call, info(name, doc), data);
        return *this;
    }

    // Class method: `f` takes the class first.
    template <typename F, typename... Extra>
    PyClass& def_classmethod(const char* name, F&& f, const Extra&... extra) {
        nb::object fn = function(info(name), std::forward<F>(f), extra...);
        type_.attr(name) = check(PyClassMethod_New(fn.ptr()));
        return *this;
    }

    template <typename F, typename... Extra>
    PyClass& def_staticmethod(const char* name, F&& f, const Extra&... extra) {
        nb::object fn = function(info(name), std::forward<F>(f), extra...);
        type_.attr(name) = check(PyStaticMethod_New(fn.ptr()));
        return *this;
    }

    // Instance method that asyncio accepts as a coroutine function; `f`
    // returns a tk::Coro (see coroutine.hpp).
    template <typename F, typename... Extra>
    PyClass& def_coroutine(const char* name, F&& f, const Extra&... extra) {
        nb::object fn = function(info(name), std::forward<F>(f), extra...);
        mark_coroutine_function(fn);
        type_.attr(name) = fn;
        return *this;
    }

    // Read-only property: `get` takes self.
    template <typename G>
    PyClass& def_property(const char* name, G&& get, const char* doc = nullptr) {
        nb::object fget = function(info(name), std::forward<G>(get), nb::arg("self"));
        type_.attr(name) = property()(fget, nb::none(), nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
        return *this;
    }

    // Read-write property: `set` takes self and the value (None included).
    template <typename G, typename S>
    PyClass& def_property(const char* name, G&& get, S&& set, const char* doc = nullptr) {
        nb::object fget = function(info(name), std::forward<G>(get), nb::arg("self"));
        nb::object fset = function(info(name), std::forward<S>(set), nb::arg("self"), nb::arg("value"));
        type_.attr(name) = property()(fget, fset, nb::none(), doc ? nb::object(nb::str(doc)) : nb::none());
        return *this;
    }

    // Plain class attribute.
    PyClass& attr(const char* name, nb::handle value) {
        type_.attr(name) = value;
        return *this;
    }

    const nb::object& type() const { return type_; }
    operator nb::handle() const { return type_; }

    // Names of a function defined on this class (for tk::function).
    FunctionInfo info(const char* name, const char* doc = nullptr) {
        qualnames_.push_back(name_ + "." + name);
        return FunctionInfo{name, qualnames_.back().c_str(), type_.attr("__module__"), doc};
    }

  private:
    static nb::object property() { return nb::module_::import_("builtins").attr("property"); }

    nb::object module_;
    nb::object type_;
    std::string name_;
    std::vector<std::string> qualnames_;  // FunctionInfo borrows; copied into Python at creation
};

// A module-level function with exact name and doc (annotations as for
// PyClass::def).
template <typename F, typename... Extra>
nb::object def_function(nb::handle module, const char* name, F&& f, const Extra&... extra) {
    nb::object fn = function(FunctionInfo{name, name, module_name(module)}, std::forward<F>(f), extra...);
    module.attr(name) = fn;
    return fn;
}

// Module globals read at call time, so that code (and tests) that patch a
// module attribute are honoured by C++ code of that module.
class ModuleGlobals {
  public:
    ModuleGlobals() = default;
    explicit ModuleGlobals(nb::handle module) : module_(module) {}
    void bind(nb::handle module) { module_ = module; }
    nb::object operator[](const char* name) const { return module_.attr(name); }
    nb::handle module() const { return module_; }

  private:
    Keep module_;
};

}  // namespace ombix::tk

namespace nanobind::detail {
// A tk::Keep passes to Python calls as the object it holds.
template <>
struct type_caster<ombix::tk::Keep> {
    NB_TYPE_CASTER(ombix::tk::Keep, const_name("object"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        value = src;
        return true;
    }
    static handle from_cpp(const ombix::tk::Keep& k, rv_policy, cleanup_list*) noexcept {
        return k.get().inc_ref();
    }
};
}  // namespace nanobind::detail
