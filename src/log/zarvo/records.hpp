#pragma once
// What the files of the record classes (zarvo_log_record.cpp, record_fields.cpp,
// stock_record.cpp, tags.cpp, line_parts.cpp) give each other.
#include "zarvo.hpp"

namespace ombix::zarvo {

// --- what the record path keeps from one record to the next
// Texts kept past their records (the last record's values, logger names
// and the names made from them) are kept only up to this length: a longer
// one lives as long as the objects that hold it, and its names are made
// again at every record.
constexpr Py_ssize_t kKeptTextLength = 1024;
inline bool short_text(PyObject* text) { return PyUnicode_GET_LENGTH(text) <= kKeptTextLength; }

// --- tags (tags.cpp)
// Whether ZarvoLogTags keeps the dictionary's own making, initialising,
// iterating and item setting: then making, copying and filling its
// instances runs no code of the interpreter's objects.
bool plain_tags_class();
// A new, empty ZarvoLogTags of the exact class.
nb::object new_tags();
// A copy of a record's tags for one of its parts (the class's own copy).
nb::object copy_tags(PyObject* tags);
void define_tags(nb::module_& m);

// --- the record's own fields (record_fields.cpp)
// The next number of the process's counter in LOG_SEQUENCE_COUNTER.
nb::object draw_seqnum(PyObject* process);
// The record's own fields after the base ones, from the values the base
// initialisation gave: seqnum, hostname, tags, zarvo_appname, zarvo_sev and
// zarvo_msgname, in this order, made into `out` (the stock path, which
// stores them itself), or set as attributes one by one when it is null.
constexpr int kOwnFields = 6;
void fill_fields(PyObject* self, nb::object* out, PyObject* process, PyObject* process_name, PyObject* thread,
                 PyObject* thread_name, PyObject* name, PyObject* levelname);
// The same, read from the attributes the base initialiser set.
void fill_record(PyObject* self);
void define_record_fields(nb::module_& m);

// --- the base record's fields built here (stock_record.cpp)
// LogRecord.__init__ and the record's own fields in one go, for an exact
// ZarvoLogRecord on the stock path; false (nothing done) when the
// interpreter's initialiser must run instead.  `fresh`: `self` was just
// allocated by the class's call and has no attribute dictionary yet.
bool stock_record_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool fresh);
void define_stock_record(nb::handle logging);

// --- line parts (line_parts.cpp)
void define_parts(nb::module_& m, nb::handle logging);

}  // namespace ombix::zarvo
