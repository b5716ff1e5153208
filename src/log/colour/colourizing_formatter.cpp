// ColourizingFormatter and ColouredLogLevelFormatter: put an ANSI-coloured
// copy of the message on the record as `coloured_message` just before the
// line template is filled.
#include "colour.hpp"

namespace ombix::colour {
namespace {

// The created types are kept here once define_formatters has made them, so that tk::super can
// start the method lookup past each class at call time.
tk::Keep ColourizingFormatter;
tk::Keep ColouredLogLevelFormatter;

// The member named by the record attribute `attr` (any letter case), or None.
nb::object resolve(nb::handle record, const char* attr, const char* enum_name) {
    // The attribute's text is upper-cased and looked up on the enum found in the module globals at
    // call time; a missing attribute reads as "null", giving "NULL", and a name the enum lacks
    // gives None. For example, colour "red" becomes FgColour.RED.
    nb::object name = tk::getattr_or(record, nb::str(attr), nb::str("null"));
    nb::object upper = name.attr("upper")();
    return tk::getattr_or(globals[enum_name], upper, nb::none());
}

// coloured_message is always set, because Palette.paint hands back the plain message when no
// colour is truthy. The result tells whether the record named any colour, style or background.
bool apply_colour(nb::handle, nb::handle record) {
    nb::object fg = resolve(record, "colour", "FgColour");
    nb::object bg = resolve(record, "bg_colour", "BgColour");
    nb::object style = resolve(record, "style", "Style");
    record.attr("coloured_message") = globals["Palette"].attr("paint")(record.attr("message"), fg, bg, style);
    return nb::bool_(fg) || nb::bool_(bg) || nb::bool_(style);
}

// The parent's painting runs first. When the record named its own colour, that painting stands and
// false is returned.
bool apply_level_colour(nb::handle self, nb::handle record) {
    nb::object own = tk::super(ColouredLogLevelFormatter, self).attr("_apply_colour")(record);
    if (nb::bool_(own))
        return false;
    // LEVEL_MAP is read through self, so a subclass or instance can replace it. A level not in the
    // map, such as INFO, leaves the plain message that the parent call already stored.
    nb::object brush = self.attr("LEVEL_MAP").attr("get")(record.attr("levelno"), nb::none());
    if (!nb::bool_(brush))
        return false;
    record.attr("coloured_message") = brush(record.attr("message"));
    return true;
}

}  // namespace

void define_formatters(nb::module_& m) {
    nb::object logging = nb::module_::import_("logging");

    tk::PyClass colourizing(m, "ColourizingFormatter", {logging.attr("Formatter")},
                            "A logging.Formatter that paints the message in the colours the record names.\n"
                            "\n"
                            "The painted text is the record's `coloured_message`; the colours are member names of\n"
                            "FgColour, BgColour and Style, as text in any case, in the record's `colour`,\n"
                            "`bg_colour` and `style` (for example extra={\"colour\": \"red\"}).");
    ColourizingFormatter = colourizing.type();
    colourizing.def(
        "formatMessage",
        [](nb::handle self, nb::handle record) {
            // _apply_colour is looked up on self, so ColouredLogLevelFormatter's override runs
            // here. logging.Formatter.formatMessage then fills the template, which can name
            // %(coloured_message)s.
            self.attr("_apply_colour")(record);
            return tk::super(ColourizingFormatter, self).attr("formatMessage")(record);
        },
        "Sets the record's `coloured_message`, then fills the template as the next formatter does.",
        nb::arg("self"), nb::arg("record"));
    colourizing.def("_apply_colour", &apply_colour, nb::arg("self"), nb::arg("record"));

    tk::PyClass level(m, "ColouredLogLevelFormatter", {colourizing.type()},
                      "A ColourizingFormatter that colours records naming no colour by their level.\n"
                      "\n"
                      "LEVEL_MAP: DEBUG cyan, WARNING yellow, ERROR red, CRITICAL bold red; INFO stays plain.");
    ColouredLogLevelFormatter = level.type();
    level.def("_apply_colour", &apply_level_colour, nb::arg("self"), nb::arg("record"));

    // The map holds the bound apply methods of the members present now. paint_critical, unlike
    // them, reads Palette, Style and FgColour from the globals at each call.
    nb::handle fg = m.attr("FgColour");
    nb::object paint_critical = tk::function(
        tk::FunctionInfo{"paint_critical", "ColouredLogLevelFormatter.paint_critical", m.attr("__name__")},
        [](nb::handle msg) {
            // mix puts BOLD's sequence before RED's, then the message and one reset follow.
            return globals["Palette"].attr("paint")(msg, globals["Style"].attr("BOLD"),
                                                    globals["FgColour"].attr("RED"));
        },
        nb::arg("msg"));
    nb::dict level_map;
    level_map[logging.attr("DEBUG")] = fg.attr("CYAN").attr("apply");
    level_map[logging.attr("WARNING")] = fg.attr("YELLOW").attr("apply");
    level_map[logging.attr("ERROR")] = fg.attr("RED").attr("apply");
    level_map[logging.attr("CRITICAL")] = paint_critical;
    // The map is set as a class attribute that every instance shares.
    level.attr("LEVEL_MAP", level_map);
}

}  // namespace ombix::colour
