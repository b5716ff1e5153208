// Loading results.yaml with PyYAML's safe loader (the C-backed one when the
// library has it).  The C composer recurses once per nesting level on the
// machine stack, so a deeply nested document would crash the process: the
// nesting is measured first from the parser's event stream, which needs no
// recursion, and a document nested too deeply is refused.
#include <string>

#include "yaml_reader.hpp"

namespace ombix::parser_yaml {
namespace {

nb::object safe_loader() {
    nb::object yaml = globals["yaml"];
    nb::object c_loader = tk::getattr_or(yaml, nb::str("CSafeLoader"), nb::none());
    return c_loader.is_none() ? nb::object(yaml.attr("SafeLoader")) : c_loader;
}

void check_nesting(nb::handle stream, nb::handle loader_class) {
    nb::object yaml = globals["yaml"];
    nb::object opens[] = {yaml.attr("MappingStartEvent"), yaml.attr("SequenceStartEvent")};
    nb::object closes[] = {yaml.attr("MappingEndEvent"), yaml.attr("SequenceEndEvent")};
    nb::object stream_end = yaml.attr("StreamEndEvent");
    nb::object loader = loader_class(stream);
    try {
        nb::object get_event = loader.attr("get_event");
        int depth = 0;
        for (;;) {
            nb::object event = get_event();
            if (event.is_none())
                break;
            nb::handle type = event.type();
            if (type.is(opens[0]) || type.is(opens[1])) {
                if (++depth > MAX_DOCUMENT_DEPTH)
                    tk::raise(PyExc_RecursionError, "results.yaml nests its data more than " +
                                                        std::to_string(MAX_DOCUMENT_DEPTH) + " levels deep");
            } else if (type.is(closes[0]) || type.is(closes[1])) {
                --depth;
            } else if (type.is(stream_end)) {
                break;
            }
        }
    } catch (...) {
        loader.attr("dispose")();
        throw;
    }
    loader.attr("dispose")();
}

}  // namespace

nb::object load_results_document(nb::handle path) {
    nb::object stream = nb::module_::import_("builtins").attr("open")(path, "r");
    nb::object document;
    try {
        nb::object loader = safe_loader();
        check_nesting(stream, loader);
        stream.attr("seek")(0);
        nb::dict kw;
        kw["Loader"] = loader;
        document = globals["yaml"].attr("load")(stream, **kw);
    } catch (...) {
        stream.attr("close")();
        throw;
    }
    stream.attr("close")();
    return document;
}

}  // namespace ombix::parser_yaml
