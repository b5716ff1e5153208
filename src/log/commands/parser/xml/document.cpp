// Reading ResultsDetails.xml.  The file comes from an archive, so it is
// outside input: before the document is parsed, its prologue is read with
// the same parser library up to the document element, and a document that
// declares entities is refused (results files declare none), so that no
// entity is ever expanded or fetched.  The document itself is then parsed by
// ElementTree.parse, whose errors (a missing file, a malformed document)
// reach the caller unchanged.
#include <memory>
#include <string>

#include "xml_reader.hpp"

namespace ombix::parser_xml {
namespace {

struct PrologueScan {
    bool reached_root = false;
    bool declares_entity = false;
};

void refuse_entity_declarations(nb::handle path) {
    nb::object expat = nb::module_::import_("xml.parsers.expat");
    nb::object parser = expat.attr("ParserCreate")();
    auto scan = std::make_shared<PrologueScan>();
    auto declared = [scan, path = nb::borrow(path)](nb::args args) {
        scan->declares_entity = true;
        tk::raise(PyExc_ValueError, nb::cast<std::string>(nb::str("{}: the document declares the entity {!r}; "
                                                                 "results files that declare entities are refused")
                                                              .format(path, args[0])));
    };
    parser.attr("EntityDeclHandler") = nb::cpp_function(declared);
    parser.attr("UnparsedEntityDeclHandler") = nb::cpp_function(declared);
    parser.attr("StartElementHandler") = nb::cpp_function([scan](nb::args) {
        scan->reached_root = true;
        tk::raise(PyExc_StopIteration, "document element reached");
    });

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
    } catch (nb::python_error& e) {
        file.attr("close")();
        if (scan->declares_entity)
            throw;
        // The document element is reached: the prologue holds no entity.  A
        // document that is not well-formed is left to the parse proper.
        if (scan->reached_root || e.matches(expat.attr("ExpatError")))
            return;
        throw;
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

}  // namespace

nb::object load_document(nb::handle path) {
    refuse_entity_declarations(path);
    return globals["ElementTree"].attr("parse")(path);
}

}  // namespace ombix::parser_xml
