// ZarvoLogTags: the tags of a record, a dictionary whose text is the tags
// field of the task-log line.  The text of plain tags is laid out here and
// kept for the records and line parts that hold the same tag values.
#include <algorithm>
#include <array>
#include <string>

#include "line_format.hpp"
#include "records.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

constexpr int kMaxFastTags = 8;

nb::object tags_str_generic(PyObject* self) {
    if (!tk::truth(self))
        return nb::borrow(names.empty);
    nb::object view = PyDict_Check(self) ? tk::check(PyDict_Items(self))
                                         : tk::check(PyObject_CallMethod(self, "items", nullptr));
    nb::object items = tk::check(PySequence_List(view.ptr()));
    if (PyList_Sort(items.ptr()) < 0)
        throw nb::python_error();
    nb::object text = nb::str("%");
    for (nb::handle pair : items) {
        nb::object piece = nb::str("[") + nb::str(pair[0]) + nb::str("=") + nb::str(pair[1]) + nb::str("]");
        text = text + piece;
    }
    return text + nb::str(": ");
}

PyObject* tags_str(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    static const char* const slots[] = {"self"};
    return tk::bound_call("ZarvoLogTags.__str__", slots, args, nargsf, kwnames, [](PyObject** a) -> PyObject* {
        PyObject* self = a[0];
        // Called on an object that is not a dictionary: the generic steps
        // give the interpreter's errors.
        if (!PyDict_Check(self))
            return tags_str_generic(self).release().ptr();
        if (PyDict_GET_SIZE(self) == 0)
            return Py_NewRef(names.empty);
        std::string out;
        if (append_tags_text(out, self))
            return tk::decode_utf8(out).release().ptr();
        if (PyErr_Occurred())
            return nullptr;
        return tags_str_generic(self).release().ptr();
    });
}


nb::object tags_copy(nb::handle self) {
    if (!PyDict_Check(self.ptr())) {
        PyErr_Format(PyExc_TypeError, "%.200s() argument after ** must be a mapping, not %.200s",
                     Py_TYPE(self.ptr())->tp_name, Py_TYPE(self.ptr())->tp_name);
        throw nb::python_error();
    }
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(self.ptr(), &pos, &key, &value)) {
        if (!PyUnicode_Check(key))
            tk::raise(PyExc_TypeError, "keywords must be strings");
    }
    if (Py_TYPE(self.ptr()) == (PyTypeObject*)refs.ZarvoLogTags.ptr() && plain_tags_class()) {
        nb::object copy = new_tags();
        if (PyDict_Update(copy.ptr(), self.ptr()) < 0)
            throw nb::python_error();
        return copy;
    }
    nb::object kwargs = tk::check(PyDict_Copy(self.ptr()));
    return tk::check(PyObject_Call((PyObject*)Py_TYPE(self.ptr()), refs.empty_tuple.ptr(), kwargs.ptr()));
}

// Views of a record's tags (at most kMaxFastTags), laid out by
// line::append_tags.
struct TagViews {
    std::array<std::array<char, 24>, kMaxFastTags> digits;
    std::array<line::Tag, kMaxFastTags> tags;

    // Tag i's value as the decimal text of `v` when it is an exact int that
    // fits in 64 bits; false otherwise.
    bool int_value(int i, PyObject* v) {
        std::optional<long long> x = tk::exact_int64(v);
        if (!x)
            return false;
        tags[i].value = line::decimal(*x, digits[i].data());
        return true;
    }
    // Tag i's value when it is plain: an int as int_value takes it, or
    // exact ASCII text; false otherwise.
    bool plain_value(int i, PyObject* v) {
        if (int_value(i, v))
            return true;
        auto t = tk::ascii_view(v);
        if (t)
            tags[i].value = *t;
        return t.has_value();
    }
    void append(std::string& out, int n) { line::append_tags(out, std::span<line::Tag>(tags.data(), (size_t)n)); }
};

// The text of the last plain tags laid out, by the identity of their keys
// and values (held, so that the identities stay theirs), the `part` entry
// left out: the records of one thread hold the same tag values, and the
// line parts of a record differ from it in `part` alone.
struct TagsMemo {
    int n = -1;  // entries kept (part left out); -1: nothing kept yet
    std::array<PyObject*, kMaxFastTags> keys{}, values{};
    std::string pieces;  // the "[k=v]" pieces of the kept entries, in key order
    std::size_t part_at = 0;  // where the part's piece goes within them

    bool holds(const std::array<PyObject*, kMaxFastTags>& k, const std::array<PyObject*, kMaxFastTags>& v,
               int count) const {
        if (count != n)
            return false;
        for (int i = 0; i < count; ++i)
            if (k[i] != keys[i] || v[i] != values[i])
                return false;
        return true;
    }
    void keep(const std::array<PyObject*, kMaxFastTags>& k, const std::array<PyObject*, kMaxFastTags>& v,
              int count) {
        for (int i = 0; i < count; ++i) {
            Py_INCREF(k[i]);
            Py_INCREF(v[i]);
        }
        for (int i = 0; i < std::max(n, 0); ++i) {
            Py_DECREF(keys[i]);
            Py_DECREF(values[i]);
        }
        keys = k;
        values = v;
        n = count;
    }
};
TagsMemo* tags_memo = new TagsMemo();  // process lifetime (never freed at exit)

// Tags whose keys are exact ASCII text and whose values are exact ASCII
// text or integers: converting them runs no code of the interpreter's
// objects, so the dictionary cannot change meanwhile and borrowed
// references suffice.
bool append_plain_tags_text(std::string& out, PyObject* tags) {
    std::array<PyObject*, kMaxFastTags> keys, values;
    PyObject* key;
    PyObject* value;
    PyObject* part = nullptr;
    Py_ssize_t pos = 0;
    int n = 0;
    while (PyDict_Next(tags, &pos, &key, &value)) {
        if (key == names.part && !part) {
            part = value;
            continue;
        }
        if (n == kMaxFastTags)
            return false;
        keys[n] = key;
        values[n] = value;
        ++n;
    }
    TagViews part_view;
    if (part) {
        part_view.tags[0].key = "part";
        if (!part_view.plain_value(0, part))
            return false;
    }
    TagsMemo& memo = *tags_memo;
    if (!memo.holds(keys, values, n)) {
        TagViews v;
        for (int i = 0; i < n; ++i) {
            auto k = tk::ascii_view(keys[i]);
            if (!k)
                return false;
            v.tags[i].key = *k;
            if (!v.plain_value(i, values[i]))
                return false;
        }
        memo.pieces.clear();
        memo.part_at = line::append_tag_pieces(memo.pieces, std::span<line::Tag>(v.tags.data(), (size_t)n), "part");
        memo.keep(keys, values, n);
    }
    line::append_tags_with(out, memo.pieces, memo.part_at, part ? &part_view.tags[0] : nullptr);
    return true;
}

}  // namespace

bool plain_tags_class() {
    auto* tp = (PyTypeObject*)refs.ZarvoLogTags.ptr();
    return tp->tp_new == PyDict_Type.tp_new && tp->tp_init == PyDict_Type.tp_init &&
           tp->tp_iter == PyDict_Type.tp_iter &&
           tp->tp_as_mapping->mp_ass_subscript == PyDict_Type.tp_as_mapping->mp_ass_subscript;
}

// A new, empty ZarvoLogTags: made and filled directly for the plain class,
// by a call of the class otherwise.
nb::object new_tags() {
    auto* tp = (PyTypeObject*)refs.ZarvoLogTags.ptr();
    if (!plain_tags_class())
        return tk::check(PyObject_CallNoArgs((PyObject*)tp));
    return tk::check(tp->tp_new(tp, refs.empty_tuple.ptr(), nullptr));
}

// A copy of the parent's tags: the plain class is copied directly, any
// other class (or an overridden copy) through its own `copy`.
nb::object copy_tags(PyObject* tags) {
    static tk::TypeAttr copy_attr;
    if (Py_TYPE(tags) == (PyTypeObject*)refs.ZarvoLogTags.ptr() && plain_tags_class() &&
        copy_attr.get(Py_TYPE(tags), names.copy) == refs.ZarvoLogTags_copy.ptr()) {
        nb::object copy = new_tags();
        if (PyDict_Update(copy.ptr(), tags) < 0)
            throw nb::python_error();
        return copy;
    }
    return tk::check(PyObject_CallMethodNoArgs(tags, names.copy));
}

bool append_tags_text(std::string& out, PyObject* tags, bool plain_only) {
    Py_ssize_t size = PyDict_GET_SIZE(tags);
    if (size == 0)
        return true;
    if (size > kMaxFastTags)
        return false;
    {
        size_t mark = out.size();
        if (append_plain_tags_text(out, tags))
            return true;
        out.resize(mark);
    }
    // Hold references: str() of a value may run code that changes the dict
    // (never with `plain_only`: text values are taken as they are, and any
    // other value but a 64-bit integer gives up).
    std::array<nb::object, kMaxFastTags> keys, values, texts;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    int n = 0;
    while (PyDict_Next(tags, &pos, &key, &value)) {
        if (n == kMaxFastTags || !PyUnicode_CheckExact(key))
            return false;
        keys[n] = nb::borrow(key);
        values[n] = nb::borrow(value);
        ++n;
    }
    TagViews v;
    for (int i = 0; i < n; ++i) {
        auto k = tk::try_utf8_view(keys[i]);
        if (!k)
            return false;
        v.tags[i].key = *k;
        if (v.int_value(i, values[i].ptr()))
            continue;
        if (plain_only && !PyUnicode_CheckExact(values[i].ptr()))
            return false;
        texts[i] = PyUnicode_CheckExact(values[i].ptr()) ? values[i] : tk::check(PyObject_Str(values[i].ptr()));
        auto t = tk::try_utf8_view(texts[i]);
        if (!t)
            return false;
        v.tags[i].value = *t;
    }
    v.append(out, n);
    return true;
}

void define_tags(nb::module_& m) {
    tk::PyClass tags(m, "ZarvoLogTags", {nb::handle((PyObject*)&PyDict_Type)},
                     "A plain dictionary whose text form is the tags field of the ZarvoLog format.");
    refs.ZarvoLogTags = tags.type();
    tags.def_raw("__str__", &tags_str,
                 "__str__(self)\n--\n\nThe tags field: %[key=value]...: in key order, or empty.");
    refs.ZarvoLogTags_str = tags.type().attr("__str__");
    tags.def("copy", &tags_copy, "A shallow copy of the same class.", nb::arg("self"));
    refs.ZarvoLogTags_copy = tags.type().attr("copy");
}

}  // namespace ombix::zarvo
