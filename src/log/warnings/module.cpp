// ombix.log.warnings: route the interpreter's warnings into the log.
//
// enable_deprecation_warnings shows deprecation warnings of our own modules
// and of the main script every time; enable_warnings_to_log replaces the
// warnings display hook with log_warning, which logs each shown warning on
// the "warnings" logger.
#include <ombix/toolkit/toolkit.hpp>

namespace nb = nanobind;
namespace tk = ombix::tk;

namespace {

// Bound to the module in its init. log_warning and enable_warnings_to_log read `logger` and
// `log_warning` through it when they run, so reassigning those module attributes takes effect.
tk::ModuleGlobals globals;

nb::object warnings_module() { return nb::module_::import_("warnings"); }

void enable_deprecation_warnings(nb::handle module) {
    nb::object warnings = warnings_module();
    nb::dict kwargs;
    kwargs["category"] = nb::handle(PyExc_DeprecationWarning);
    kwargs["module"] = module;
    // filterwarnings inserts the new filter at the front of warnings.filters, so it takes
    // precedence over older filters for matching modules.
    warnings.attr("filterwarnings")(*nb::make_tuple("always"), **kwargs);
    // Drop repeated filters, keeping the first (newest) copy of each.
    nb::object ordered = nb::module_::import_("collections").attr("OrderedDict");
    // Filters are tuples, so OrderedDict.fromkeys keeps the first copy of each. Calling this
    // repeatedly does not grow the list.
    warnings.attr("filters") = nb::list(ordered.attr("fromkeys")(warnings.attr("filters")));
}

void enable_warnings_to_log() {
    nb::object warnings = warnings_module();
    // The display hook in place is kept under _oldshowwarning before log_warning replaces it.
    warnings.attr("_oldshowwarning") = warnings.attr("showwarning");
    warnings.attr("showwarning") = globals["log_warning"];
}

// Takes the arguments warnings.showwarning is called with. The text is "file:lineno:\nCategory:
// message\n", followed by the stripped source line indented by two spaces when one is found.
void log_warning(nb::handle message, nb::handle category, nb::handle filename, nb::handle lineno, nb::handle file,
                 nb::handle line) {
    nb::object text = nb::str(filename) + nb::str(":") + nb::str(lineno) + nb::str(":\n") +
                      nb::str(category.attr("__name__")) + nb::str(": ") + nb::str(message) + nb::str("\n");
    nb::object source = nb::borrow(line);
    if (source.is_none())
        source = nb::module_::import_("linecache").attr("getline")(filename, lineno);
    // linecache gives an empty string for a line it cannot read. That adds no source line.
    if (nb::bool_(source))
        text = text + nb::str("  %s\n") % source.attr("strip")();
    globals["logger"].attr("warning")(text);
    if (!file.is_none()) {
        try {
            file.attr("write")(text);
        } catch (nb::python_error& e) {
            // Only OSError from `file` is ignored, since the warning has already reached the
            // logger. Any other error propagates.
            if (!e.matches(PyExc_OSError))
                throw;
        }
    }
}

}  // namespace

OMBIX_MODULE(warnings, m) {
    globals.bind(m);
    nb::list all;
    all.append("enable_deprecation_warnings");
    all.append("enable_warnings_to_log");
    m.attr("__all__") = all;
    // The "warnings" logger that log_warning reads through globals at call time.
    m.attr("logger") = nb::module_::import_("logging").attr("getLogger")("warnings");
    tk::def_function(m, "enable_deprecation_warnings", &enable_deprecation_warnings,
                     "Always shows deprecation warnings raised in modules whose name matches `module`.",
                     nb::arg("module") = "ombix\\..*|__main__");
    tk::def_function(m, "enable_warnings_to_log", &enable_warnings_to_log,
                     "Sends every shown warning to the \"warnings\" logger (warnings.showwarning = log_warning).");
    tk::def_function(m, "log_warning", &log_warning,
                     "Logs a warning at WARNING on the \"warnings\" logger, and writes it to `file` when given.",
                     nb::arg("message"),
                     nb::arg("category"), nb::arg("filename"), nb::arg("lineno"),
                     nb::arg("file") = nb::none(), nb::arg("line") = nb::none());
}
