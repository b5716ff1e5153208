// Reading ResultsDetails.xml.  The file comes from an archive, so it is
// outside input: before the document is parsed, its prologue is read with
// the same parser library up to the document element, and a document that
// declares entities is refused (results files declare none), so that no
// entity is ever expanded or fetched.  The document itself is then parsed by
// ElementTree.parse, whose errors (a missing file, a malformed document)
// reach the caller, which names the results file in them.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <ombix/toolkit/error_context.hpp>

#include "xml_reader.hpp"

namespace ombix::parser_xml {
namespace {

struct PrologueScan {
    bool reached_root = false;
    bool declares_entity = false;
};

// Feeds the file at `path` to an expat parser 64 KiB at a time; the file is
// closed however the parse ends (a handler may stop it by raising).
void feed_file(nb::handle parser, nb::handle path) {
    nb::object file = nb::module_::import_("builtins").attr("open")(path, "rb");
    try {
        nb::object parse = parser.attr("Parse");
        for (;;) {
            nb::object chunk = file.attr("read")(1 << 16);
            bool last = nb::len(chunk) == 0;
            parse(chunk, last);
            if (last)
                break;
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

void refuse_entity_declarations(nb::handle path) {
    nb::object expat = nb::module_::import_("xml.parsers.expat");
    nb::object parser = expat.attr("ParserCreate")();
    auto scan = std::make_shared<PrologueScan>();
    auto declared = [scan](nb::args args) {
        scan->declares_entity = true;
        tk::raise(PyExc_ValueError, nb::cast<std::string>(nb::str("the document declares the entity {!r}; "
                                                                 "results files that declare entities are refused")
                                                              .format(args[0])));
    };
    parser.attr("EntityDeclHandler") = nb::cpp_function(declared);
    parser.attr("UnparsedEntityDeclHandler") = nb::cpp_function(declared);
    parser.attr("StartElementHandler") = nb::cpp_function([scan](nb::args) {
        scan->reached_root = true;
        tk::raise(PyExc_StopIteration, "document element reached");
    });

    try {
        feed_file(parser, path);
    } catch (nb::python_error& e) {
        if (scan->declares_entity)
            throw;
        // The document element is reached: the prologue holds no entity.  A
        // document that is not well-formed is left to the parse proper.
        if (scan->reached_root || e.matches(expat.attr("ExpatError")))
            return;
        throw;
    }
}

}  // namespace

nb::object load_document(nb::handle path) {
    refuse_entity_declarations(path);
    return globals["ElementTree"].attr("parse")(path);
}

// ---- telling a failure in the file's terms ---------------------------------

// The element at fault in the failure being raised, and the first step that
// could not be read, while a reader is built on this thread.
struct Faults {
    nb::object exc;
    nb::object element;
    nb::object step;
    nb::object step_error;
};

namespace {

thread_local Faults* reading = nullptr;

// The line on which `element` of the document at `path` (parsed into
// `root`) starts: its place among the document's elements, found again by
// a second reading of the file that counts the elements it starts.  None
// when the element found there has another name (a tree built otherwise
// than by counting start tags).
std::optional<long> line_of(nb::handle path, nb::handle root, nb::handle element) {
    try {
        long place = -1, seen = 0;
        for (nb::handle e : root.attr("iter")()) {
            if (e.ptr() == element.ptr()) {
                place = seen;
                break;
            }
            ++seen;
        }
        if (place < 0)
            return std::nullopt;
        // Names come as "uri}local", which ElementTree writes "{uri}local".
        nb::dict kw;
        kw["namespace_separator"] = "}";
        nb::object parser = nb::module_::import_("xml.parsers.expat").attr("ParserCreate")(**kw);
        nb::object tag = tag_of(element);
        auto found = std::make_shared<long>(-1);
        auto count = std::make_shared<long>(0);
        nb::handle p = parser;  // outlives every call of the handler
        parser.attr("StartElementHandler") = nb::cpp_function([found, count, place, p, tag](nb::args args) {
            if ((*count)++ == place) {
                nb::object name = args[0];
                bool qualified = tk::truth(name.attr("__contains__")("}"));
                if (nb::object(qualified ? nb::str("{") + nb::str(name) : nb::str(name)).equal(tag))
                    *found = nb::cast<long>(p.attr("CurrentLineNumber"));
                tk::raise(PyExc_StopIteration, "element reached");
            }
        });
        try {
            feed_file(parser, path);
        } catch (nb::python_error&) {
            // the element was reached, or the rest of the file is of no use
        }
        parser.attr("StartElementHandler") = nb::none();
        if (*found < 0)
            return std::nullopt;
        return *found;
    } catch (nb::python_error&) {
        return std::nullopt;  // no line then; the failure itself is what counts
    }
}

}  // namespace

ReadingFile::ReadingFile() : outer_(reading), faults_(new Faults()) { reading = faults_; }

ReadingFile::~ReadingFile() {
    tk::KeptError kept;
    reading = outer_;
    delete faults_;
}

void ReadingFile::explain(nb::python_error& e, nb::handle path, nb::handle root) {
    nb::handle exc = e.value();
    std::string context = RESULTS_FILE;
    if (faults_->exc.ptr() == exc.ptr() && root.is_valid()) {
        std::optional<long> line = line_of(path, root, faults_->element);
        if (line)
            context += ", line " + std::to_string(*line);
    }
    tk::reword(exc, context);
}

namespace {

// Notes, as the place of the failure `exc` that int() raised, the logfile
// element below `root` whose begin or size attribute int() rejects with
// the failure's message; false when none does.
bool note_window_fault(nb::handle exc, nb::handle root) {
    nb::object message = nb::str(exc);
    nb::object tag = nb::str("{{{}}}{}").format(RESULTS_NAMESPACE, local_name(Name::logfile));
    for (nb::handle logfile : root.attr("iter")(tag)) {
        for (const char* name : {"begin", "size"}) {
            nb::object value = attribute(logfile, nb::str(name), nb::none());
            if (value.is_none() || !tk::int_rejects_with(value, message))
                continue;
            tk::reword(exc, std::string("attribute ") + name + " of element logfile");
            note_fault(exc, logfile);
            return true;
        }
    }
    return false;
}

}  // namespace

void ReadingFile::explain_registration(nb::python_error& e, nb::handle path, nb::handle root) {
    nb::handle exc = e.value();
    try {
        if (faults_->step.is_valid() && (e.matches(PyExc_TypeError) || e.matches(PyExc_KeyError))) {
            // A step whose fields could not be read has a record without
            // its log location or identifier.
            std::string what = "element step could not be read (" + nb::cast<std::string>(nb::str(faults_->step_error)) +
                               "), so its record cannot be registered";
            tk::reword(exc, what);
            note_fault(exc, faults_->step);
        } else if (root.is_valid() && (e.matches(PyExc_ValueError) || e.matches(PyExc_OverflowError) ||
                                       e.matches(PyExc_TypeError))) {
            // The log window's attributes are read as numbers only now.
            note_window_fault(exc, root);
        }
    } catch (nb::python_error&) {
        // nothing more to tell than the failure itself
    }
    explain(e, path, root);
}

void note_fault(nb::handle exc, nb::handle element) {
    if (!reading)
        return;
    reading->exc = nb::borrow(exc);
    reading->element = nb::borrow(element);
}

void raise_at(nb::handle element, PyObject* kind, const std::string& message) {
    try {
        tk::raise(kind, message);
    } catch (nb::python_error& e) {
        note_fault(e.value(), element);
        throw;
    }
}

void note_unreadable_step(nb::handle element, nb::handle error) {
    if (!reading || reading->step.is_valid())
        return;
    reading->step = nb::borrow(element);
    reading->step_error = nb::borrow(error);
}

void fail_at(nb::python_error& e, nb::handle element, const std::function<std::string()>& what) {
    try {
        tk::reword(e.value(), what());
        note_fault(e.value(), element);
    } catch (nb::python_error&) {
        // the failure as it came is still worth raising
    }
}

std::string local_name_of(Walk& w, nb::handle element) {
    nb::object tag = tag_of(element);
    if (!PyUnicode_Check(tag.ptr()))
        return nb::cast<std::string>(nb::repr(tag));
    return nb::cast<std::string>(nb::str(w.remove_ns(tag)));
}

}  // namespace ombix::parser_xml
