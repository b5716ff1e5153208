// JSON, error and failure-logging forms shared by every request handler.
//
// Answers are serialised with a json.dumps that writes date, date-time and
// time values (which YAML results carry) as ISO 8601 text, and path objects
// as their text.
#include "server.hpp"

namespace ombix::server {

namespace {

tk::Keep json_dumps_fn;    // json.dumps
tk::Keep encode_default;   // our default= hook
tk::Keep date_types;       // (datetime.date, datetime.time); datetime is a date

nb::object encode_value(nb::handle value) {
    if (PyObject_IsInstance(value.ptr(), date_types.ptr()) == 1)
        return value.attr("isoformat")();
    if (PyErr_Occurred())
        tk::rethrow();
    if (PyObject_HasAttrString((PyObject*)Py_TYPE(value.ptr()), "__fspath__"))
        return tk::check(PyOS_FSPath(value.ptr()));
    PyErr_Format(PyExc_TypeError, "Object of type %.200s is not JSON serializable", Py_TYPE(value.ptr())->tp_name);
    tk::rethrow();
}

nb::object dumps(nb::handle obj) {
    nb::dict kwargs;
    kwargs["default"] = encode_default.get();
    return json_dumps_fn(*nb::make_tuple(obj), **kwargs);
}

}  // namespace

nb::object json_answer(nb::handle self, nb::handle payload, int status) {
    nb::dict kwargs;
    kwargs["status"] = status;
    kwargs["headers"] = self.attr("_default_header");
    kwargs["dumps"] = globals["_json_dumps"];
    return globals["web"].attr("json_response")(*nb::make_tuple(payload), **kwargs);
}

nb::object error_answer(nb::handle self, nb::handle detail, int status) {
    nb::dict body;
    body["detail"] = detail;
    return json_answer(self, body, status);
}

nb::object error_answer(nb::handle self, const char* detail, int status) {
    return error_answer(self, nb::str(detail), status);
}

void log_failure(const char* message, nb::handle exc) {
    nb::handle logger = globals["logger"];
    logger.attr("debug")(nb::str(message));
    tk::log_traceback(logger, exc);
}

void define_answers(nb::module_& m) {
    json_dumps_fn = nb::module_::import_("json").attr("dumps");
    nb::object datetime = nb::module_::import_("datetime");
    date_types = nb::make_tuple(datetime.attr("date"), datetime.attr("time"));
    encode_default = tk::function(tk::FunctionInfo{"_json_default", "_json_default", m.attr("__name__"),
                                                   "Encode the values json cannot: dates and times as ISO 8601."},
                                  &encode_value, nb::arg("value"));
    m.attr("_json_default") = encode_default.get();
    tk::def_function(m, "_json_dumps", &dumps, "json.dumps of an answer, dates and times as ISO 8601 text.",
                     nb::arg("obj"));
}

}  // namespace ombix::server
