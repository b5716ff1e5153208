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
// for the whole process, so nanobind's leak report at exit is noise.
inline void init_module(nb::module_&) { nb::set_leak_warnings(false); }

// importlib.import_module(relative, package of `module`).
inline nb::object import_sibling(nb::handle module, const char* relative) {
    nb::object importlib = nb::module_::import_("importlib");
    nb::object package = module.attr("__name__").attr("rpartition")(".")[0];
    return importlib.attr("import_module")(nb::str(relative), package);
}

}  // namespace ombix::tk

#define OMBIX_MODULE(leaf, m)                \
    static void ombix_module_body(nanobind::module_& m); \
    NB_MODULE(leaf, m) {                     \
        ::ombix::tk::init_module(m);         \
        ombix_module_body(m);                \
    }                                        \
    static void ombix_module_body(nanobind::module_& m)
