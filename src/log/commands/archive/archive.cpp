// Archive: a results archive (zip) extracted into a temporary directory for
// as long as it is entered, with the results reader chosen by the results
// file it holds.  Extraction stays inside the directory and is refused up
// front when the unpacked size does not fit in the free space.
#include <cerrno>
#include <cstring>

#include <ombix/toolkit/open_files.hpp>

#include "archive.hpp"

namespace ombix::archive {
namespace {

nb::object import(const char* name) { return nb::module_::import_(name); }

// A zip failure (`zipfile.BadZipFile`) told of the archive as it was named:
// the file is no zip at all, or a damaged one.  The exception object, and so
// its kind and traceback, stay.
void name_the_archive(const nb::python_error& e, nb::handle file, bool opening) {
    nb::object reason = nb::str(e.value());
    nb::object text;
    if (opening && reason.equal(nb::str("File is not a zip file")))
        text = nb::str("{} is not a zip archive (a run's results archive is a zip file holding results.yaml or "
                       "ResultsDetails.xml)")
                   .format(nb::str(file));
    else
        text = nb::str("{} is a damaged zip archive: {}").format(nb::str(file), reason);
    if (PyObject_SetAttrString(e.value().ptr(), "args", nb::make_tuple(text).ptr()) < 0)
        tk::rethrow();
}

// Unpack the zip at `file` into `target` (text), closing it on every path.
void extract(nb::handle file, nb::handle target) {
    nb::object zipfile = import("zipfile");
    nb::object bad_zip = zipfile.attr("BadZipFile");
    nb::object zip;
    try {
        zip = zipfile.attr("ZipFile")(nb::str(file));
    } catch (nb::python_error& e) {
        if (e.matches(bad_zip))
            name_the_archive(e, file, /*opening=*/true);
        throw;
    }
    try {
        nb::object needed = nb::int_(0);
        for (nb::handle info : zip.attr("infolist")())
            needed = tk::check(PyNumber_Add(needed.ptr(), info.attr("file_size").ptr()));
        nb::object free = import("shutil").attr("disk_usage")(target).attr("free");
        if (PyObject_RichCompareBool(needed.ptr(), free.ptr(), Py_GT) == 1) {
            nb::object message = nb::str("Not enough free space to extract {}: it unpacks to {} bytes, {} bytes are "
                                         "free in {}")
                                     .format(nb::str(file), needed, free, target);
            tk::raise_args(PyExc_OSError, nb::make_tuple(ENOSPC, message));
        }
        try {
            zip.attr("extractall")(target);
        } catch (nb::python_error& e) {
            if (e.matches(bad_zip))
                name_the_archive(e, file, /*opening=*/false);
            throw;
        }
    } catch (...) {
        try {
            zip.attr("close")();
        } catch (nb::python_error&) {
            // the first failure is the one to report
        }
        throw;
    }
    zip.attr("close")();
}

void init(nb::handle self, nb::handle archive) {
    self.attr("file") = archive;
    self.attr("dir") = nb::none();
    self.attr("_tmpdir") = nb::none();
    self.attr("results") = nb::none();
    self.attr("_result_parser") = nb::none();
}

nb::object enter_into(nb::handle self, nb::handle tmpdir);

// Entering interrupted (Ctrl-C, or a signal that ends the process raising
// SystemExit) removes what was extracted so far before the interruption goes
// on: the process is on its way out and may not live to release the
// directory object.  An ordinary failure leaves the directory to the object.
nb::object enter(nb::handle self) {
    nb::object tmpdir = import("tempfile").attr("TemporaryDirectory")("prefix"_a = globals["TEMP_DIR_PREFIX"]);
    self.attr("_tmpdir") = tmpdir;
    try {
        return enter_into(self, tmpdir);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_Exception))
            tk::call_in_cleanup(tmpdir, "cleanup", /*report=*/false);  // the interruption is what is reported
        throw;
    }
}

nb::object enter_into(nb::handle self, nb::handle tmpdir) {
    nb::object name = tmpdir.attr("name");
    nb::object dir = import("pathlib").attr("Path")(name);
    self.attr("dir") = dir;
    extract(self.attr("file"), name);
    nb::object yaml_file = tk::check(PyNumber_TrueDivide(dir.ptr(), nb::str("results.yaml").ptr()));
    bool yaml = tk::truth(yaml_file.attr("exists")());
    nb::object parser = yaml ? globals["YamlResultParser"] : globals["VOSKeXMLResultParser"];
    self.attr("_result_parser") = parser;
    nb::object proxy = tk::check(PyWeakref_NewProxy(self.ptr(), nullptr));
    try {
        self.attr("results") = parser(proxy);
    } catch (nb::python_error& e) {
        // An archive without either results file: told of the archive as it
        // was named, not of the temporary directory it was extracted into.
        if (yaml || !e.matches(PyExc_FileNotFoundError))
            throw;
        nb::object xml_file = tk::str_of(tk::check(PyNumber_TrueDivide(dir.ptr(), nb::str("ResultsDetails.xml").ptr())));
        nb::object missing = tk::getattr_or(e.value(), nb::str("filename"), nb::none());
        if (!missing.equal(xml_file))
            throw;
        tk::raise_args(PyExc_FileNotFoundError,
                       nb::make_tuple(ENOENT,
                                      "No results file in the archive: it holds neither results.yaml nor "
                                      "ResultsDetails.xml at its top level",
                                      tk::str_of(self.attr("file"))));
    }
    return nb::borrow(self);
}

nb::object leave(nb::handle self, nb::handle, nb::handle, nb::handle) {
    // The task logs kept open for paging are let go with the directory.
    tk::close_open_files(self);
    self.attr("_tmpdir").attr("cleanup")();
    self.attr("dir") = nb::none();
    self.attr("results") = nb::none();
    return nb::none();
}

}  // namespace

void define_archive(nb::module_& m) {
    tk::PyClass cls(m, "Archive", {FileHandler.get()}, "A results archive, extracted while it is entered.");
    cls.def("__init__", &init, "The archive at the path `archive`; nothing is read until it is entered.",
            nb::arg("self"), nb::arg("archive"));
    cls.def("__enter__", &enter, nb::arg("self"));
    cls.def("__exit__", &leave, nb::arg("self"), nb::arg("exc_type"), nb::arg("exc_value"),
            nb::arg("traceback"));
}

}  // namespace ombix::archive
