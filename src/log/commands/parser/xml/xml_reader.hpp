#pragma once
// Definitions shared by the files of the XML results reader.
//
// Every algorithm of the reader is written once (records.cpp,
// traversal.cpp, summary.cpp) against `Walk`, which answers the element
// queries and makes the calls between the reader's methods.  Two walks
// exist:
//  - InterpretedWalk goes through the reader's own attributes exactly as a
//    method of the class calls another: `self._get_text(...)`,
//    `element.findall(path, namespaces=self.NS)`, `self._parse_section(...)`.
//    The methods of the class run on it, so a subclass that replaces any of
//    them, or a changed `NS`, is honoured everywhere.
//  - FastWalk answers the same queries by walking the elements' children
//    directly and calls the algorithms in C++; the constructor uses it when
//    the reader's methods and `NS` are the class's own and the document was
//    made by the standard ElementTree parser, which is when both walks give
//    the same tree.
#include <ombix/toolkit/random_ids.hpp>
#include <ombix/toolkit/objects.hpp>
#include <ombix/toolkit/toolkit.hpp>

#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombix::parser_xml {
namespace nb = nanobind;
namespace tk = ombix::tk;
namespace core = ombix::core;

// The module's namespace: `os`, `re`, `uuid`, `datetime`, `ElementTree` and
// BaseResultsParser are read from it at call time, so patches are honoured.
extern tk::ModuleGlobals globals;

// The namespace of the elements of XML results files.  Kept only as the
// value of the class's NS mapping; everything else reads it from there.
constexpr const char* RESULTS_NAMESPACE = "urn:ombix:vetrix:results:voske:1.0";

// Deepest nesting of step elements that is read (results files nest a few).
constexpr int MAX_STEP_DEPTH = 400;

// Local names of the elements the reader queries.
enum class Name {
    testsuite, initinfo, name, jobid, submitter, testbed, host, zub, path, runtime, starttime, stoptime,
    jobexecution, testscript, taskid, script, logfile, description, commonSetup, testcase, commonCleanup,
    subSection, subtest, result, id, xref, file, line, step, summary, count_
};
const char* local_name(Name n);
using Path = std::initializer_list<Name>;

void define_xml_result_parser(nb::module_& m);

// The results file's name, as failures name it.
constexpr const char* RESULTS_FILE = "ResultsDetails.xml";

// Parses the XML results file at `path` (text) with ElementTree.parse and
// returns the document tree, after refusing a document that declares
// entities (document.cpp).
nb::object load_document(nb::handle path);

class Walk;
struct Faults;

// While the reader's constructor reads the file: what the algorithms note of
// a failure (the element at fault, a step that could not be read), so that
// the constructor can tell it as "ResultsDetails.xml, line N: <element or
// attribute>: <the failure's message>", the failure's kind kept.
class ReadingFile {
  public:
    ReadingFile();
    ~ReadingFile();
    ReadingFile(const ReadingFile&) = delete;
    ReadingFile& operator=(const ReadingFile&) = delete;

    // Rewords a failure of reading the document at `path` (`root`: its
    // document element, invalid when parsing failed).
    void explain(nb::python_error& e, nb::handle path, nb::handle root);
    // The same for a failure of registering the records read.
    void explain_registration(nb::python_error& e, nb::handle path, nb::handle root);

  private:
    Faults* outer_;
    Faults* faults_;
};

// Notes `element` as the place of the failure `exc` (when a file is read).
void note_fault(nb::handle exc, nb::handle element);
// Raises `kind` with `message`, noting `element` as its place.
[[noreturn]] void raise_at(nb::handle element, PyObject* kind, const std::string& message);
// Notes a step element whose fields could not be read, and why.
void note_unreadable_step(nb::handle element, nb::handle error);
// Rewords the failure `e` as "<what()>: <message>" and notes `element` as
// its place.
void fail_at(nb::python_error& e, nb::handle element, const std::function<std::string()>& what);
// The element's tag without the results namespace, as text.
std::string local_name_of(Walk& w, nb::handle element);

// The walk's queries and calls, listed once for the interface and both
// walks: M(result type, name, parameter list).
//  - text: _get_text(element, path[, fallback]).
//  - all / first: findall(path) on `element`; and its first match (invalid
//    when none).
//  - tag_is / remove_ns: whether _remove_ns(tag) == local_name(n); and
//    _remove_ns itself.
//  - new_id: str(uuid.uuid4()), a new record identifier.
//  - section ... summary: the reader's methods as the walk calls them; an
//    invalid `section_type` for `section` leaves it to the method's default
//    ("testsection").
#define OMBIX_XML_WALK_METHODS(M)                                                                                \
    M(nb::object, text, (nb::handle element, Path path, nb::handle fallback))                                    \
    M(nb::list, all, (nb::handle element, Path path))                                                            \
    M(nb::object, first, (nb::handle element, Path path))                                                        \
    M(bool, tag_is, (nb::handle tag, Name n))                                                                    \
    M(nb::object, remove_ns, (nb::handle tag))                                                                   \
    M(nb::object, runtime, (nb::handle text))                                                                    \
    M(nb::object, result_id, (nb::handle text))                                                                  \
    M(nb::object, next_sequence_number, ())                                                                      \
    M(nb::object, new_id, ())                                                                                    \
    M(nb::object, section,                                                                                       \
      (nb::handle element, bool with_initinfo, nb::handle parent, nb::handle section_type, nb::handle parents))  \
    M(nb::object, init_info, (nb::handle element, nb::handle section_type))                                      \
    M(nb::object, step_info, (nb::handle element))                                                               \
    M(nb::object, script_info, (nb::handle element))                                                             \
    M(nb::object, script, (nb::handle element))                                                                  \
    M(nb::object, common_section,                                                                                \
      (nb::handle element, nb::handle section_type, nb::handle parent, nb::handle parents))                      \
    M(nb::object, testcase, (nb::handle element, nb::handle parent, nb::handle parents))                         \
    M(nb::object, subtest, (nb::handle element, nb::handle parent, nb::handle parents))                          \
    M(nb::object, testsections, (nb::handle element, nb::handle parent, nb::handle parents))                     \
    M(nb::object, summary, (nb::handle element))

#define OMBIX_XML_WALK_PURE(type, name, params) virtual type name params = 0;
#define OMBIX_XML_WALK_OVERRIDE(type, name, params) type name params override;

class Walk {
  public:
    explicit Walk(nb::handle self) : self(self) {}
    virtual ~Walk() = default;
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    nb::handle self;

    OMBIX_XML_WALK_METHODS(OMBIX_XML_WALK_PURE)
    // _get_text(element, path) with no fallback.
    nb::object text(nb::handle element, Path path);
    // record.update(init_info(element, section_type)).
    virtual void init_info_into(nb::dict& record, nb::handle element, nb::handle section_type);
};

class InterpretedWalk final : public Walk {
  public:
    explicit InterpretedWalk(nb::handle self);
    OMBIX_XML_WALK_METHODS(OMBIX_XML_WALK_OVERRIDE)
};

class FastWalk final : public Walk {
  public:
    explicit FastWalk(nb::handle self);
    OMBIX_XML_WALK_METHODS(OMBIX_XML_WALK_OVERRIDE)
    void init_info_into(nb::dict& record, nb::handle element, nb::handle section_type) override;

    // The counter's last value, to be stored on the reader at the end.
    long long sequence_number = 0;

  private:
    // What the walk knows of a tag object (the parser makes one object per
    // distinct tag): the name it has in the results namespace, and the name
    // it has once the namespace is removed (-1: none of the queried names).
    struct TagNames {
        nb::object tag;
        int qualified;
        int local;
    };
    struct Child {
        nb::object element;
        int qualified;
    };
    const TagNames& names_of(nb::handle tag);
    // The children of an element with their names.  The listings of the
    // last few elements asked about are kept (the walk asks several
    // questions of one element in a row); a listing stays valid until the
    // next call.
    const std::vector<Child>& children(nb::handle element);
    nb::object find_first(nb::handle element, const Name* path, std::size_t n);
    void find_all(nb::handle element, const Name* path, std::size_t n, nb::list& into);

    std::unordered_map<PyObject*, TagNames> tags_;
    struct Listing {
        nb::object element;  // kept, so that no other element takes its address meanwhile
        std::vector<Child> children;
    };
    static constexpr std::size_t KEPT_LISTINGS = 16;
    Listing listings_[KEPT_LISTINGS];
    std::size_t next_listing_ = 0;
    bool own_ids_;
    core::Uuid4Source ids_;
};

#undef OMBIX_XML_WALK_OVERRIDE
#undef OMBIX_XML_WALK_PURE
#undef OMBIX_XML_WALK_METHODS

// Whether the FastWalk gives the same tree as the InterpretedWalk for this
// reader and this document root: the root made by the standard parser, the
// reader's methods and NS the class's own.
bool fast_walk_applies(nb::handle self, nb::handle root);
// Keeps the class's own methods and NS, and the parser's classes, at load.
void keep_originals(nb::handle cls);

// The algorithms, written once over a Walk.
nb::dict build_section(Walk& w, nb::handle element, bool with_initinfo, nb::handle parent, nb::handle section_type,
                       nb::handle parents);
nb::dict build_init_info(Walk& w, nb::handle element, nb::handle section_type);
void build_init_info_into(Walk& w, nb::dict& info, nb::handle element, nb::handle section_type);
nb::list build_step_info(Walk& w, nb::handle element);
nb::list build_script(Walk& w, nb::handle element);
nb::dict build_script_info(Walk& w, nb::handle element);
nb::list build_common_section(Walk& w, nb::handle element, nb::handle section_type, nb::handle parent,
                              nb::handle parents);
nb::list build_testcase(Walk& w, nb::handle element, nb::handle parent, nb::handle parents);
nb::list build_subtest(Walk& w, nb::handle element, nb::handle parent, nb::handle parents);
nb::list build_testsections(Walk& w, nb::handle element, nb::handle parent, nb::handle parents);
nb::dict build_summary(Walk& w, nb::handle element);
void build_job_info(Walk& w, nb::handle document);
void build_job(Walk& w, nb::handle document);
void build_job_summary(Walk& w, nb::handle document);

// _process_runtime and _parse_result_id, shared by both walks.
nb::object process_runtime(nb::handle runtime);
// The run time of the first match of `path` below `element`, read through
// the walk; a failure names the runtime element and its parent.
nb::object runtime_at(Walk& w, nb::handle element, Path path);
void keep_timedelta();
nb::object parse_result_id(nb::handle text);

// The keys of the records the walk builds, made once at load: a store under
// one of them makes no new text.
struct RecordKeys {
    tk::Keep parent_id, result, start_time, stop_time, run_time, parents, id, sequence_number, steps, section_name,
        section_id, section_type, description, log_file, log_start, log_size, source_file, source_line, step_id,
        step_name;
    tk::Keep begin, size, name;  // attributes
};
extern RecordKeys keys;
// record[key] = value.
inline void put(nb::dict& record, const tk::Keep& key, nb::handle value) {
    if (PyDict_SetItem(record.ptr(), key.ptr(), value.ptr()) < 0)
        tk::rethrow();
}

// Helpers over elements and values.
nb::object tag_of(nb::handle element);
nb::object text_of_element(nb::handle element);
// element.get(name, fallback): an attribute of the element.
nb::object attribute(nb::handle element, nb::handle name, nb::handle fallback);
// list(record["parents"]) + [record["sequence_number"]].
nb::object lineage(nb::handle record);
// Appends every item of `items` to `into`.
void extend(nb::list& into, nb::handle items);
// Raises IndexError for a required child that is missing.
[[noreturn]] void raise_missing_child(Walk& w, nb::handle element, Name child);

}  // namespace ombix::parser_xml
