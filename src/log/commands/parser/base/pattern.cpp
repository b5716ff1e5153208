// Pattern: the expressions that recognise device-command headers and ping
// targets in a task log, compiled once at load.
#include "base.hpp"

namespace ombix::parser_base {

void define_pattern(nb::module_& m) {
    tk::PyClass cls(m, "Pattern", {nb::handle((PyObject*)&PyBaseObject_Type)},
                    "The expressions that find device-command headers and ping targets in a task log.\n"
                    "\n"
                    "pattern_command and pattern_config_ping: headers; pattern_ping_ip: ping targets.");
    nb::object compile = globals["re"].attr("compile");
    cls.attr("pattern_command",
             compile(R"(^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(executing|execute|configure)) command '(?P<title>[\s\S]+)' \+\+\+$)"));
    cls.attr("pattern_config_ping", compile(R"(^\+\+\+ (?P<device>\S+)\: (?P<execute_type>(config|ping)) \+\+\+$)"));
    cls.attr("pattern_ping_ip", compile(R"(^Target IP address: (?P<ip>[\d\.]+)$)"));
}

}  // namespace ombix::parser_base
