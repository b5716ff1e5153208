// JSON, error and failure-logging forms shared by every request handler.
//
// Answers are written by the C++ encoder (json_encoder.cpp), byte for byte
// as json.dumps writes them, with dates and times as ISO 8601 text.  The
// module's `_json_dumps` is that encoder; when it is replaced, answers take
// the interpreter's way through the web library's json_response with it.
#include "json_text.hpp"
#include "server.hpp"

namespace ombix::server {

namespace {

tk::Keep own_dumps;  // the module's _json_dumps as defined here

nb::object dumps(nb::handle obj) {
    std::string out;
    encode_json(out, obj);
    // ASCII only (ensure_ascii), so this is a plain copy.
    return tk::check(PyUnicode_DecodeASCII(out.data(), (Py_ssize_t)out.size(), "strict"));
}

// The web library's JSON answer of the text `json` (ASCII).
nb::object json_bytes_answer(nb::handle self, nb::handle body, int status) {
    nb::dict kwargs;
    kwargs["body"] = body;
    kwargs["status"] = status;
    kwargs["headers"] = self.attr("_default_header");
    kwargs["content_type"] = "application/json";
    kwargs["charset"] = "utf-8";
    return globals["web"].attr("Response")(**kwargs);
}

nb::object json_text_answer(nb::handle self, const std::string& json, int status) {
    return json_bytes_answer(self, nb::bytes(json.data(), json.size()), status);
}

}  // namespace

nb::object json_answer(nb::handle self, nb::handle payload, int status) {
    nb::object dumps_fn = globals["_json_dumps"];
    if (!dumps_fn.is(own_dumps.get())) {
        nb::dict kwargs;
        kwargs["status"] = status;
        kwargs["headers"] = self.attr("_default_header");
        kwargs["dumps"] = dumps_fn;
        return globals["web"].attr("json_response")(*nb::make_tuple(payload), **kwargs);
    }
    std::string out;
    encode_json(out, payload);
    return json_text_answer(self, out, status);
}

bool own_json_dumps() { return globals["_json_dumps"].is(own_dumps.get()); }

nb::object page_answer_utf8(nb::handle self, nb::handle previous, nb::handle next, nb::handle page) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (!page.is_none() && PyBytes_AsStringAndSize(page.ptr(), &data, &size) != 0)
        tk::rethrow();
    std::string_view content(data, (std::size_t)size);
    std::string head;
    auto link = [&](nb::handle value) {
        if (value.is_none()) {
            head += "null";
            return;
        }
        append_json_text(head, value.ptr());
    };
    head += "{\"previous\": ";
    link(previous);
    head += ", \"next\": ";
    link(next);
    head += ", \"file_content\": ";
    // Written in one pass straight into the object that carries the answer,
    // made with room for a page with few escapes and grown when it has more,
    // then cut to size.
    nb::object body = tk::new_bytes(head.size() + content.size() + content.size() / 8 + 64);
    char* base = PyBytes_AS_STRING(body.ptr());
    char* end = base + PyBytes_GET_SIZE(body.ptr());
    std::memcpy(base, head.data(), head.size());
    char* dst = base + head.size();
    auto room = [&](std::size_t need) {
        if ((std::size_t)(end - dst) > need)  // and one more for the closing brace
            return;
        std::size_t used = (std::size_t)(dst - base);
        tk::resize_bytes(body, 2 * (std::size_t)(end - base) + need);
        base = PyBytes_AS_STRING(body.ptr());
        end = base + PyBytes_GET_SIZE(body.ptr());
        dst = base + used;
    };
    if (page.is_none()) {
        room(4);
        std::memcpy(dst, "null", 4);
        dst += 4;
    } else {
        write_json_utf8(dst, content, room);
    }
    *dst++ = '}';
    tk::resize_bytes(body, (std::size_t)(dst - base));
    return json_bytes_answer(self, body, 200);
}

nb::object text_object_answer(nb::handle self, const TextField* fields, std::size_t n) {
    bool own = own_json_dumps();
    std::size_t size = 2;
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* v = fields[i].value.ptr();
        if (!own || (v != Py_None && !PyUnicode_CheckExact(v))) {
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
        append_json_text(out, v);
    }
    out += '}';
    return json_text_answer(self, out, 200);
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
    define_json_encoder(m);
    own_dumps = tk::def_function(m, "_json_dumps", &dumps,
                                 "JSON text of an answer as json.dumps writes it; dates and times as ISO 8601 "
                                 "text, other values JSON has no form for as their text.",
                                 nb::arg("obj"));
}

}  // namespace ombix::server
