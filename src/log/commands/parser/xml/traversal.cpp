// The walk of the job: job meta, script entries, and each test script's
// list of records in its fixed order (script record, common setup with its
// subsections, test cases with their subtests and testsections, common
// cleanup with its subsections).
#include "xml_reader.hpp"

namespace ombix::parser_xml {
namespace {

// The reader's `results` attribute, looked up again on every call; the job builders below store
// their parts under its keys.
nb::object results_of(Walk& w) { return w.self.attr("results"); }

}  // namespace

// Reads the job meta from the testsuite's initinfo. Each text goes through the walk, so on the
// interpreted walk a subclass's _get_text is used.
void build_job_info(Walk& w, nb::handle document) {
    using N = Name;
    nb::dict meta;
    meta["suite_name"] = w.text(document, {N::testsuite, N::initinfo, N::name});
    meta["request_id"] = w.text(document, {N::testsuite, N::initinfo, N::jobid});
    // Derived from the request id: with the class's own _parse_result_id, "job-1234567" gives
    // "1234567", and a text without six digits in a row is kept whole.
    meta["result_id"] = w.result_id(meta["request_id"]);
    meta["result_format"] = "voske";
    meta["submitter"] = w.text(document, {N::testsuite, N::initinfo, N::submitter});
    meta["testbed"] = w.text(document, {N::testsuite, N::initinfo, N::testbed});
    meta["run_time"] = runtime_at(w, document, {N::testsuite, N::runtime});
    meta["start_time"] = w.text(document, {N::testsuite, N::starttime});
    meta["stop_time"] = w.text(document, {N::testsuite, N::stoptime});
    meta["zub_tree"] = w.text(document, {N::testsuite, N::initinfo, N::zub, N::path});
    meta["exec_host"] = w.text(document, {N::testsuite, N::initinfo, N::host});
    meta["archive_location"] = tk::check(PyObject_Str(w.self.attr("archive").attr("file").ptr()));
    // The meta is stored only once every field has been read, so a failing field leaves results
    // without a "meta" entry.
    results_of(w)["meta"] = meta;
}

void build_job(Walk& w, nb::handle document) {
    nb::list found = w.all(document, {Name::testsuite, Name::jobexecution, Name::testscript});
    nb::list scripts;
    // The list is stored before the loop, so the scripts read before a failing one remain in
    // results.
    results_of(w)["scripts"] = scripts;
    // One entry per testscript under testsuite/jobexecution, in document order; each entry's meta,
    // sections and summary come from the walk's calls, which a subclass may replace.
    for (nb::handle testscript : found) {
        nb::dict entry;
        entry["meta"] = w.script_info(testscript);
        entry["sections"] = w.script(testscript);
        entry["summary"] = w.summary(testscript);
        scripts.append(entry);
    }
}

void build_job_summary(Walk& w, nb::handle document) {
    nb::object testsuite = w.first(document, {Name::testsuite});
    // Raised as IndexError with the message that indexing an empty findall result would give.
    if (!testsuite.is_valid())
        tk::raise(PyExc_IndexError, "list index out of range: the results document has no testsuite element");
    results_of(w)["summary"] = w.summary(testsuite);
}

nb::dict build_script_info(Walk& w, nb::handle element) {
    nb::dict meta;
    meta["task_id"] = w.text(element, {Name::initinfo, Name::taskid});
    meta["name"] = w.text(element, {Name::initinfo, Name::script, Name::name});
    meta["path"] = w.text(element, {Name::initinfo, Name::script, Name::path});
    return meta;
}

// Returns one flat list: the script record first, then commonSetup, each testcase in document
// order, then commonCleanup. Records link to their parent through parent_id and parents, not by
// nesting.
nb::list build_script(Walk& w, nb::handle element) {
    using N = Name;
    nb::list records;
    nb::dict record;
    record["start_time"] = w.text(element, {N::starttime});
    record["stop_time"] = w.text(element, {N::stoptime});
    record["run_time"] = runtime_at(w, element, {N::runtime});
    record["section_name"] = w.text(element, {N::initinfo, N::script, N::name});
    nb::object task_id = w.text(element, {N::initinfo, N::taskid});
    // An empty task id gives way to the script's name.
    record["section_id"] = tk::truth(task_id) ? task_id : nb::object(record["section_name"]);
    record["section_type"] = "testscript";
    record["log_file"] = w.text(element, {N::initinfo, N::logfile});
    // The whole-file log window, the same defaults store_window gives a section without a logfile
    // child.
    record["log_start"] = nb::int_(0);
    record["log_size"] = nb::int_(-1);
    record["result"] = "";
    record["description"] = w.text(element, {N::initinfo, N::description});
    record["parent_id"] = "suite";
    record["parents"] = nb::list();
    record["source_file"] = globals["os"].attr("path").attr("join")(
        w.text(element, {N::initinfo, N::script, N::path}), w.text(element, {N::initinfo, N::script, N::name}));
    record["source_line"] = nb::int_(0);
    // Numbered before any child is built, so the script's sequence number is lower than those of
    // all its descendants.
    record["sequence_number"] = w.next_sequence_number();
    record["steps"] = "";
    record["id"] = w.new_id();
    records.append(record);

    nb::object id = record["id"];
    // Only the first commonSetup and the first commonCleanup are read; a missing one adds no
    // records.
    nb::object setup = w.first(element, {N::commonSetup});
    if (setup.is_valid())
        extend(records, w.common_section(setup, nb::str("commonSetup"), id, lineage(record)));
    // lineage gives the script's parents plus its sequence number, here [n], so each child's
    // parents list ends with its parent's number.
    for (nb::handle testcase : w.all(element, {N::testcase}))
        extend(records, w.testcase(testcase, id, lineage(record)));
    nb::object cleanup = w.first(element, {N::commonCleanup});
    if (cleanup.is_valid())
        extend(records, w.common_section(cleanup, nb::str("commonCleanup"), id, lineage(record)));
    return records;
}

// The common section is read without an initinfo child. An empty id or name is replaced by the
// section type, for example "commonCleanup".
nb::list build_common_section(Walk& w, nb::handle element, nb::handle section_type, nb::handle parent,
                              nb::handle parents) {
    nb::list records;
    nb::object record = w.section(element, false, parent, section_type, parents);
    if (!tk::truth(record["section_id"]))
        record["section_id"] = section_type;
    if (!tk::truth(record["section_name"]))
        record["section_name"] = section_type;
    records.append(record);
    nb::object subsection = nb::str("subsection");
    // Each subSection child becomes one record of type "subsection", parented by the common
    // section; its own nested elements are not walked here.
    for (nb::handle child : w.all(element, {Name::subSection}))
        records.append(w.section(child, false, record["id"], subsection, lineage(record)));
    return records;
}

// The testcase's fields come from its required initinfo child, and a missing one raises
// IndexError. Its subtests are listed before its testsections, whatever their order in the
// document.
nb::list build_testcase(Walk& w, nb::handle element, nb::handle parent, nb::handle parents) {
    nb::list records;
    nb::object record = w.section(element, true, parent, nb::str("testcase"), parents);
    records.append(record);
    for (nb::handle subtest : w.all(element, {Name::subtest}))
        extend(records, w.subtest(subtest, record["id"], lineage(record)));
    extend(records, w.testsections(element, record["id"], lineage(record)));
    return records;
}

nb::list build_subtest(Walk& w, nb::handle element, nb::handle parent, nb::handle parents) {
    nb::list records;
    nb::object record = w.section(element, true, parent, nb::str("subtest"), parents);
    records.append(record);
    extend(records, w.testsections(element, record["id"], lineage(record)));
    return records;
}

// Every child other than a subtest that has a result child becomes a record under `parent`. The
// invalid section type leaves the section method's default, "testsection".
nb::list build_testsections(Walk& w, nb::handle element, nb::handle parent, nb::handle parents) {
    nb::list records;
    for (nb::handle child : element) {
        if (w.tag_is(tag_of(child), Name::subtest))
            continue;
        if (w.first(child, {Name::result}).is_valid())
            records.append(w.section(child, false, parent, nb::handle(), parents));
    }
    return records;
}

}  // namespace ombix::parser_xml
