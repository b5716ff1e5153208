// VOSKeXMLResultParser: its constructor reads ResultsDetails.xml into the
// results tree (job meta, script entries, job summary) and registers the
// log sections.  The methods of the class run the algorithms through the
// reader's own attributes; the constructor runs them directly over the
// elements whenever nothing of the reader was replaced (xml_reader.hpp).
#include <ombix/toolkit/gc_pause.hpp>

#include "xml_reader.hpp"

namespace ombix::parser_xml {
namespace {

// Sets `results` to an empty dict and `_sequence_number` to 0 before any parsing, because both the
// fast walk and the `_parse_*` methods fill `results` and number records from that counter.
void init(nb::handle self, nb::handle archive) {
    self.attr("archive") = archive;
    self.attr("results") = nb::dict();
    self.attr("_sequence_number") = nb::int_(0);

    // The path is built with the `/` operator of `archive.dir`, so `dir` must support division by
    // a str (as a pathlib path does); the result is then turned into a plain string for loading
    // and for error messages.
    nb::object joined =
        tk::check(PyNumber_TrueDivide(archive.attr("dir").ptr(), nb::str("ResultsDetails.xml").ptr()));
    nb::object path = tk::check(PyObject_Str(joined.ptr()));
    // The document and the results tree hold no reference cycles.
    tk::GcPause pause;
    // A failure names the file, and the element or attribute at fault with
    // its line where that is known.
    ReadingFile reading;
    // Declared outside the try so the error handler can hand it to `explain`; it stays empty when
    // loading fails before `getroot` returns.
    nb::object root;
    try {
        nb::object tree = load_document(path);
        root = tree.attr("getroot")();
        // The walk keeps its own record counter; it is written back to `_sequence_number` after
        // the job info and script entries, so numbering done later through the instance continues
        // from where the walk stopped.
        if (fast_walk_applies(self, root)) {
            FastWalk walk(self);
            build_job_info(walk, root);
            build_job(walk, root);
            self.attr("_sequence_number") = nb::int_(walk.sequence_number);
            build_job_summary(walk, root);
        } else {
            self.attr("_parse_job_info")(tree);
            self.attr("_parse_job")(tree);
            self.attr("_parse_job_summary")(tree);
        }

        // `results.get` yields None for any part the walk did not fill, so `meta`, `scripts` or
        // `summary` can be None instead of raising KeyError.
        nb::object results = self.attr("results");
        nb::object get = results.attr("get");
        self.attr("meta") = get("meta");
        self.attr("scripts") = get("scripts");
        self.attr("summary") = get("summary");
        self.attr("plugins") = nb::dict();
    } catch (nb::python_error& e) {
        reading.explain(e, path, root);
        throw;
    }
    // Section registration has its own handler so its failures are reported by
    // `explain_registration`, not as reading errors; it runs only after every results attribute is
    // set.
    try {
        self.attr("prepare_sections")();
    } catch (nb::python_error& e) {
        reading.explain_registration(e, path, root);
        throw;
    }
}

// Each `_parse_*` method below builds a fresh InterpretedWalk over the instance and passes it to
// the matching `build_*` function; the constructor's fast path calls `build_job_info`, `build_job`
// and `build_job_summary` with a FastWalk instead.
void parse_job_summary(nb::handle self, nb::handle element) {
    InterpretedWalk walk(self);
    build_job_summary(walk, element);
}

void parse_job_info(nb::handle self, nb::handle root) {
    InterpretedWalk walk(self);
    build_job_info(walk, root);
}

void parse_job(nb::handle self, nb::handle root) {
    InterpretedWalk walk(self);
    build_job(walk, root);
}

nb::dict parse_script_info(nb::handle self, nb::handle element) {
    InterpretedWalk walk(self);
    return build_script_info(walk, element);
}

nb::list parse_script(nb::handle self, nb::handle element) {
    InterpretedWalk walk(self);
    return build_script(walk, element);
}

nb::list parse_common_section(nb::handle self, nb::handle element, nb::handle section_type, nb::handle parent,
                              nb::handle parents) {
    InterpretedWalk walk(self);
    return build_common_section(walk, element, section_type, parent, parents);
}

nb::list parse_testcase(nb::handle self, nb::handle element, nb::handle parent, nb::handle parents) {
    InterpretedWalk walk(self);
    return build_testcase(walk, element, parent, parents);
}

nb::list parse_subtest(nb::handle self, nb::handle element, nb::handle parent, nb::handle parents) {
    InterpretedWalk walk(self);
    return build_subtest(walk, element, parent, parents);
}

nb::list parse_testsections(nb::handle self, nb::handle element, nb::handle parent, nb::handle parents) {
    InterpretedWalk walk(self);
    return build_testsections(walk, element, parent, parents);
}

nb::dict parse_section(nb::handle self, nb::handle element, nb::handle with_initinfo, nb::handle parent,
                       nb::handle section_type, nb::handle parents) {
    InterpretedWalk walk(self);
    // Any truthy Python value enables the init info, not only True.
    return build_section(walk, element, tk::truth(with_initinfo), parent, section_type, parents);
}

nb::list parse_step_info(nb::handle self, nb::handle element) {
    InterpretedWalk walk(self);
    return build_step_info(walk, element);
}

nb::dict parse_init_info(nb::handle self, nb::handle element, nb::handle section_type) {
    InterpretedWalk walk(self);
    return build_init_info(walk, element, section_type);
}

nb::dict parse_summary(nb::handle self, nb::handle element) {
    InterpretedWalk walk(self);
    return build_summary(walk, element);
}

// Only the first match of `path` is used. Its text is returned when it is neither None nor empty;
// otherwise `fallback` is returned. For example, a path that matches nothing, or an element with
// empty text, gives "" under the default.
nb::object get_text(nb::handle self, nb::handle element, nb::handle path, nb::handle fallback) {
    nb::dict kw;
    kw["namespaces"] = self.attr("NS");
    nb::object node = element.attr("findall")(path, **kw);
    if (tk::truth(node)) {
        nb::object text = text_of_element(node[0]);
        if (!text.is_none() && tk::truth(text))
            return text;
    }
    return nb::borrow(fallback);
}

// Strips the `{uri}` prefix of the "x" namespace wherever it appears in `text`, e.g. "{uri}name"
// becomes "name"; prefixes of other namespaces are left unchanged.
nb::object remove_ns(nb::handle self, nb::handle text) {
    nb::object uri = self.attr("NS")["x"];
    nb::object open = tk::check(PyUnicode_Concat(nb::str("{").ptr(), uri.ptr()));
    nb::object prefix = tk::check(PyUnicode_Concat(open.ptr(), nb::str("}").ptr()));
    return text.attr("replace")(prefix, "");
}

}  // namespace

void define_xml_result_parser(nb::module_& m) {
    tk::PyClass cls(m, "VOSKeXMLResultParser", {globals["BaseResultsParser"]},
                    "Results reader of the older XML results file, ResultsDetails.xml.");
    // `NS` is a class attribute read through `self` by `_get_text` and `_remove_ns`, so an
    // instance or subclass can override it.
    nb::dict ns;
    ns["x"] = RESULTS_NAMESPACE;
    cls.attr("NS", ns);
    cls.def("__init__", &init,
            "Parses the results file of the entered `archive` and registers its log sections.",
            nb::arg("self"), nb::arg("archive"));
    cls.def("_parse_job_summary", &parse_job_summary, nb::arg("self"), nb::arg("element"));
    cls.def("_parse_job_info", &parse_job_info, nb::arg("self"), nb::arg("root_element"));
    cls.def("_parse_job", &parse_job, nb::arg("self"), nb::arg("root_element"));
    cls.def("_parse_script_info", &parse_script_info, nb::arg("self"), nb::arg("script_element"));
    cls.def("_parse_script", &parse_script, nb::arg("self"), nb::arg("element"));
    cls.def("_parse_common_section", &parse_common_section, nb::arg("self"), nb::arg("element"),
            nb::arg("section_type"), nb::arg("parent") = "script",
            nb::arg("parents") = nb::none());
    cls.def("_parse_testcase", &parse_testcase, nb::arg("self"), nb::arg("element"),
            nb::arg("parent") = "script", nb::arg("parents") = nb::none());
    cls.def("_parse_subtest", &parse_subtest, nb::arg("self"), nb::arg("element"),
            nb::arg("parent") = "testcase", nb::arg("parents") = nb::none());
    cls.def("_parse_testsections", &parse_testsections, nb::arg("self"), nb::arg("element"),
            nb::arg("parent") = "testcase", nb::arg("parents") = nb::none());
    cls.def("_parse_section", &parse_section, nb::arg("self"), nb::arg("element"),
            nb::arg("with_initinfo") = false, nb::arg("parent") = "suite",
            nb::arg("section_type") = "testsection", nb::arg("parents") = nb::none());
    cls.def("_parse_step_info", &parse_step_info, nb::arg("self"), nb::arg("element"));
    cls.def("_parse_init_info", &parse_init_info, nb::arg("self"), nb::arg("element"),
            nb::arg("section_type") = "testsection");
    cls.def("_parse_summary", &parse_summary, nb::arg("self"), nb::arg("element"));
    cls.def("_get_text", &get_text, nb::arg("self"), nb::arg("element"), nb::arg("path"),
            nb::arg("default") = "");
    cls.def("_remove_ns", &remove_ns, nb::arg("self"), nb::arg("text"));
    cls.def_staticmethod("_parse_result_id", &parse_result_id, nb::arg("str_"));
    // `self` is ignored; only the runtime value is forwarded.
    cls.def("_process_runtime", [](nb::handle, nb::handle runtime) { return process_runtime(runtime); }, 
            nb::arg("self"), nb::arg("runtime"));
    // Comes last so that every method defined above is already on the type it receives.
    keep_originals(cls.type());
}

}  // namespace ombix::parser_xml
