// ExtendableFormatter: a raw-text help formatter whose help and usage texts
// are followed by the entries of two lists that belong to the class.
#include "utils.hpp"

namespace ombix::utils {
namespace {

tk::Keep ExtendableFormatter;

// "\n".join([<base help>] + self.helps)
nb::object format_help(nb::handle self) {
    nb::object base = tk::super(ExtendableFormatter, self).attr("format_help")();
    nb::list head;
    head.append(base);
    nb::object blocks = tk::check(PyNumber_Add(head.ptr(), self.attr("helps").ptr()));
    return tk::check(PyUnicode_Join(nb::str("\n").ptr(), blocks.ptr()));
}

// The base usage, and when there are extra usages: the base usage stripped,
// a space, the extra usages run together, and one newline.
nb::object format_usage(nb::handle self, nb::args args) {
    nb::object base_usage = tk::super(ExtendableFormatter, self).attr("_format_usage");
    nb::object usages = self.attr("usages");
    if (!tk::truth(usages))
        return base_usage(*args);
    nb::object base = base_usage(*args);
    nb::object extra = tk::check(PyUnicode_Join(nb::str("").ptr(), usages.ptr()));
    return base.attr("strip")() + nb::str(" ") + extra + nb::str("\n");
}

}  // namespace

void define_extendable_formatter(nb::module_& m) {
    tk::PyClass cls(m, "ExtendableFormatter", {m.attr("argparse").attr("RawTextHelpFormatter")},
                    "Help formatter that appends extra help blocks and usage fragments of its class.\n\n"
                    "The class's `helps` follow the help text and its `usages` the usage line.\n"
                    "This formatter is designed to collect together usage/help details from other parsers.\n"
                    "A parser that uses it should not expect it\n"
                    "to handle things like terminal width-driven help string line pagination:\n"
                    "help texts keep their own line breaks.");
    ExtendableFormatter = cls.type();
    cls.attr("helps", nb::list());
    cls.attr("usages", nb::list());
    cls.def("format_help", &format_help,
            "The base help text, then each extra help block of `helps`, one newline between neighbours.",
            nb::arg("self"));
    cls.def("_format_usage", &format_usage,
            "The base usage text; with extra usages, the base usage stripped, a space, the entries of\n"
            "`usages` run together, and one newline.",
            nb::arg("self"), nb::arg("args"));
}

}  // namespace ombix::utils
