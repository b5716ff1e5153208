#pragma once
// Definitions shared by the files of the YAML results reader.
#include <ombix/toolkit/toolkit.hpp>

#include <cstdint>

namespace ombix::parser_yaml {
namespace nb = nanobind;
namespace tk = ombix::tk;

// The module's namespace: `os`, `re`, `yaml`, `uuid` and BaseResultsParser
// are read from it at call time, so patches are honoured.
extern tk::ModuleGlobals globals;

// The results file's name, as failures name it.
constexpr const char* RESULTS_FILE = "results.yaml";

// Deepest nesting of collections accepted in results.yaml, and of sections
// (aliases can nest sections deeper than the text does, or in a cycle).
constexpr int MAX_DOCUMENT_DEPTH = 1000;
constexpr int MAX_SECTION_DEPTH = 400;
// Most nodes that results.yaml may stand for once its aliases are expanded
// (a job with thousands of sections has a few hundred thousand).
constexpr std::uint64_t MAX_EXPANDED_NODES = 5'000'000;

void define_yaml_result_parser(nb::module_& m);

// Loads results.yaml at `path` (text) with the safe loader and returns the
// document; refuses documents nested deeper than MAX_DOCUMENT_DEPTH or that
// expand through aliases to more than MAX_EXPANDED_NODES nodes.
nb::object load_results_document(nb::handle path);
// The safe loader: the C-backed one when the library has it.
nb::object safe_loader();

// Methods of YamlResultParser, one file per concern.
nb::object parse_section(nb::handle self, nb::handle element, nb::handle parent_dict, nb::handle plugin_sections);
nb::object parse_processor(nb::handle self, nb::handle element, nb::handle parent_dict);
nb::list flat_sections(nb::handle self, nb::handle element, nb::handle parent_dict);
nb::list parse_script(nb::handle self, nb::handle element);
nb::dict parse_plugins(nb::handle self, nb::handle element);
nb::dict parse_plugin_info(nb::handle self, nb::handle element);
nb::list flat_plugin_sections(nb::handle self, nb::handle element, nb::handle parent_dict);
nb::dict parse_summary(nb::handle self, nb::handle element);
// The `when` ("pre" or "post") processors of a section element's
// `processors`, parsed as owned by the record `owner` and stored in
// `processors` under the same key when there are any.
void add_processors(nb::handle self, nb::handle node_processors, nb::handle owner, nb::handle processors,
                    const char* when);
// Each child section of `element`, flattened by the reader's `method` with
// `owner` as its parent, appended to `records`.
void extend_with_children(nb::handle self, nb::handle element, nb::handle owner, nb::handle records,
                          const char* method);

// Small helpers over the loaded objects.
// mapping.get(key, fallback); a plain dict's own `get` is its item lookup.
inline nb::object get(nb::handle mapping, const char* key, nb::handle fallback) {
    return tk::mapping_get(mapping, tk::literal_key(key), fallback);
}
inline nb::object get(nb::handle mapping, const char* key) { return get(mapping, key, nb::none()); }
inline bool non_empty_dict(nb::handle value) { return PyDict_Check(value.ptr()) && PyDict_GET_SIZE(value.ptr()) > 0; }

// self._process_datetime(element[key]); a failure of the conversion names
// the key.
nb::object datetime_of(nb::handle self, nb::handle element, const char* key);
// str(uuid.uuid4()).
nb::object new_id();
// Advances the reader's job-wide record counter and returns its new value.
nb::object next_sequence_number(nb::handle self);
// The new list `parent.parents + [parent.sequence_number]`.
nb::object parents_below(nb::handle parent);

// Bounds the depth of the mutually recursive flattening methods.
class SectionDepth {
  public:
    SectionDepth();
    ~SectionDepth();
    SectionDepth(const SectionDepth&) = delete;
    SectionDepth& operator=(const SectionDepth&) = delete;
};

}  // namespace ombix::parser_yaml
