// The JSON text of an answer, written in C++ as json.dumps writes it with
// its defaults (ensure_ascii, ", " and ": " separators, NaN and Infinity,
// circular references refused), except for what JSON has no form for: dates,
// date-times and times become ISO 8601 text, and any other value (a YAML
// !!binary or !!set, a path) or dictionary key becomes its text form, where
// json.dumps would fail.
//
// Dictionaries, lists, tuples, text, numbers, None and the plain date and
// time types are written without calling into the interpreter; values of
// other types (subclasses of date and time, times with a zone, anything
// unknown) take the interpreter's way: isoformat() or str().
#include <Python.h>
#include <datetime.h>

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "server.hpp"

namespace ombix::server {

namespace {

tk::Keep date_types;  // (datetime.date, datetime.time); datetime is a date


void append_repr(std::string& out, PyObject* value, reprfunc repr) {
    nb::object text = tk::check(repr(value));
    out.append(tk::utf8_view(text));
}

void append_int(std::string& out, PyObject* value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred())
        tk::rethrow();
    if (overflow) {
        append_repr(out, value, PyLong_Type.tp_repr);  // as json.dumps: int's own repr
        return;
    }
    char buf[24];
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, (std::size_t)(end - buf));
}

void append_float(std::string& out, PyObject* value) {
    double d = PyFloat_AS_DOUBLE(value);
    if (std::isnan(d)) {
        out += "NaN";
    } else if (std::isinf(d)) {
        out += d > 0 ? "Infinity" : "-Infinity";
    } else {
        char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text)
            tk::rethrow();
        out += text;
        PyMem_Free(text);
    }
}

void append_digits(std::string& out, int value, int width) {
    char buf[12];
    auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
    for (int pad = width - (int)(end - buf); pad > 0; --pad)
        out += '0';
    out.append(buf, (std::size_t)(end - buf));
}

void append_clock(std::string& out, int hour, int minute, int second, int microsecond) {
    append_digits(out, hour, 2);
    out += ':';
    append_digits(out, minute, 2);
    out += ':';
    append_digits(out, second, 2);
    if (microsecond) {
        out += '.';
        append_digits(out, microsecond, 6);
    }
}

// YYYY-MM-DD of a date or date-time.
void append_day(std::string& out, PyObject* value) {
    append_digits(out, PyDateTime_GET_YEAR(value), 4);
    out += '-';
    append_digits(out, PyDateTime_GET_MONTH(value), 2);
    out += '-';
    append_digits(out, PyDateTime_GET_DAY(value), 2);
}

bool has_zone(PyObject* value) {
    auto* base = reinterpret_cast<_PyDateTime_BaseTZInfo*>(value);
    return base->hastzinfo && reinterpret_cast<PyDateTime_DateTime*>(value)->tzinfo != Py_None;
}

// The ISO 8601 text of a plain date, date-time or time without a zone, as
// isoformat() writes it; false for any other value.
bool append_iso(std::string& out, PyObject* value) {
    if (PyDateTime_CheckExact(value)) {
        if (has_zone(value))
            return false;
        out += '"';
        append_day(out, value);
        out += 'T';
        append_clock(out, PyDateTime_DATE_GET_HOUR(value), PyDateTime_DATE_GET_MINUTE(value),
                     PyDateTime_DATE_GET_SECOND(value), PyDateTime_DATE_GET_MICROSECOND(value));
        out += '"';
        return true;
    }
    if (PyDate_CheckExact(value)) {
        out += '"';
        append_day(out, value);
        out += '"';
        return true;
    }
    if (PyTime_CheckExact(value)) {
        auto* t = reinterpret_cast<PyDateTime_Time*>(value);
        if (t->hastzinfo && t->tzinfo != Py_None)
            return false;
        out += '"';
        append_clock(out, PyDateTime_TIME_GET_HOUR(value), PyDateTime_TIME_GET_MINUTE(value),
                     PyDateTime_TIME_GET_SECOND(value), PyDateTime_TIME_GET_MICROSECOND(value));
        out += '"';
        return true;
    }
    return false;
}

// What a value JSON has no form for is written as: isoformat() of a date
// or time, str() of anything else.
nb::object text_form(PyObject* value) {
    int is_date = PyObject_IsInstance(value, date_types.ptr());
    if (is_date < 0)
        tk::rethrow();
    if (is_date)
        return nb::borrow(value).attr("isoformat")();
    return tk::check(PyObject_Str(value));
}

class Encoder {
  public:
    explicit Encoder(std::string& out) : out_(out) {}

    void value(PyObject* v) {
        if (v == Py_None) {
            out_ += "null";
        } else if (v == Py_True) {
            out_ += "true";
        } else if (v == Py_False) {
            out_ += "false";
        } else if (PyUnicode_Check(v)) {
            append_json_text(out_, v);
        } else if (PyLong_Check(v)) {
            append_int(out_, v);
        } else if (PyFloat_Check(v)) {
            append_float(out_, v);
        } else if (PyList_Check(v) || PyTuple_Check(v)) {
            sequence(v);
        } else if (PyDict_Check(v)) {
            mapping(v);
        } else if (!append_iso(out_, v)) {
            nb::object text = text_form(v);
            value(text.ptr());
        }
    }

  private:
    // Entered for every container, as json.dumps does: a container inside
    // itself is a ValueError, nesting beyond the limit a RecursionError.
    struct Nesting {
        Encoder& encoder;
        Nesting(Encoder& e, PyObject* container) : encoder(e) {
            for (PyObject* open : e.open_)
                if (open == container)
                    tk::raise(PyExc_ValueError, "Circular reference detected");
            if (Py_EnterRecursiveCall(" while encoding a JSON object"))
                tk::rethrow();
            e.open_.push_back(container);
        }
        ~Nesting() {
            encoder.open_.pop_back();
            Py_LeaveRecursiveCall();
        }
    };

    void sequence(PyObject* v) {
        nb::object items = tk::check(PySequence_Fast(v, "expected a sequence"));
        Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
        if (n == 0) {
            out_ += "[]";
            return;
        }
        Nesting nesting(*this, v);
        out_ += '[';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i)
                out_ += ", ";
            // The list may change under a call into the interpreter: read
            // each item afresh and hold it while it is written.
            if (i >= PySequence_Fast_GET_SIZE(items.ptr()))
                break;
            nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(items.ptr(), i));
            value(item.ptr());
        }
        out_ += ']';
    }

    void key(PyObject* k) {
        if (PyUnicode_Check(k)) {
            append_json_text(out_, k);
        } else if (k == Py_True || k == Py_False || k == Py_None) {
            out_ += k == Py_True ? "\"true\"" : k == Py_False ? "\"false\"" : "\"null\"";
        } else if (PyLong_Check(k) || PyFloat_Check(k)) {
            out_ += '"';
            if (PyLong_Check(k))
                append_int(out_, k);
            else
                append_float(out_, k);
            out_ += '"';
        } else if (!append_iso(out_, k)) {
            // A key JSON has no form for (a date of a YAML mapping): its text.
            nb::object text = text_form(k);
            append_json_text(out_, text.ptr());
        }
    }

    void member(bool first, PyObject* k, PyObject* v) {
        if (!first)
            out_ += ", ";
        key(k);
        out_ += ": ";
        value(v);
    }

    void mapping(PyObject* v) {
        if (PyDict_GET_SIZE(v) == 0) {
            out_ += "{}";
            return;
        }
        Nesting nesting(*this, v);
        out_ += '{';
        if (PyDict_CheckExact(v)) {
            Py_ssize_t pos = 0, size = PyDict_GET_SIZE(v);
            PyObject *k, *item;
            bool first = true;
            while (PyDict_Next(v, &pos, &k, &item)) {
                // Held while written: code run for a text form may change the
                // dictionary, which then fails as iterating it would.
                nb::object held_key = nb::borrow(k), held_value = nb::borrow(item);
                member(first, k, item);
                first = false;
                if (PyDict_GET_SIZE(v) != size)
                    tk::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
        } else {
            // A subclass: its own items(), as json.dumps reads it.
            nb::object items = tk::check(PyMapping_Items(v));
            nb::object fast = tk::check(PySequence_Fast(items.ptr(), "items must be a sequence"));
            Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                nb::object pair = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
                if (!PyTuple_Check(pair.ptr()) || PyTuple_GET_SIZE(pair.ptr()) != 2)
                    tk::raise(PyExc_ValueError, "items must return 2-tuples");
                member(i == 0, PyTuple_GET_ITEM(pair.ptr(), 0), PyTuple_GET_ITEM(pair.ptr(), 1));
            }
        }
        out_ += '}';
    }

    std::string& out_;
    std::vector<PyObject*> open_;
};

}  // namespace

void encode_json(std::string& out, nb::handle value) {
    out.reserve(out.size() + 4096);
    Encoder encoder(out);
    encoder.value(value.ptr());
}

void define_json_encoder(nb::module_&) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        tk::rethrow();
    nb::object datetime = nb::module_::import_("datetime");
    date_types = nb::make_tuple(datetime.attr("date"), datetime.attr("time"));
}

// The JSON literal of the str `text`, from its code units as they are stored.
void append_json_text(std::string& out, PyObject* text) {
    if (PyUnicode_READY(text) < 0)
        tk::rethrow();
    const void* data = PyUnicode_DATA(text);
    std::size_t len = (std::size_t)PyUnicode_GET_LENGTH(text);
    switch (PyUnicode_KIND(text)) {
        case PyUnicode_1BYTE_KIND: append_json_string(out, (const Py_UCS1*)data, len); break;
        case PyUnicode_2BYTE_KIND: append_json_string(out, (const Py_UCS2*)data, len); break;
        default: append_json_string(out, (const Py_UCS4*)data, len); break;
    }
}

}  // namespace ombix::server
