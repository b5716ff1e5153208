#pragma once
// Definitions shared by the files of the live section translator.
#include <nanobind/stl/string.h>
#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

namespace ombix::live {
namespace nb = nanobind;
using namespace nb::literals;

// The module's namespace: `logger` is read from it at call time.
extern tk::ModuleGlobals globals;

void define_section_handler(nb::module_& m);

}  // namespace ombix::live
