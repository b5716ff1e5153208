// Resolved file-system paths for the log path check (see resolved_path.hpp).
#include "resolved_path.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

namespace ombix::parser_base {

std::optional<std::string> resolve_existing(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved)
        return std::nullopt;
    return std::string(resolved.get());
}

namespace {
// The next component of `s` (leading slashes skipped), removed from `s`.
std::string_view next_component(std::string_view& s) {
    while (!s.empty() && s.front() == '/')
        s.remove_prefix(1);
    std::size_t n = s.find('/');
    std::string_view part = s.substr(0, n);
    s.remove_prefix(n == std::string_view::npos ? s.size() : n);
    return part;
}
}  // namespace

bool strictly_inside(std::string_view root, std::string_view path) {
    if (root.empty() || root.front() != '/' || path.empty() || path.front() != '/')
        return false;
    for (;;) {
        std::string_view r = next_component(root);
        std::string_view p = next_component(path);
        if (r.empty())
            return !p.empty();  // below the root only with a component left over
        if (p != r)
            return false;
    }
}

bool is_directory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ombix::parser_base
