// Layout of the task-log and screen lines; read back byte for byte by the
// results model, so every separator lives here and nowhere else.
#include "line_format.hpp"

#include <algorithm>
#include <charconv>

namespace ombix::zarvo::line {

void append_task_log_line(std::string& out, const Header& h, std::string_view tags, std::string_view message) {
    append_task_log_header(out, h);
    out.append(tags).append(message);
}

void append_task_log_header(std::string& out, const Header& h) {
    out.append(h.seqnum).append(": ").append(h.hostname).append(": ").append(h.asctime).append(": %");
    out.append(h.appname).append("-").append(h.sev).append("-").append(h.msgname).append(": ");
}

void append_screen_line(std::string& out, const Header& h, std::string_view message) {
    out.reserve(out.size() + h.asctime.size() + h.appname.size() + h.msgname.size() + message.size() + 6);
    out.append(h.asctime).append(": %").append(h.appname).append("-").append(h.msgname).append(": ");
    out.append(message);
}

void append_tags(std::string& out, std::span<Tag> tags) {
    if (tags.empty())
        return;
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.key < b.key; });
    out.push_back('%');
    for (const Tag& t : tags)
        out.append("[").append(t.key).append("=").append(t.value).append("]");
    out.append(": ");
}

std::size_t count_lines(std::string_view s, std::size_t limit) {
    std::size_t lines = 0;
    std::size_t start = 0;  // start of the current line
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n && lines < limit) {
        auto c = (unsigned char)s[i];
        std::size_t end_len = 0;
        switch (c) {
            case 0x0A: case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
                end_len = 1;
                break;
            case 0x0D:
                end_len = (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
                break;
            case 0xC2:  // U+0085 NEXT LINE
                if (i + 1 < n && (unsigned char)s[i + 1] == 0x85)
                    end_len = 2;
                break;
            case 0xE2:  // U+2028, U+2029
                if (i + 2 < n && (unsigned char)s[i + 1] == 0x80 &&
                    ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9))
                    end_len = 3;
                break;
            default:
                break;
        }
        if (end_len) {
            ++lines;
            i += end_len;
            start = i;
        } else {
            ++i;
        }
    }
    if (lines < limit && start < n)
        ++lines;
    return lines;
}

std::string_view decimal(std::int64_t v, char* buf) {
    auto r = std::to_chars(buf, buf + 24, v);
    return std::string_view(buf, (std::size_t)(r.ptr - buf));
}

}  // namespace ombix::zarvo::line
