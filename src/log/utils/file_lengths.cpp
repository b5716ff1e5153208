// get_max_file_length and get_file_length: file-system name limits, and a
// file's length in bytes and in newline-terminated lines.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "line_counter.hpp"
#include "utils.hpp"

namespace ombix::utils {
namespace {

// The file-system bytes of a path (str, bytes or path-like).
std::string path_bytes(nb::handle path) {
    nb::object fspath = tk::check(PyOS_FSPath(path.ptr()));
    nb::object encoded = PyBytes_Check(fspath.ptr()) ? fspath : tk::check(PyUnicode_EncodeFSDefault(fspath.ptr()));
    char* data;
    Py_ssize_t size;
    if (PyBytes_AsStringAndSize(encoded.ptr(), &data, &size) < 0)
        tk::rethrow();
    return std::string(data, (std::size_t)size);
}

// The counter's argument list from DD_CMD_PAT: its words, with the word
// "{}" standing for the file.  A relative path that begins with "-" is
// written "./-..." so that the counter cannot take it for an option.
std::vector<std::string> counter_command(const std::string& file) {
    std::string operand = (!file.empty() && file[0] == '-') ? "./" + file : file;
    std::vector<std::string> argv;
    nb::object words = globals["DD_CMD_PAT"].attr("split")();
    for (nb::handle word : words) {
        if (word.equal(nb::str("{}")))
            argv.push_back(operand);
        else
            argv.push_back(path_bytes(word));
    }
    if (argv.empty())
        tk::raise(PyExc_IndexError, "list index out of range");
    return argv;
}

// The first white-space separated field of the counter's first output line,
// as an integer (int() of it: a field that is no integer is a ValueError).
// Only the count is read: the rest of the line echoes the file's name, whose
// bytes are whatever the file system holds (not always text), and are left
// alone.  Lines end at "\n", "\r" or "\r\n".
nb::object first_count(const std::string& out) {
    if (out.empty())
        tk::raise(PyExc_IndexError, "list index out of range");  // the counter wrote nothing
    std::string_view line(out);
    line = line.substr(0, std::min(line.find_first_of("\r\n"), line.size()));
    // Bytes that are not text are read as the interpreter reads a name it
    // cannot decode, so a field that is not text is no integer either.
    nb::object first = tk::check(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "surrogateescape"));
    nb::object field = first.attr("split")()[0];  // IndexError for a blank first line
    return tk::check(PyLong_FromUnicodeObject(field.ptr(), 10));
}

nb::object count_lines(nb::handle file_name) {
    std::vector<std::string> argv = counter_command(path_bytes(file_name));
    ProgramOutput run;
    {
        nb::gil_scoped_release unlocked;
        run = run_program(argv);
    }
    if (run.spawn_error) {
        errno = run.spawn_error;
        nb::object program = tk::check(PyUnicode_DecodeFSDefaultAndSize(argv[0].data(), (Py_ssize_t)argv[0].size()));
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, program.ptr());
        tk::rethrow();
    }
    return first_count(run.out);
}

nb::object byte_count(nb::handle file_name) {
    std::string path = path_bytes(file_name);
    struct stat st;
    int rc, error;
    {
        nb::gil_scoped_release unlocked;
        rc = ::stat(path.c_str(), &st);
        error = errno;
    }
    if (rc != 0) {
        errno = error;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, file_name.ptr());
        tk::rethrow();
    }
    return nb::int_((long long)st.st_size);
}

// The failures a count may meet that leave the length unknown.
bool is_count_failure(nb::handle exc) {
    PyObject* kinds[] = {PyExc_OSError, PyExc_AttributeError, globals["SubprocessError"].ptr(), PyExc_IndexError,
                         PyExc_TypeError};
    for (PyObject* kind : kinds)
        if (tk::is_instance(exc, kind))
            return true;
    return false;
}

nb::object get_file_length(nb::handle file_name) {
    nb::object FileLengths = globals["FileLengths"];
    nb::object zero = FileLengths(0, 0);
    if (!tk::truth(globals["os"].attr("path").attr("isfile")(file_name)))
        return zero;
    try {
        nb::object lines = count_lines(file_name);
        nb::object bytes = byte_count(file_name);
        return FileLengths(bytes, lines);
    } catch (nb::python_error& e) {
        if (!is_count_failure(e.value()))
            throw;
    }
    globals["logger"].attr("error")(nb::str("Could not get lengths of file {}.").format(file_name));
    return zero;
}

}  // namespace

void define_file_lengths(nb::module_& m) {
    tk::def_function(
        m, "get_max_file_length",
        [](nb::handle dir_name) { return globals["os"].attr("statvfs")(dir_name).attr("f_namemax"); },
        "Returns the longest file name that the file system holding `dir_name` allows.", nb::arg("dir_name"));
    tk::def_function(m, "get_file_length", &get_file_length,
                     "Returns the FileLengths (bytes, lines) of `file_name`, a fully specified path.\n\n"
                     "Lines counts newline characters.  The line count comes from `wc`, which is faster than reading the\n"
                     "file here.  A path that is not a regular file measures (0, 0); a file that cannot be\n"
                     "measured is logged and measures (0, 0).",
                     nb::arg("file_name"));
}

}  // namespace ombix::utils
