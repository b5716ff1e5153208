// JSON, error and failure-logging forms shared by every request handler.
//
// Answers are serialised with a json.dumps that writes date, date-time and
// time values (which YAML results carry) as ISO 8601 text.  Flat objects of
// texts (the section log page) are written here directly, byte for byte as
// json.dumps writes them.
#include "json_text.hpp"
#include "server.hpp"

namespace ombix::server {

namespace {

tk::Keep json_dumps_fn;    // json.dumps
tk::Keep encode_default;   // our default= hook
tk::Keep date_types;       // (datetime.date, datetime.time); datetime is a date

// Values JSON has no form for: dates and times as ISO 8601 text, anything
// else (a YAML !!binary or !!set, a path) as its text form, so that a
// results file with such values is still shown.
nb::object encode_value(nb::handle value) {
    int is_date = PyObject_IsInstance(value.ptr(), date_types.ptr());
    if (is_date < 0)
        tk::rethrow();
    if (is_date)
        return value.attr("isoformat")();
    return nb::str(value);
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

nb::object text_object_answer(nb::handle self, const TextField* fields, std::size_t n) {
    std::size_t size = 2;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = fields[i].value.ptr();
        if (v != Py_None && !PyUnicode_CheckExact(v)) {
            nb::dict generic;
            for (std::size_t k = 0; k < n; ++k)
                generic[fields[k].key] = fields[k].value;
            return json_answer(self, generic);
        }
        if (v != Py_None)
            size += (std::size_t)PyUnicode_GET_LENGTH(v) + 16;
    }
    std::string out;
    out.reserve(size + size / 8 + 32 * n);
    out += '{';
    for (std::size_t i = 0; i < n; ++i) {
        if (i)
            out += ", ";
        out += '"';
        out += fields[i].key;  // our own names: nothing to escape
        out += "\": ";
        PyObject* v = fields[i].value.ptr();
        if (v == Py_None) {
            out += "null";
            continue;
        }
        const void* data = PyUnicode_DATA(v);
        std::size_t len = (std::size_t)PyUnicode_GET_LENGTH(v);
        switch (PyUnicode_KIND(v)) {
            case PyUnicode_1BYTE_KIND: append_json_string(out, (const Py_UCS1*)data, len); break;
            case PyUnicode_2BYTE_KIND: append_json_string(out, (const Py_UCS2*)data, len); break;
            default: append_json_string(out, (const Py_UCS4*)data, len); break;
        }
    }
    out += '}';
    nb::dict kwargs;
    // ASCII only (ensure_ascii), so this is a plain copy.
    kwargs["text"] = tk::check(PyUnicode_DecodeASCII(out.data(), (Py_ssize_t)out.size(), "strict"));
    kwargs["status"] = 200;
    kwargs["headers"] = self.attr("_default_header");
    return globals["web"].attr("json_response")(**kwargs);
}

nb::object failure_answer(nb::handle self, nb::handle detail, nb::handle message, nb::handle failure, int status) {
    if (message.is_valid() && !message.is_none()) {
        // Owned: the first record may run code that rebinds the module's logger.
        nb::object logger = globals["logger"];
        logger.attr("debug")(message);
        if (failure.is_valid())
            tk::log_traceback(logger, failure);
    }
    nb::dict body;
    body["detail"] = detail;
    return json_answer(self, body, status);
}

nb::object failure_answer(nb::handle self, const char* detail, const char* message, nb::handle failure, int status) {
    return failure_answer(self, nb::str(detail), message ? nb::object(nb::str(message)) : nb::object(), failure,
                          status);
}

void define_answers(nb::module_& m) {
    json_dumps_fn = nb::module_::import_("json").attr("dumps");
    nb::object datetime = nb::module_::import_("datetime");
    date_types = nb::make_tuple(datetime.attr("date"), datetime.attr("time"));
    encode_default = tk::function(tk::FunctionInfo{"_json_default", "_json_default", m.attr("__name__"),
                                                   "Encode the values json cannot: dates and times as ISO 8601, others as text."},
                                  &encode_value, nb::arg("value"));
    m.attr("_json_default") = encode_default.get();
    tk::def_function(m, "_json_dumps", &dumps, "json.dumps of an answer, dates and times as ISO 8601 text.",
                     nb::arg("obj"));
}

}  // namespace ombix::server
