#pragma once
// Module initialisation helpers.
//
// OMBIX_MODULE(leaf, m) defines the module's initialisation entry point (the
// module is named by where it is imported from, e.g. ombix.log.colour).
// `import_sibling` performs the relative imports a module makes of the
// package's other deliverables ("..colour" from ombix.log.zarvo).

#include <nanobind/nanobind.h>

#include <string>

#include "errors.hpp"

namespace ombix::tk {
namespace nb = nanobind;

// Common set-up of every module of the package.  Module-level classes live
// for the whole process, so nanobind's leak report at exit is noise.  A C++
// runtime failure in a function nanobind wraps is raised in the
// interpreter's wording (see translate_cpp_exception), not the runtime's.
inline void init_module(nb::module_&) {
    nb::set_leak_warnings(false);
    nb::register_exception_translator(translate_cpp_exception);
}

// importlib.import_module(relative, package of `module`).
inline nb::object import_sibling(nb::handle module, const char* relative) {
    nb::object importlib = nb::module_::import_("importlib");
    nb::object package = module.attr("__name__").attr("rpartition")(".")[0];
    return importlib.attr("import_module")(nb::str(relative), package);
}

}  // namespace ombix::tk

// Like NB_MODULE, except that a failure while the module loads reaches the
// importer as it was raised (an OSError stays an OSError) instead of being
// wrapped in a generic ImportError.
#define OMBIX_MODULE(leaf, m)                                                          \
    static void ombix_module_body(nanobind::module_& m);                               \
    static int ombix_module_exec(PyObject* module) {                                   \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);  \
        if (!nanobind::detail::internals)                                              \
            return -1;                                                                 \
        try {                                                                          \
            nanobind::module_ m = nanobind::borrow<nanobind::module_>(module);         \
            ::ombix::tk::init_module(m);                                               \
            ombix_module_body(m);                                                      \
            return 0;                                                                  \
        } catch (...) {                                                                \
            ::ombix::tk::set_error_from_current_exception();                           \
            return -1;                                                                 \
        }                                                                              \
    }                                                                                  \
    static PyObject* ombix_module_def = nullptr;                                       \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject* PyInit_##leaf(void);               \
    extern "C" PyObject* PyInit_##leaf(void) {                                         \
        nanobind::detail::init_singletons();                                           \
        if (!nanobind::detail::nb_backend_init(#leaf))                                 \
            return nullptr;                                                            \
        if (!ombix_module_def)                                                         \
            ombix_module_def = NB_CALL(module_new)(#leaf, nullptr, (void*)ombix_module_exec, \
                                                   NB_ABI_MINOR_TAG);                  \
        return ombix_module_def;                                                       \
    }                                                                                  \
    static void ombix_module_body(nanobind::module_& m)
