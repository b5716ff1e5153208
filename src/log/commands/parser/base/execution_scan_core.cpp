// The execution scan over the bytes of a log window (see the header).
#include "execution_scan_core.hpp"

#include <cstdint>
#include <cstring>

namespace ombix::parser_base::scan {
namespace {

using u8 = unsigned char;

std::size_t char_length(u8 lead) {
    if (lead < 0x80)
        return 1;
    if (lead >= 0xF0)
        return 4;
    if (lead >= 0xE0)
        return 3;
    return 2;
}

// The length of the white-space character starting at `i`, or 0 when the
// character there is not white space.  The set is the interpreter's
// str.isspace (also what `\s` means in its text expressions).
std::size_t space_at(std::string_view s, std::size_t i) {
    u8 c = (u8)s[i];
    if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20))
        return 1;
    if (c < 0xC2)
        return 0;
    std::size_t n = s.size() - i;
    auto at = [&](std::size_t k) { return (u8)s[i + k]; };
    if (c == 0xC2 && n >= 2)  // U+0085, U+00A0
        return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    if (n < 3)
        return 0;
    if (c == 0xE1)  // U+1680
        return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
    if (c == 0xE2) {
        if (at(1) == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
            u8 d = at(2);
            return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
        }
        return (at(1) == 0x81 && at(2) == 0x9F) ? 3 : 0;  // U+205F
    }
    if (c == 0xE3)  // U+3000
        return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
    return 0;
}

// Start of the character that ends just before `end`.
std::size_t last_char_start(std::string_view s, std::size_t end) {
    std::size_t p = end - 1;
    while (p > 0 && ((u8)s[p] & 0xC0) == 0x80)
        --p;
    return p;
}

std::size_t find(std::string_view hay, std::string_view needle, std::size_t from = 0) {
    if (from > hay.size())
        return std::string_view::npos;
    if (needle.empty())
        return from;
    if (needle.size() > hay.size() - from)
        return std::string_view::npos;
    if (needle.size() <= 3) {
        // The separators and frames are short: memchr on the first byte
        // costs less per call than a general substring search.
        const char* p = hay.data() + from;
        const char* last = hay.data() + hay.size() - needle.size();
        while (p <= last) {
            p = (const char*)std::memchr(p, needle[0], (std::size_t)(last - p) + 1);
            if (!p)
                break;
            if (std::memcmp(p + 1, needle.data() + 1, needle.size() - 1) == 0)
                return (std::size_t)(p - hay.data());
            ++p;
        }
        return std::string_view::npos;
    }
    const void* hit = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return hit ? (std::size_t)((const char*)hit - hay.data()) : std::string_view::npos;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr std::string_view SEP = ": ";

}  // namespace

bool valid_utf8(std::string_view text) {
    const u8* p = (const u8*)text.data();
    const u8* end = p + text.size();
    while (p < end) {
        // Runs of ASCII go eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ull)
                break;
            p += 8;
        }
        if (p >= end)
            break;
        u8 c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n;
        u8 lo = 0x80, hi = 0xBF;  // bounds of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            if (c == 0xE0)
                lo = 0xA0;  // no overlong forms
            else if (c == 0xED)
                hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            if (c == 0xF0)
                lo = 0x90;
            else if (c == 0xF4)
                hi = 0x8F;  // nothing above U+10FFFF
        } else {
            return false;
        }
        if ((std::size_t)(end - p) < n)
            return false;
        if (p[1] < lo || p[1] > hi)
            return false;
        for (std::size_t k = 2; k < n; ++k)
            if ((p[k] & 0xC0) != 0x80)
                return false;
        p += n;
    }
    return true;
}

std::string_view rstrip(std::string_view s) {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t p = last_char_start(s, end);
        if (space_at(s.substr(0, end), p) != end - p)
            break;
        end = p;
    }
    return s.substr(0, end);
}

std::string_view strip(std::string_view s) {
    std::size_t first = 0;
    while (first < s.size()) {
        std::size_t n = space_at(s, first);
        if (!n)
            break;
        first += n;
    }
    return rstrip(s.substr(first));
}

bool is_record_line(std::string_view s, std::string_view host) {
    if (find(s, host) == std::string_view::npos)
        return false;
    std::size_t count = 0;
    for (std::size_t at = find(s, SEP); at != std::string_view::npos; at = find(s, SEP, at + 2))
        if (++count == 4)
            return true;
    return false;
}

std::optional<std::string_view> get_time(std::string_view s) {
    std::size_t first = find(s, SEP);
    if (first == std::string_view::npos)
        return std::nullopt;
    std::size_t second = find(s, SEP, first + 2);
    if (second == std::string_view::npos)
        return std::nullopt;
    std::string_view part = s.substr(second + 2);
    part = part.substr(0, find(part, SEP));
    std::size_t t = part.find('T');
    if (t == std::string_view::npos)
        return std::nullopt;
    std::string_view piece = part.substr(t + 1);
    return piece.substr(0, piece.find('T'));
}

std::string_view message(std::string_view s) {
    std::size_t at = find(s, "]: ");
    if (at != std::string_view::npos)
        return s.substr(at + 3);
    std::size_t i = 0;
    for (int k = 0; k < 2 && i < s.size(); ++k)
        i += char_length((u8)s[i]);
    return i < s.size() ? s.substr(i) : std::string_view();
}

std::optional<Header> match_header(std::string_view msg) {
    if (!starts_with(msg, "+++ "))
        return std::nullopt;
    // The device is non-space text followed by ": ": the space must be the
    // first white space after the frame, with the colon just before it.
    std::size_t j = 4;
    while (j < msg.size() && !space_at(msg, j))
        j += char_length((u8)msg[j]);
    if (j >= msg.size() || j < 6 || msg[j] != ' ' || msg[j - 1] != ':')
        return std::nullopt;
    Header h;
    h.device = msg.substr(4, j - 1 - 4);
    std::string_view rest = msg.substr(j + 1);
    for (std::string_view type : {std::string_view("config"), std::string_view("ping")}) {
        if (rest.size() == type.size() + 4 && starts_with(rest, type) && rest.substr(type.size()) == " +++") {
            h.execute_type = rest.substr(0, type.size());
            return h;
        }
    }
    for (std::string_view type : {std::string_view("executing"), std::string_view("execute"),
                                  std::string_view("configure")}) {
        if (!starts_with(rest, type) || !starts_with(rest.substr(type.size()), " command '"))
            continue;
        std::string_view body = rest.substr(type.size() + 10);
        constexpr std::string_view tail = "' +++";
        if (body.size() <= tail.size() || body.substr(body.size() - tail.size()) != tail)
            return std::nullopt;
        h.execute_type = rest.substr(0, type.size());
        h.title = body.substr(0, body.size() - tail.size());
        return h;
    }
    return std::nullopt;
}

PingTarget match_ping_ip(std::string_view s) {
    constexpr std::string_view prefix = "Target IP address: ";
    if (!starts_with(s, prefix) || s.size() == prefix.size())
        return {Verdict::no, {}};
    std::string_view ip = s.substr(prefix.size());
    bool wide = false;
    for (char ch : ip) {
        u8 c = (u8)ch;
        if (c >= 0x80)
            wide = true;
        else if (!((c >= '0' && c <= '9') || c == '.'))
            return {Verdict::no, {}};
    }
    return {wide ? Verdict::undecided : Verdict::yes, ip};
}

ScanResult scan(std::string_view buffer, const Spans& lines, std::string_view host, const TargetOracle& oracle) {
    ScanResult result;
    std::optional<Execution> open;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view s = strip(buffer.substr(lines[i].first, lines[i].second));
        int record = -1;  // not asked yet
        auto is_record = [&]() -> bool {
            if (record < 0)
                record = is_record_line(s, host) ? 1 : 0;
            return record == 1;
        };
        if (open && is_record()) {
            Execution& e = *open;
            e.end_line = i;
            e.stop_time = get_time(s);
            if (!e.title) {
                std::size_t n = e.end_line - e.start_line;
                std::size_t last = n <= 10 ? e.end_line : e.start_line + 10;
                for (std::size_t k = e.start_line; k < last; ++k)
                    e.logs.append(buffer.substr(lines[k].first, lines[k].second));
                if (n <= 10)
                    e.logs.resize(rstrip(e.logs).size());
                else
                    e.logs.append("(truncate)");
            }
            result.executions.push_back(std::move(e));
            open.reset();
        }
        if (open && open->execute_type == "ping" && !open->title) {
            PingTarget t = match_ping_ip(s);
            if (t.verdict == Verdict::yes) {
                open->title = std::string(t.ip);
                open->title_from_target = true;
            } else if (t.verdict == Verdict::undecided) {
                if (std::optional<std::string> ip = oracle(s)) {
                    open->title = std::move(*ip);
                    open->title_from_target = true;
                }
            }
            continue;
        }
        if (find(s, "+++") == std::string_view::npos)
            continue;
        if (!is_record())
            continue;
        std::optional<Header> h = match_header(message(s));
        if (!h)
            continue;
        Execution e;
        e.start_line = i;
        e.start_time = get_time(s);
        e.device = h->device;
        e.execute_type = h->execute_type;
        if (h->title)
            e.title = std::string(*h->title);
        open = std::move(e);
    }
    return result;
}

}  // namespace ombix::parser_base::scan
