// Palette and the three escape-sequence enumerations (Style, FgColour,
// BgColour); Palette is their mixin, so every member can paint text.
#include <array>
#include <string>

#include "colour.hpp"

namespace ombix::colour {
namespace {

constexpr const char* ESC = "\x1b";

// The background code of each colour is its foreground code plus 10.
struct Entry {
    const char* name;
    int fg;
    int bg;
};

// Standard colours, then the bright ones in the same colour order.
constexpr std::array<Entry, 16> COLOURS{{
    {"BLACK", 30, 40},          {"RED", 31, 41},          {"GREEN", 32, 42},
    {"YELLOW", 33, 43},         {"BLUE", 34, 44},         {"MAGENTA", 35, 45},
    {"CYAN", 36, 46},           {"WHITE", 37, 47},        {"BRIGHT_BLACK", 90, 100},
    {"BRIGHT_RED", 91, 101},    {"BRIGHT_GREEN", 92, 102}, {"BRIGHT_YELLOW", 93, 103},
    {"BRIGHT_BLUE", 94, 104},   {"BRIGHT_MAGENTA", 95, 105}, {"BRIGHT_CYAN", 96, 106},
    {"BRIGHT_WHITE", 97, 107},
}};

// For example, code 31 gives ESC "[31m".
nb::str sgr(int code) { return nb::str((std::string(ESC) + "[" + std::to_string(code) + "m").c_str()); }

// Style is read from the module globals at each call, so a patched Style is honoured.
nb::object reset_value() { return globals["Style"].attr("RESET").attr("value"); }

// Falsy arguments such as None are skipped. With no truthy ones the result is the empty string.
nb::object mix(nb::handle, nb::args colours) {
    nb::object result = nb::str("");
    for (nb::handle c : colours)
        if (tk::truth(c))
            result = result + c.attr("value");
    return result;
}

}  // namespace

void define_palette(nb::module_& m) {
    tk::PyClass palette(m, "Palette", {nb::handle((PyObject*)&PyBaseObject_Type)},
                        "The ANSI painting operations that every member of Style, FgColour and BgColour has.");
    // For example, FgColour.RED.apply("x") gives ESC[31m, then x, then ESC[0m ESC[39m.
    palette.def(
        "apply",
        [](nb::handle self, nb::handle msg) { return self.attr("value") + msg + reset_value(); },
        "Returns `msg` between this member's escape sequence and the reset sequence.", nb::arg("self"),
        nb::arg("msg"));
    palette.def_classmethod("mix", &mix, "mixes multiple colors together and return one color code", nb::arg("cls"),
                            nb::arg("colours"));
    palette.def_classmethod(
        "paint",
        [](nb::handle cls, nb::handle msg, nb::args colours) -> nb::object {
            // mix is called through cls, so an override of it applies. All the colours are passed,
            // and mix drops the falsy ones.
            for (nb::handle c : colours)
                if (tk::truth(c))
                    return cls.attr("mix")(*colours) + msg + reset_value();
            return nb::borrow(msg);
        },
        "Returns `msg` painted with the truthy `colours` and one reset; `msg` itself without any.",
        nb::arg("cls"), nb::arg("msg"), nb::arg("colours"));

    nb::object enum_base = nb::module_::import_("enum").attr("Enum");
    // Palette comes before Enum in the bases, so each member has apply, mix and paint.
    nb::tuple bases = tk::make_bases({palette.type(), enum_base});

    // The reset turns off all attributes and then restores the default foreground colour.
    std::string reset = std::string(ESC) + "[0m" + ESC + "[39m";
    tk::make_enum(m, "Style", bases,
                  {{"BOLD", sgr(1)}, {"LIGHT", sgr(2)}, {"RESET", nb::str(reset.c_str())}},
                  "ANSI text attributes: BOLD, LIGHT, and RESET (all attributes and the foreground colour).");

    // Both enumerations take the same member names, in COLOURS order.
    std::vector<tk::EnumMember> fg, bg;
    for (const Entry& e : COLOURS) {
        fg.push_back({e.name, sgr(e.fg)});
        bg.push_back({e.name, sgr(e.bg)});
    }
    tk::make_enum(m, "FgColour", bases, fg, "ANSI foreground colours: the eight standard ones, then their BRIGHT_ twins.");
    tk::make_enum(m, "BgColour", bases, bg, "ANSI background colours: the eight standard ones, then their BRIGHT_ twins.");
}

}  // namespace ombix::colour
