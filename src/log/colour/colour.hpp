#pragma once
// Definitions shared by the files of the colour module.
#include <ombix/toolkit/toolkit.hpp>

namespace ombix::colour {
namespace nb = nanobind;

// The module's namespace: Palette, Style, FgColour and BgColour are read
// from it at call time, so a patched module attribute is honoured.
extern tk::ModuleGlobals globals;

void define_palette(nb::module_& m);
void define_formatters(nb::module_& m);

}  // namespace ombix::colour
