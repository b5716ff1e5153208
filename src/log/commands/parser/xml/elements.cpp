// The two walks: element queries and calls between the reader's methods,
// through the reader's attributes (InterpretedWalk) or directly over the
// elements' children (FastWalk).
#include <array>
#include <string>

#include "xml_reader.hpp"

namespace ombix::parser_xml {
namespace {

constexpr std::array<const char*, (std::size_t)Name::count_> LOCAL_NAMES = {
    "testsuite", "initinfo", "name", "jobid", "submitter", "testbed", "host", "zub", "path", "runtime",
    "starttime", "stoptime", "jobexecution", "testscript", "taskid", "script", "logfile", "description",
    "commonSetup", "testcase", "commonCleanup", "subSection", "subtest", "result", "id", "xref", "file",
    "line", "step", "summary"};

// "{namespace}name" and the bare names, made once at load for the class's
// own NS (the fast walk runs only while NS is that one).
tk::Keep QUALIFIED[(std::size_t)Name::count_];
tk::Keep BARE[(std::size_t)Name::count_];
tk::Keep PREFIX;  // "{namespace}"
tk::Keep OWN_NS;  // the class's NS mapping
tk::Keep ELEMENT_TYPE, PARSE;
tk::Keep STR_TAG, STR_TEXT, STR_GET, STR_FINDALL, STR_EMPTY;

constexpr const char* OWN_METHODS[] = {
    "_parse_job_summary", "_parse_job_info", "_parse_job", "_parse_script_info", "_parse_script",
    "_parse_common_section", "_parse_testcase", "_parse_subtest", "_parse_testsections", "_parse_section",
    "_parse_step_info", "_parse_init_info", "_parse_summary", "_get_text", "_remove_ns", "_process_runtime"};
constexpr std::size_t N_OWN = sizeof(OWN_METHODS) / sizeof(OWN_METHODS[0]);
tk::Keep OWN_FUNCTIONS[N_OWN];
tk::Keep OWN_RESULT_ID;

nb::str path_text(Path path) {
    std::string text = ".";
    for (Name n : path) {
        text += "/x:";
        text += local_name(n);
    }
    return nb::str(text.c_str(), text.size());
}

bool equal_text(nb::handle a, nb::handle b) {
    if (a.ptr() == b.ptr())
        return true;
    if (PyUnicode_CheckExact(a.ptr()) && PyUnicode_CheckExact(b.ptr()))
        return PyUnicode_GET_LENGTH(a.ptr()) == PyUnicode_GET_LENGTH(b.ptr()) && PyUnicode_Compare(a.ptr(), b.ptr()) == 0;
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0)
        tk::rethrow();
    return r == 1;
}

}  // namespace

const char* local_name(Name n) { return LOCAL_NAMES[(std::size_t)n]; }

nb::object tag_of(nb::handle element) { return nb::getattr(element, STR_TAG); }
nb::object text_of_element(nb::handle element) { return nb::getattr(element, STR_TEXT); }

nb::object attribute(nb::handle element, nb::handle name, nb::handle fallback) {
    PyObject* args[] = {element.ptr(), name.ptr(), fallback.ptr()};
    return tk::check(PyObject_VectorcallMethod(STR_GET.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

namespace {
nb::object python_uuid4() { return tk::check(PyObject_Str(globals["uuid"].attr("uuid4")().ptr())); }
}  // namespace

nb::object lineage(nb::handle record) {
    nb::object parents = tk::check(PySequence_List(nb::object(record["parents"]).ptr()));
    nb::borrow<nb::list>(parents).append(record["sequence_number"]);
    return parents;
}

void extend(nb::list& into, nb::handle items) {
    if (PyList_CheckExact(items.ptr())) {
        for (Py_ssize_t i = 0, n = PyList_GET_SIZE(items.ptr()); i < n; ++i)
            into.append(nb::handle(PyList_GET_ITEM(items.ptr(), i)));
        return;
    }
    for (nb::handle item : items)
        into.append(item);
}

void raise_missing_child(Walk& w, nb::handle element, Name child) {
    raise_at(element, PyExc_IndexError,
             "list index out of range: the " + local_name_of(w, element) + " element has no " + local_name(child) +
                 " child");
}

nb::object Walk::text(nb::handle element, Path path) { return text(element, path, STR_EMPTY); }

void Walk::init_info_into(nb::dict& record, nb::handle element, nb::handle section_type) {
    nb::object init = init_info(element, section_type);
    if (PyDict_Update(record.ptr(), init.ptr()) < 0)
        tk::rethrow();
}

// ---- through the reader's attributes -------------------------------------

InterpretedWalk::InterpretedWalk(nb::handle self) : Walk(self) {}

nb::object InterpretedWalk::text(nb::handle element, Path path, nb::handle fallback) {
    nb::object get_text = self.attr("_get_text");
    if (fallback.ptr() == STR_EMPTY.ptr())
        return get_text(element, path_text(path));
    return get_text(element, path_text(path), fallback);
}

nb::list InterpretedWalk::all(nb::handle element, Path path) {
    nb::dict kw;
    kw["namespaces"] = self.attr("NS");
    nb::object found = nb::getattr(element, STR_FINDALL)(path_text(path), **kw);
    if (PyList_Check(found.ptr()))
        return nb::borrow<nb::list>(found);
    return nb::steal<nb::list>(tk::check(PySequence_List(found.ptr())).release());
}

nb::object InterpretedWalk::first(nb::handle element, Path path) {
    nb::list found = all(element, path);
    if (nb::len(found) == 0)
        return nb::object();
    return found[0];
}

bool InterpretedWalk::tag_is(nb::handle tag, Name n) { return equal_text(remove_ns(tag), BARE[(std::size_t)n]); }
nb::object InterpretedWalk::remove_ns(nb::handle tag) { return self.attr("_remove_ns")(tag); }
nb::object InterpretedWalk::runtime(nb::handle text) { return self.attr("_process_runtime")(text); }
nb::object InterpretedWalk::result_id(nb::handle text) { return self.attr("_parse_result_id")(text); }
nb::object InterpretedWalk::new_id() { return python_uuid4(); }

nb::object InterpretedWalk::next_sequence_number() {
    nb::object next = tk::check(PyNumber_Add(self.attr("_sequence_number").ptr(), nb::int_(1).ptr()));
    self.attr("_sequence_number") = next;
    return next;
}

nb::object InterpretedWalk::section(nb::handle element, bool with_initinfo, nb::handle parent,
                                    nb::handle section_type, nb::handle parents) {
    // A testsection is read with the method's own defaults for the rest.
    nb::dict kw;
    if (with_initinfo)
        kw["with_initinfo"] = true;
    kw["parent"] = parent;
    if (section_type.is_valid())
        kw["section_type"] = section_type;
    kw["parents"] = parents;
    return self.attr("_parse_section")(element, **kw);
}

nb::object InterpretedWalk::init_info(nb::handle element, nb::handle section_type) {
    nb::dict kw;
    kw["section_type"] = section_type;
    return self.attr("_parse_init_info")(element, **kw);
}

nb::object InterpretedWalk::step_info(nb::handle element) { return self.attr("_parse_step_info")(element); }
nb::object InterpretedWalk::script_info(nb::handle element) { return self.attr("_parse_script_info")(element); }
nb::object InterpretedWalk::script(nb::handle element) { return self.attr("_parse_script")(element); }
nb::object InterpretedWalk::summary(nb::handle element) { return self.attr("_parse_summary")(element); }

nb::object InterpretedWalk::common_section(nb::handle element, nb::handle section_type, nb::handle parent,
                                           nb::handle parents) {
    nb::dict kw;
    kw["section_type"] = section_type;
    kw["parent"] = parent;
    kw["parents"] = parents;
    return self.attr("_parse_common_section")(element, **kw);
}

namespace {
nb::object call_with_parents(nb::handle self, const char* method, nb::handle element, nb::handle parent,
                             nb::handle parents) {
    nb::dict kw;
    kw["parent"] = parent;
    kw["parents"] = parents;
    return self.attr(method)(element, **kw);
}
}  // namespace

nb::object InterpretedWalk::testcase(nb::handle element, nb::handle parent, nb::handle parents) {
    return call_with_parents(self, "_parse_testcase", element, parent, parents);
}
nb::object InterpretedWalk::subtest(nb::handle element, nb::handle parent, nb::handle parents) {
    return call_with_parents(self, "_parse_subtest", element, parent, parents);
}
nb::object InterpretedWalk::testsections(nb::handle element, nb::handle parent, nb::handle parents) {
    return call_with_parents(self, "_parse_testsections", element, parent, parents);
}

// ---- directly over the elements ---------------------------------------------

FastWalk::FastWalk(nb::handle self)
    : Walk(self), own_ids_(tk::uuid4_is_own(globals["uuid"].attr("uuid4"))) {}

const FastWalk::TagNames& FastWalk::names_of(nb::handle tag) {
    auto found = tags_.find(tag.ptr());
    if (found != tags_.end())
        return found->second;
    TagNames names{nb::borrow(tag), -1, -1};
    nb::object local = remove_ns(tag);
    for (std::size_t i = 0; i < (std::size_t)Name::count_; ++i) {
        if (names.qualified < 0 && equal_text(tag, QUALIFIED[i]))
            names.qualified = (int)i;
        if (names.local < 0 && equal_text(local, BARE[i]))
            names.local = (int)i;
    }
    return tags_.emplace(tag.ptr(), std::move(names)).first->second;
}

const std::vector<FastWalk::Child>& FastWalk::children(nb::handle element) {
    for (const Listing& kept : listings_)
        if (kept.element.ptr() == element.ptr())
            return kept.children;
    Py_ssize_t count = PySequence_Size(element.ptr());
    if (count < 0)
        tk::rethrow();
    Listing& slot = listings_[next_listing_];
    next_listing_ = (next_listing_ + 1) % KEPT_LISTINGS;
    slot.element = nb::object();
    slot.children.clear();
    slot.children.reserve((std::size_t)count);
    for (Py_ssize_t i = 0; i < count; ++i) {
        nb::object child = tk::check(PySequence_GetItem(element.ptr(), i));
        int qualified = names_of(tag_of(child)).qualified;
        slot.children.push_back({std::move(child), qualified});
    }
    slot.element = nb::borrow(element);
    return slot.children;
}

nb::object FastWalk::find_first(nb::handle element, const Name* path, std::size_t n) {
    if (n == 1) {
        for (const Child& child : children(element))
            if (child.qualified == (int)path[0])
                return child.element;
        return nb::object();
    }
    // The deeper steps list other elements: this listing is copied first.
    std::vector<Child> listed = children(element);
    for (const Child& child : listed) {
        if (child.qualified != (int)path[0])
            continue;
        nb::object found = find_first(child.element, path + 1, n - 1);
        if (found.is_valid())
            return found;
    }
    return nb::object();
}

void FastWalk::find_all(nb::handle element, const Name* path, std::size_t n, nb::list& into) {
    if (n == 1) {
        for (const Child& child : children(element))
            if (child.qualified == (int)path[0])
                into.append(child.element);
        return;
    }
    std::vector<Child> listed = children(element);
    for (const Child& child : listed)
        if (child.qualified == (int)path[0])
            find_all(child.element, path + 1, n - 1, into);
}

nb::object FastWalk::text(nb::handle element, Path path, nb::handle fallback) {
    nb::object found = find_first(element, path.begin(), path.size());
    if (found.is_valid()) {
        nb::object text = text_of_element(found);
        if (!text.is_none() && tk::truth(text))
            return text;
    }
    return nb::borrow(fallback);
}

nb::list FastWalk::all(nb::handle element, Path path) {
    nb::list found;
    find_all(element, path.begin(), path.size(), found);
    return found;
}

nb::object FastWalk::first(nb::handle element, Path path) { return find_first(element, path.begin(), path.size()); }

nb::object FastWalk::remove_ns(nb::handle tag) {
    if (PyUnicode_Check(tag.ptr()) && PyUnicode_FindChar(tag.ptr(), '{', 0, PyUnicode_GET_LENGTH(tag.ptr()), 1) == -1)
        return nb::borrow(tag);
    return tag.attr("replace")(PREFIX, STR_EMPTY);
}

bool FastWalk::tag_is(nb::handle tag, Name n) { return names_of(tag).local == (int)n; }

nb::object FastWalk::runtime(nb::handle text) { return process_runtime(text); }
nb::object FastWalk::result_id(nb::handle text) { return parse_result_id(text); }

nb::object FastWalk::next_sequence_number() { return nb::int_(++sequence_number); }

nb::object FastWalk::new_id() {
    if (!own_ids_)
        return python_uuid4();
    return tk::next_uuid4_text(ids_);
}

nb::object FastWalk::section(nb::handle element, bool with_initinfo, nb::handle parent, nb::handle section_type,
                             nb::handle parents) {
    if (!section_type.is_valid())
        return build_section(*this, element, with_initinfo, parent, nb::str("testsection"), parents);
    return build_section(*this, element, with_initinfo, parent, section_type, parents);
}
nb::object FastWalk::init_info(nb::handle element, nb::handle section_type) {
    return build_init_info(*this, element, section_type);
}
void FastWalk::init_info_into(nb::dict& record, nb::handle element, nb::handle section_type) {
    build_init_info_into(*this, record, element, section_type);
}
nb::object FastWalk::step_info(nb::handle element) { return build_step_info(*this, element); }
nb::object FastWalk::script_info(nb::handle element) { return build_script_info(*this, element); }
nb::object FastWalk::script(nb::handle element) { return build_script(*this, element); }
nb::object FastWalk::summary(nb::handle element) { return build_summary(*this, element); }
nb::object FastWalk::common_section(nb::handle element, nb::handle section_type, nb::handle parent,
                                    nb::handle parents) {
    return build_common_section(*this, element, section_type, parent, parents);
}
nb::object FastWalk::testcase(nb::handle element, nb::handle parent, nb::handle parents) {
    return build_testcase(*this, element, parent, parents);
}
nb::object FastWalk::subtest(nb::handle element, nb::handle parent, nb::handle parents) {
    return build_subtest(*this, element, parent, parents);
}
nb::object FastWalk::testsections(nb::handle element, nb::handle parent, nb::handle parents) {
    return build_testsections(*this, element, parent, parents);
}

// ---- choosing the walk ------------------------------------------------------

RecordKeys keys;

void keep_originals(nb::handle cls) {
    auto intern = tk::interned;
    keys = RecordKeys{intern("parent_id"),   intern("result"),       intern("start_time"),
                      intern("stop_time"),   intern("run_time"),     intern("parents"),
                      intern("id"),          intern("sequence_number"), intern("steps"),
                      intern("section_name"), intern("section_id"),  intern("section_type"),
                      intern("description"), intern("log_file"),     intern("log_start"),
                      intern("log_size"),    intern("source_file"),  intern("source_line"),
                      intern("step_id"),     intern("step_name"),    intern("begin"),
                      intern("size"),        intern("name")};
    STR_TAG = tk::interned("tag");
    STR_TEXT = tk::interned("text");
    STR_GET = tk::interned("get");
    STR_FINDALL = tk::interned("findall");
    STR_EMPTY = nb::str("");
    std::string prefix = std::string("{") + RESULTS_NAMESPACE + "}";
    PREFIX = nb::str(prefix.c_str());
    for (std::size_t i = 0; i < (std::size_t)Name::count_; ++i) {
        QUALIFIED[i] = nb::str((prefix + LOCAL_NAMES[i]).c_str());
        BARE[i] = nb::str(LOCAL_NAMES[i]);
    }
    OWN_NS = cls.attr("NS");
    for (std::size_t i = 0; i < N_OWN; ++i)
        OWN_FUNCTIONS[i] = cls.attr(OWN_METHODS[i]);
    OWN_RESULT_ID = cls.attr("_parse_result_id");
    nb::object et = globals["ElementTree"];
    ELEMENT_TYPE = et.attr("Element");
    PARSE = et.attr("parse");
    tk::keep_own_uuid4(globals["uuid"]);
    keep_timedelta();
}

bool fast_walk_applies(nb::handle self, nb::handle root) {
    if (Py_TYPE(root.ptr()) != (PyTypeObject*)ELEMENT_TYPE.ptr())
        return false;
    if (globals["ElementTree"].attr("parse").ptr() != PARSE.ptr())
        return false;
    nb::object ns = self.attr("NS");
    if (ns.ptr() != OWN_NS.ptr() || !PyDict_CheckExact(ns.ptr()) || PyDict_GET_SIZE(ns.ptr()) != 1)
        return false;
    PyObject* uri = PyDict_GetItemString(ns.ptr(), "x");  // borrowed
    if (!uri || !PyUnicode_Check(uri) || PyUnicode_CompareWithASCIIString(uri, RESULTS_NAMESPACE) != 0)
        return false;
    for (std::size_t i = 0; i < N_OWN; ++i) {
        nb::object bound = self.attr(OWN_METHODS[i]);
        if (!PyMethod_Check(bound.ptr()) || PyMethod_GET_FUNCTION(bound.ptr()) != OWN_FUNCTIONS[i].ptr() ||
            PyMethod_GET_SELF(bound.ptr()) != self.ptr())
            return false;
    }
    return self.attr("_parse_result_id").ptr() == OWN_RESULT_ID.ptr();
}

}  // namespace ombix::parser_xml
