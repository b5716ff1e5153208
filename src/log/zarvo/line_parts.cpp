// ZarvoLogRecordPart: one line of a multi-line record, a copy of the
// record's attributes with its own number, tags and message.  The parts of a
// record are built once, at its first formatting, and kept on it.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "line_format.hpp"
#include "records.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

// "{seqnum}.{index}/{total}"; `index_value` and `total_value`: tk::exact_int64
// of those, when known.
nb::object part_text(PyObject* seqnum, PyObject* index, PyObject* total, std::optional<long long> index_value,
                     std::optional<long long> total_value) {
    std::optional<long long> seqnum_value = tk::exact_int64(seqnum);
    if (seqnum_value && index_value && total_value) {
        char buf[80];
        std::string_view sa = line::decimal(*seqnum_value, buf);
        buf[sa.size()] = '.';
        std::string_view sb = line::decimal(*index_value, buf + sa.size() + 1);
        size_t at = sa.size() + 1 + sb.size();
        buf[at] = '/';
        std::string_view sc = line::decimal(*total_value, buf + at + 1);
        auto len = (Py_ssize_t)(at + 1 + sc.size());
        nb::object text = tk::check(PyUnicode_New(len, 127));  // digits, '.', '-' and '/' only
        std::memcpy(PyUnicode_1BYTE_DATA(text.ptr()), buf, (size_t)len);
        return text;
    }
    nb::object n = tk::check(PyObject_Format(seqnum, names.empty));
    nb::object i = tk::check(PyObject_Format(index, names.empty));
    nb::object t = tk::check(PyObject_Format(total, names.empty));
    return tk::check(PyUnicode_FromFormat("%U.%U/%U", n.ptr(), i.ptr(), t.ptr()));
}

// What make_part copied: the record's attribute dictionary (its identity
// only) and, once built, the stamp of the part's own.
struct PartMade {
    PyObject* copied_from;
    tk::Stamp version;
};

// `counter`, when given, is the process's number source that a lookup in
// LOG_SEQUENCE_COUNTER would give (see part_counter).
PartMade make_part(PyObject* self, PyObject* record, PyObject* message, PyObject* index, PyObject* total,
                   PyObject* counter = nullptr, std::optional<long long> total_value = std::nullopt) {
    nb::object parent = tk::check(PyObject_GenericGetDict(record, nullptr));
    nb::object own = tk::check(PyDict_Copy(parent.ptr()));
    static tk::TypeAttr dict_attr;
    if (tk::set_instance_dict(self, own.ptr(), &dict_attr) < 0)
        throw nb::python_error();
    // The copied values are the parent's own, read from the copy (and held:
    // drawing a number may run code that changes the parent).  A field the
    // parent does not hold itself is looked up as an attribute when needed,
    // which gives the class's value or the interpreter's error.
    auto copied = [&](PyObject* name) { return nb::borrow(tk::dict_item(own.ptr(), name)); };
    nb::object seqnum_of_parent = copied(names.seqnum);
    nb::object tags_of_parent = copied(names.tags);
    int later;
    std::optional<long long> index_value;
    if (PyLong_CheckExact(index)) {
        int overflow = 0;
        long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
        if (!overflow)
            index_value = i;
        later = overflow > 0 || (!overflow && i > 1);
    } else {
        later = PyObject_RichCompareBool(index, refs.one.ptr(), Py_GT);
        if (later < 0)
            throw nb::python_error();
    }
    if (later) {
        nb::object number;
        if (counter) {
            number = tk::next(counter);
        } else {
            nb::object process = copied(names.process);
            if (!process.is_valid())
                process = nb::getattr(self, names.process);
            number = draw_seqnum(process.ptr());
        }
        if (PyDict_SetItem(own.ptr(), names.seqnum, number.ptr()) < 0)
            throw nb::python_error();
    }
    if (!tags_of_parent.is_valid())
        tags_of_parent = nb::getattr(record, names.tags);
    nb::object tags = copy_tags(tags_of_parent.ptr());
    if (!seqnum_of_parent.is_valid())
        seqnum_of_parent = nb::getattr(record, names.seqnum);
    if (!total_value)
        total_value = tk::exact_int64(total);
    nb::object text = part_text(seqnum_of_parent.ptr(), index, total, index_value, total_value);
    // The plain tags class sets an item as the dictionary does.
    bool plain = Py_TYPE(tags.ptr()) == (PyTypeObject*)refs.ZarvoLogTags.ptr() && plain_tags_class();
    int set = plain ? PyDict_SetItem(tags.ptr(), names.part, text.ptr())
                    : PyObject_SetItem(tags.ptr(), names.part, text.ptr());
    if (set < 0)
        throw nb::python_error();
    if (PyDict_SetItem(own.ptr(), names.tags, tags.ptr()) < 0 || PyDict_SetItem(own.ptr(), names.message, message) < 0)
        throw nb::python_error();
    return {parent.ptr(), tk::copy_stamp(own.ptr())};
}

// The number source of a record's parts, looked up once for all of them
// when building the parts cannot run any code of the interpreter's objects
// (so nothing can replace the counter meanwhile): exact integers for the
// process and number, plain tags with text keys, and the standard counter
// map already holding an itertools.count for the process.  Otherwise none,
// and every part looks its counter up itself.
tk::TypeAttr tags_copy_attr;

nb::object part_counter(PyObject* record_dict) {
    PyObject* tags = PyDict_GetItemWithError(record_dict, names.tags);
    PyObject* process = PyDict_GetItemWithError(record_dict, names.process);
    PyObject* seqnum = PyDict_GetItemWithError(record_dict, names.seqnum);
    if (PyErr_Occurred())
        throw nb::python_error();
    if (!tags || !process || !seqnum || !PyLong_CheckExact(seqnum) ||
        !(PyLong_CheckExact(process) || process == Py_None))
        return nb::object();
    if (Py_TYPE(tags) != (PyTypeObject*)refs.ZarvoLogTags.ptr() ||
        tags_copy_attr.get(Py_TYPE(tags), names.copy) != refs.ZarvoLogTags_copy.ptr())
        return nb::object();
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(tags, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return nb::object();
    nb::object counters = tk::module_attr(globals.module().ptr(), names.LOG_SEQUENCE_COUNTER);
    if (Py_TYPE(counters.ptr()) != (PyTypeObject*)refs.defaultdict.ptr())
        return nb::object();
    PyObject* counter = PyDict_GetItemWithError(counters.ptr(), process);
    if (!counter) {
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::object();
    }
    if (Py_TYPE(counter) != (PyTypeObject*)refs.count_type.ptr())
        return nb::object();
    return nb::borrow(counter);
}

PyObject* part_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (nargs < 1) {
            PyErr_SetString(PyExc_TypeError, "ZarvoLogRecordPart.__init__() missing argument: 'self'");
            return nullptr;
        }
        static const char* const slots[] = {"record", "message", "index", "total"};
        PyObject* a[4] = {};
        if (!tk::bind_args("ZarvoLogRecordPart.__init__", args + 1, nargs - 1, kwnames, slots, 4, 4, a))
            return nullptr;
        PyObject* self = args[0];
        (void)make_part(self, a[0], a[1], a[2], a[3]);
        return Py_NewRef(Py_None);
    });
}

// Whether every key of `d` is exact text.
bool text_keys(PyObject* d) {
    if (tk::dict_shares_keys(d))
        return true;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(d, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return false;
    return true;
}

}  // namespace

nb::object parts_of(PyObject* record, PyObject* message, std::vector<tk::Stamp>* built) {
    size_t numlines = 0;
    nb::object lines;
    std::optional<std::string_view> text;
    // Where splitlines cuts an ASCII text (its UTF-8 is its text), when it
    // has no more than kSpans lines; found: kSpans + 1 when more.
    constexpr std::size_t kSpans = 32;
    std::pair<std::size_t, std::size_t> spans[kSpans];
    std::size_t found = 0;
    if (PyUnicode_CheckExact(message)) {
        text = tk::try_utf8_view(message);
        if (text && PyUnicode_IS_ASCII(message)) {
            line::scan_lines(*text, kSpans + 1, [&](std::size_t begin, std::size_t end) {
                if (found < kSpans)
                    spans[found] = {begin, end};
                ++found;
            });
            numlines = found;
        } else if (text) {
            numlines = line::count_lines(*text, 2);
        }
    }
    if (!text) {
        lines = tk::check(PyObject_CallMethodNoArgs(message, names.splitlines));
        Py_ssize_t n = PyObject_Length(lines.ptr());
        if (n < 0)
            throw nb::python_error();
        numlines = (size_t)n;
    }
    if (numlines <= 1)
        return nb::object();
    // Absent from the instance and the class (and no __getattr__ that could
    // supply it): no lookup, and no exception, is needed to know there are
    // no parts yet.
    static tk::TypeAttr parts_attr, init_attr, new_attr;
    bool maybe = parts_attr.get(Py_TYPE(record), names.parts) != nullptr ||
                 Py_TYPE(record)->tp_getattro != PyObject_GenericGetAttr;
    if (!maybe) {
        nb::object d = tk::check(PyObject_GenericGetDict(record, nullptr));
        PyObject* existing = PyDict_GetItemWithError(d.ptr(), names.parts);
        if (existing)
            return nb::borrow(existing);
        if (PyErr_Occurred())
            throw nb::python_error();
    } else {
        PyObject* existing = PyObject_GetAttr(record, names.parts);
        if (existing)
            return nb::steal(existing);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            throw nb::python_error();
        PyErr_Clear();
    }
    if (found && found <= kSpans) {
        lines = tk::check(PyList_New((Py_ssize_t)found));
        for (std::size_t i = 0; i < found; ++i)
            PyList_SET_ITEM(lines.ptr(), (Py_ssize_t)i,
                            tk::ascii_text(text->substr(spans[i].first, spans[i].second - spans[i].first)).release().ptr());
    } else if (!lines.is_valid()) {
        lines = tk::check(PyUnicode_Splitlines(message, 0));
    }
    else if (!PyList_CheckExact(lines.ptr()))
        lines = tk::check(PySequence_List(lines.ptr()));
    Py_ssize_t total = PyList_GET_SIZE(lines.ptr());
    nb::object total_obj = tk::check(PyLong_FromSsize_t(total));
    nb::object parts = tk::check(PyTuple_New(total));
    auto* part_tp = (PyTypeObject*)refs.ZarvoLogRecordPart.ptr();
    // The part class as defined here is built directly; a patched one is called.
    bool direct = init_attr.get(part_tp, names.__init__) == refs.ZarvoLogRecordPart_init.ptr() &&
                  new_attr.get(part_tp, names.__new__) == refs.object_new.ptr();
    nb::object counter, record_dict;
    tk::Stamp record_version = 0;
    // Whether every part is a copy of the record's one unchanged dictionary
    // whose keys are all exact text (so are the parts' while their stamps
    // hold: looking a field up in them runs no code).
    bool copies = false;
    // Whether building the parts runs no code of the interpreter's objects,
    // so that nothing can change the record meanwhile.
    bool no_code = false;
    if (direct) {
        record_dict = tk::check(PyObject_GenericGetDict(record, nullptr));
        copies = text_keys(record_dict.ptr());
        counter = part_counter(record_dict.ptr());
        record_version = tk::dict_stamp(record_dict.ptr());
#if PY_VERSION_HEX >= 0x030D0000
        // On 3.13 the stamp of a record's dictionary that shares its class's
        // keys never holds (dict_watch.hpp), and a record's is one.  There
        // its parts are copies of one state when building them runs no code:
        // the standard counter (part_counter), the tags' class as defined
        // here (plain_tags_class), and no collection, which from 3.12 on
        // waits for the next bytecode.
        no_code = copies && counter.is_valid() && plain_tags_class();
#endif
    }
    std::vector<tk::Stamp> versions;
    for (Py_ssize_t i = 0; i < total; ++i) {
        nb::object index = tk::check(PyLong_FromSsize_t(i + 1));
        PyObject* line = PyList_GET_ITEM(lines.ptr(), i);
        PyObject* part;
        if (direct) {
            // object.__new__ without its empty attribute storage: make_part
            // gives the part its own dictionary at once.
            part = part_tp->tp_alloc(part_tp, 0);
            if (!part)
                throw nb::python_error();
            PyTuple_SET_ITEM(parts.ptr(), i, part);
            PartMade made = make_part(part, record, line, index.ptr(), total_obj.ptr(), counter.ptr(), (long long)total);
            copies = copies && made.copied_from == record_dict.ptr() &&
                     (no_code || tk::dict_stamp(record_dict.ptr()) == record_version);
            if (built)
                versions.push_back(made.version);
        } else {
            PyObject* call_args[4] = {record, line, index.ptr(), total_obj.ptr()};
            part = PyObject_Vectorcall(refs.ZarvoLogRecordPart.ptr(), call_args, 0, names.part_kwnames);
            if (!part)
                throw nb::python_error();
            PyTuple_SET_ITEM(parts.ptr(), i, part);
        }
    }
    // Copies of one unchanged record: the parts share its values but for
    // their number, tags and message.
    if (built && copies)
        *built = std::move(versions);
    // Still no `parts` on the class (building the parts may have run code):
    // the generic setter would store it in the attribute dictionary.
    if (Py_TYPE(record)->tp_setattro == PyObject_GenericSetAttr && !parts_attr.get(Py_TYPE(record), names.parts)) {
        nb::object d = tk::check(PyObject_GenericGetDict(record, nullptr));
        if (PyDict_SetItem(d.ptr(), names.parts, parts.ptr()) < 0)
            throw nb::python_error();
    } else {
        nb::setattr(record, names.parts, parts.ptr());
    }
    return parts;
}

void define_parts(nb::module_& m, nb::handle logging) {
    tk::PyClass part(m, "ZarvoLogRecordPart", {logging.attr("LogRecord")},
                     "One line of a multi-line ZarvoLogRecord.\n"
                     "\n"
                     "Made only by its parent record, and it does not work without it.");
    refs.ZarvoLogRecordPart = part.type();
    part.def_raw("__init__", &part_init,
                 "__init__(self, record, message, index, total)\n--\n\n"
                 "Line `index` of `total` of `record`, holding the line `message`.");
    refs.ZarvoLogRecordPart_init = part.type().attr("__init__");
}

}  // namespace ombix::zarvo
