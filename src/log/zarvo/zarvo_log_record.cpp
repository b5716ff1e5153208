// ZarvoLogRecord: the record factory of the process.  Record construction
// runs inside every logging call, so the class call and the initialiser
// are raw vectorcalls that keep only what they store on the record.  The
// record's fields are in record_fields.cpp (its own) and stock_record.cpp
// (the base record's), its tags in tags.cpp and its line parts in
// line_parts.cpp.
#include "line_format.hpp"
#include "records.hpp"
#include "zarvo.hpp"

namespace ombix::zarvo {
namespace {

// ZarvoLogRecord.__init__(self, *args, **kwargs) with the arguments after self.
void init_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool fresh = false) {
    if (stock_record_init(self, args, nargs, kwnames, fresh))
        return;
    // The base initialiser as the class's MRO gives it now (a patched one included).
    nb::object init = tk::super(refs.ZarvoLogRecord, nb::handle(self)).attr("__init__");
    nb::object r = tk::check(PyObject_Vectorcall(init.ptr(), args, nargs, kwnames));
    fill_record(self);
}

PyObject* record_init(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return tk::guarded<PyObject*>(nullptr, [&]() -> PyObject* {
        if (PyVectorcall_NARGS(nargsf) < 1) {
            PyErr_SetString(PyExc_TypeError, "ZarvoLogRecord.__init__() missing argument: 'self'");
            return nullptr;
        }
        init_record(args[0], args + 1, PyVectorcall_NARGS(nargsf) - 1, kwnames);
        return Py_NewRef(Py_None);
    });
}

// Calling the class itself: every logging call makes a record through the
// factory.  While the class keeps object.__new__ and the __init__ defined
// here, the call runs the two directly, as type.__call__ would run them,
// without the argument tuple, the slot dispatch and the bound method; any
// other state of the class (or a subclass) takes type.__call__.
tk::Keep record_init_function;

PyObject* record_class_call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* tp = (PyTypeObject*)callable;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    static tk::TypeAttr new_attr, init_attr;
    if (callable != refs.ZarvoLogRecord.ptr() || tp->tp_new != PyBaseObject_Type.tp_new ||
        (tp->tp_flags & Py_TPFLAGS_IS_ABSTRACT) || new_attr.get(tp, names.__new__) != refs.object_new.ptr() ||
        init_attr.get(tp, names.__init__) != record_init_function.ptr())
        return tk::type_slot_call(callable, args, nargs, kwnames);
    // object.__new__ as type.__call__ runs it (it ignores the arguments
    // when the class has its own __init__), attribute storage included.
    PyObject* self = tp->tp_alloc(tp, 0);
    if (!self)
        return nullptr;
    bool ok = tk::guarded<bool>(false, [&] {
        init_record(self, args, nargs, kwnames, true);
        return true;
    });
    if (!ok)
        Py_CLEAR(self);
    return self;
}

// Iteration of a record: itself, or its line parts (built once).
tk::Coro record_iter(nb::object self) {
    nb::object message = nb::getattr(self.ptr(), names.message);
    tk::Local parts = parts_of(self.ptr(), message.ptr());
    if (!parts.is_valid()) {
        co_yield self;
        co_return nb::none();
    }
    // `parts` is whatever the record holds (a caller may have replaced it).
    tk::Local it = nb::iter(parts);
    while (tk::Local part = tk::next_or_end(it))
        co_yield part;
    co_return nb::none();
}

}  // namespace

void define_records(nb::module_& m) {
    nb::object logging = m.attr("logging");
    refs.LogRecord = logging.attr("LogRecord");
    refs.LogRecord_init = refs.LogRecord.attr("__init__");
    refs.LogRecord_getMessage = refs.LogRecord.attr("getMessage");
    define_record_fields(m);
    define_tags(m);
    define_parts(m, logging);
    refs.object_new = nb::handle((PyObject*)&PyBaseObject_Type).attr("__new__");

    tk::PyClass record(m, "ZarvoLogRecord", {logging.attr("LogRecord")},
                       "The log record of the ZarvoLog format, fully compatible with logging.LogRecord.\n"
                       "\n"
                       "It replaces the standard record factory class.");
    refs.ZarvoLogRecord = record.type();
    record.def_raw("__init__", &record_init,
                   "__init__(self, *args, **kwargs)\n--\n\n"
                   "A logging.LogRecord from the same arguments, with the ZarvoLog fields added.");
    record_init_function = nb::borrow(tk::type_lookup((PyTypeObject*)record.type().ptr(), names.__init__));
    ((PyTypeObject*)record.type().ptr())->tp_vectorcall = &record_class_call;
    record.def("__iter__", &record_iter, "The record itself, or one part per line of its message.",
               nb::arg("self"));
    refs.ZarvoLogRecord_iter = nb::borrow(tk::type_lookup((PyTypeObject*)record.type().ptr(), names.__iter__));
    define_stock_record(logging);
}

}  // namespace ombix::zarvo
