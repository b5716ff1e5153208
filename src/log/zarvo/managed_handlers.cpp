// The process's own handler pair and the exit hook that closes the members
// that do not write to a standard stream.
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

void close_managed_handlers() {
    nb::object handlers = globals["managed_handlers"];
    nb::object sys = globals["sys"];
    for (nb::handle handler : handlers.attr("values")()) {
        nb::object stream = handler.attr("stream");
        if (stream.equal(sys.attr("stdout")) || stream.equal(sys.attr("stderr")))
            continue;
        try {
            handler.attr("close")();
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_Exception))
                throw;
        }
    }
}

}  // namespace

void define_managed_handlers(nb::module_& m) {
    nb::object tasklog = refs.TaskLogHandler(nb::none());
    nb::object screen = refs.ScreenHandler();
    m.attr("managed_handlers") = m.attr("AttrDict")(nb::arg("tasklog") = tasklog, nb::arg("screen") = screen);
    nb::object hook = tk::def_function(m, "closeManagedHandlers", &close_managed_handlers,
                                       "Internal function to clean up managed handlers resources.");
    m.attr("atexit").attr("register")(hook);
}

}  // namespace ombix::zarvo
