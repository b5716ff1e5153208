// Loading results.yaml with PyYAML's safe loader (the C-backed one when the
// library has it).  The C composer recurses once per nesting level on the
// machine stack, so a deeply nested document would crash the process; and
// aliases that each hold the one before several times make a tiny file
// stand for billions of sections, which would hang the viewer.  Both are
// measured first from the parser's event stream, which needs no recursion,
// and such a document is refused before it is composed.  So is one with an
// alias inside the very node it names: such data contains itself, and no
// walk or encoding of it ends.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "yaml_reader.hpp"

namespace ombix::parser_yaml {

nb::object safe_loader() {
    nb::object yaml = globals["yaml"];
    nb::object c_loader = tk::getattr_or(yaml, nb::str("CSafeLoader"), nb::none());
    return c_loader.is_none() ? nb::object(yaml.attr("SafeLoader")) : c_loader;
}

namespace {

// Node counts saturate just past the limit, so no sum can overflow.
std::uint64_t capped_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = a + b;
    return (sum < a || sum > MAX_EXPANDED_NODES) ? MAX_EXPANDED_NODES + 1 : sum;
}

void check_shape(nb::handle stream, nb::handle loader_class) {
    nb::object yaml = globals["yaml"];
    nb::object opens[] = {yaml.attr("MappingStartEvent"), yaml.attr("SequenceStartEvent")};
    nb::object closes[] = {yaml.attr("MappingEndEvent"), yaml.attr("SequenceEndEvent")};
    nb::object scalar = yaml.attr("ScalarEvent");
    nb::object alias = yaml.attr("AliasEvent");
    nb::object stream_end = yaml.attr("StreamEndEvent");
    nb::object loader = loader_class(stream);
    // Nodes the document stands for once every alias is expanded: each open
    // collection counts its children; an anchored node remembers its total,
    // which every alias of it adds again.
    struct Open {
        std::optional<std::string> anchor;
        std::uint64_t nodes;
    };
    std::vector<Open> open;
    std::unordered_map<std::string, std::uint64_t> anchored;
    std::uint64_t total = 0;
    auto add = [&](std::uint64_t nodes) {
        std::uint64_t& into = open.empty() ? total : open.back().nodes;
        into = capped_add(into, nodes);
        if (total > MAX_EXPANDED_NODES)
            tk::raise(PyExc_ValueError, "the document expands through its aliases to more than " +
                                            std::to_string(MAX_EXPANDED_NODES) + " nodes");
    };
    auto anchor_name = [](nb::handle anchor) { return nb::cast<std::string>(nb::str(anchor)); };
    // Read of every event but the ends: made once.
    nb::object anchor_key = tk::interned("anchor");
    auto anchor_of = [&](nb::handle event) -> std::optional<std::string> {
        nb::object anchor = nb::getattr(event, anchor_key);
        if (anchor.is_none())
            return std::nullopt;
        return anchor_name(anchor);
    };
    try {
        nb::object get_event = loader.attr("get_event");
        for (;;) {
            nb::object event = get_event();
            if (event.is_none())
                break;
            nb::handle type = event.type();
            if (type.is(opens[0]) || type.is(opens[1])) {
                if ((int)open.size() >= MAX_DOCUMENT_DEPTH)
                    tk::raise(PyExc_RecursionError, "the document nests its data more than " +
                                                        std::to_string(MAX_DOCUMENT_DEPTH) + " levels deep");
                open.push_back({anchor_of(event), 1});
            } else if (type.is(closes[0]) || type.is(closes[1])) {
                if (open.empty())
                    continue;
                Open done = std::move(open.back());
                open.pop_back();
                if (done.anchor)
                    anchored[*done.anchor] = done.nodes;
                add(done.nodes);
            } else if (type.is(scalar)) {
                nb::object anchor = nb::getattr(event, anchor_key);
                if (!anchor.is_none())
                    anchored[anchor_name(anchor)] = 1;
                add(1);
            } else if (type.is(alias)) {
                std::string name = anchor_name(nb::getattr(event, anchor_key));
                for (const Open& o : open)
                    if (o.anchor == name)
                        tk::raise(PyExc_ValueError, "the document holds data that contains itself: the alias *" +
                                                        name + " lies inside the node &" + name + " it names");
                auto found = anchored.find(name);
                add(found == anchored.end() ? 1 : found->second);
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
        check_shape(stream, loader);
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
