// The JSON handlers over the results tree and the archive's files.
//
// Parts of the results tree are answered as the reader holds them; the
// section, executions, file list and file content handlers turn the
// failures they expect into error answers.
#include <ombix/toolkit/decode_errors.hpp>

#include "server.hpp"

namespace ombix::server {

namespace {

nb::object match(nb::handle request, const char* name) { return request.attr("match_info")[name]; }

}  // namespace

tk::Coro metadata(nb::object self, nb::object) { co_return json_answer(self, reader_of(self).attr("meta")); }

tk::Coro results(nb::object self, nb::object) { co_return json_answer(self, reader_of(self).attr("scripts")); }

tk::Coro plugins(nb::object self, nb::object) { co_return json_answer(self, reader_of(self).attr("plugins")); }

tk::Coro summary(nb::object self, nb::object) { co_return json_answer(self, reader_of(self).attr("summary")); }

tk::Coro tasks(nb::object self, nb::object) {
    co_return json_answer(self, reader_of(self).attr("get_task_names")());
}

tk::Coro sections(nb::object self, nb::object request) {
    co_return answer_or_error(
        self, "Exception encountered when retrieving section: ", "SECTION_RETRIEVE_FAILED",
        [&] {
            nb::object uuid = match(request, "section_uuid");
            return json_answer(self, reader_of(self).attr("get_section")(uuid).attr("data"));
        },
        PyExc_KeyError);
}

tk::Coro executions(nb::object self, nb::object request) {
    co_return answer_or_error(self, "Exception encountered when retrieving executions of section: ",
                              "EXECUTION_RETRIEVE_FAILED", [&] {
                                  // A log that is no UTF-8 is scanned with U+FFFD
                                  // for what does not decode.
                                  tk::DecodeErrorsScope replacing(true);
                                  nb::object uuid = match(request, "section_uuid");
                                  nb::object section = reader_of(self).attr("get_section")(uuid);
                                  return json_answer(self, section.attr("all_executions")());
                              });
}

tk::Coro archive_name(nb::object self, nb::object) {
    nb::object file = archive_of(self).attr("file");
    nb::dict answer;
    answer["archive_name"] = nb::module_::import_("pathlib").attr("PurePath")(file).attr("name");
    co_return json_answer(self, answer);
}

tk::Coro filelist(nb::object self, nb::object) {
    co_return answer_or_error(self, "Exception encountered when retrieve the file list: ",
                              "FILE_LIST_RETRIEVE_FAILED", [&] {
                                  nb::dict answer;
                                  answer["results"] = nb::list(archive_of(self).attr("listdir")());
                                  return json_answer(self, answer);
                              });
}

tk::Coro filelines(nb::object self, nb::object request) {
    co_return answer_or_error(self, "Exception encountered when reading file lines:", "FILE_READ_FAILED", [&] {
        tk::DecodeErrorsScope replacing(true);  // U+FFFD for what does not decode
        nb::object filename = match(request, "filename");
        // The route decodes %2F and %2E: refuse any name that leads out of
        // the archive before the archive is asked for it.
        served_path(self, filename);
        return json_answer(self, archive_of(self).attr("read_file")(filename));
    });
}

}  // namespace ombix::server
