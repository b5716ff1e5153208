// ScreenHandler: screen lines to whatever standard output is current at
// each write, unless the handler was given a stream of its own.
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

void set_coloured(nb::handle self, nb::handle value) {
    set_coloured_formatter(self, value, refs.ColouredScreenFormatter, refs.ScreenFormatter);
}

// Read on every record (emit and flush), so the module's `sys` and its
// current `stdout` are looked up directly.
nb::object get_stream(nb::handle self) {
    nb::object stream = self.attr("_stream");
    if (stream.is_none()) {
        nb::object sys = tk::module_attr(globals.module().ptr(), names.sys);
        return tk::module_attr(sys.ptr(), names.stdout_);
    }
    return stream;
}

void init(nb::handle self, nb::handle stream, nb::handle coloured) {
    nb::module_::import_("logging").attr("Handler").attr("__init__")(self);
    self.attr("stream") = stream;
    self.attr("coloured") = coloured;
}

nb::object to_str(nb::handle self) {
    nb::object cls_name = nb::handle((PyObject*)Py_TYPE(self.ptr())).attr("__name__");
    nb::object stream_name = nb::str(self.attr("stream").attr("name"));
    return nb::str("< ") + nb::str(cls_name) + nb::str(" - ") + stream_name + nb::str(" >");
}

}  // namespace

void define_screen_handler(nb::module_& m) {
    nb::object logging = m.attr("logging");
    tk::PyClass cls(m, "ScreenHandler", {logging.attr("StreamHandler")},
                    "Writes screen lines, coloured by default, to the current standard output.\n"
                    "\n"
                    "A stream of its own, when given one, takes the standard output's place.");
    refs.ScreenHandler = cls.type();
    cls.def("__init__", &init, "Writes to `stream` (None: the current standard output), coloured when `coloured`.",
            nb::arg("self"), nb::arg("stream") = nb::none(),
            nb::arg("coloured") = true);
    cls.def_property(
        "coloured", [](nb::handle self) { return self.attr("_coloured"); }, &set_coloured);
    cls.def_property(
        "stream", &get_stream, [](nb::handle self, nb::handle value) { self.attr("_stream") = value; });
    cls.def("__str__", &to_str, "< ClassName - name of the current stream >", nb::arg("self"));
}

}  // namespace ombix::zarvo
