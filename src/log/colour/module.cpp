// ombix.log.colour: ANSI escape tables and the colourizing log formatters.
#include "colour.hpp"

namespace ombix::colour {
tk::ModuleGlobals globals;
}

OMBIX_MODULE(colour, m) {
    ombix::colour::globals.bind(m);
    ombix::colour::define_palette(m);
    ombix::colour::define_formatters(m);
}
