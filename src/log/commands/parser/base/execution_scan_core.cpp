// The execution scan over the bytes of a log window (see the header).
#include "execution_scan_core.hpp"

#include <ombix/core/cpu_features.hpp>
#include <ombix/core/utf8_text.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

namespace {

#if OMBIX_HAVE_WIDE
// Whether `text` is well-formed UTF-8, 32 bytes at a time (the table-lookup
// method of Keiser and Lemire): each byte is classified by the high nibble
// of the byte before it, that byte's low nibble and its own high nibble;
// the three classes share an error bit exactly where a pair of bytes cannot
// occur.  The bytes two and three back tell where a continuation must come.
// For processors with 32-byte vectors; the caller checks that first.
constexpr std::uint8_t TOO_SHORT = 1 << 0, TOO_LONG = 1 << 1, OVERLONG_3 = 1 << 2, TOO_LARGE = 1 << 3,
                       SURROGATE = 1 << 4, OVERLONG_2 = 1 << 5, TOO_LARGE_1000 = 1 << 6, OVERLONG_4 = 1 << 6,
                       TWO_CONTS = 1 << 7, CARRY = TOO_SHORT | TOO_LONG | TWO_CONTS;

OMBIX_WIDE inline __m256i table16(std::uint8_t t0, std::uint8_t t1, std::uint8_t t2, std::uint8_t t3,
                                  std::uint8_t t4, std::uint8_t t5, std::uint8_t t6, std::uint8_t t7,
                                  std::uint8_t t8, std::uint8_t t9, std::uint8_t t10, std::uint8_t t11,
                                  std::uint8_t t12, std::uint8_t t13, std::uint8_t t14, std::uint8_t t15) {
    return _mm256_setr_epi8((char)t0, (char)t1, (char)t2, (char)t3, (char)t4, (char)t5, (char)t6, (char)t7,
                            (char)t8, (char)t9, (char)t10, (char)t11, (char)t12, (char)t13, (char)t14, (char)t15,
                            (char)t0, (char)t1, (char)t2, (char)t3, (char)t4, (char)t5, (char)t6, (char)t7,
                            (char)t8, (char)t9, (char)t10, (char)t11, (char)t12, (char)t13, (char)t14, (char)t15);
}

OMBIX_WIDE inline __m256i high_nibbles(__m256i v) {
    return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The bytes of `input` moved N places on, the last N of `prev` in front.
template <int N>
OMBIX_WIDE inline __m256i before(__m256i input, __m256i prev) {
    return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev, input, 0x21), 16 - N);
}

OMBIX_WIDE bool utf8_valid_wide(const std::uint8_t* p, std::size_t n) {
    const __m256i b1_high = table16(TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,
                                    TWO_CONTS, TWO_CONTS, TWO_CONTS, TWO_CONTS, TOO_SHORT | OVERLONG_2, TOO_SHORT,
                                    TOO_SHORT | OVERLONG_3 | SURROGATE,
                                    TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);
    const __m256i b1_low = table16(CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY,
                                   CARRY | TOO_LARGE, CARRY | TOO_LARGE | TOO_LARGE_1000,
                                   CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
                                   CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
                                   CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
                                   CARRY | TOO_LARGE | TOO_LARGE_1000,
                                   CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE,
                                   CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000);
    const __m256i b2_high = table16(
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,
        TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,
        TOO_LONG | OVERLONG_2 | TWO_CONTS | OVERLONG_3 | TOO_LARGE, TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE,
        TOO_LONG | OVERLONG_2 | TWO_CONTS | SURROGATE | TOO_LARGE, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);
    const __m256i low_mask = _mm256_set1_epi8(0x0F);
    __m256i prev = _mm256_setzero_si256();
    __m256i error = _mm256_setzero_si256();
    bool prev_ascii = true;
    for (std::size_t at = 0;; at += 32) {
        __m256i input;
        if (at >= n) {
            // A sequence cut by the end of a text that fills its last block
            // is followed by nothing: checked against a block of ASCII.
            if (prev_ascii)
                break;
            input = _mm256_setzero_si256();
        } else if (n - at >= 32) {
            input = _mm256_loadu_si256((const __m256i*)(p + at));
        } else {
            // The tail, padded with ASCII: a sequence cut by the end is then
            // followed by a byte that is no continuation, an error.
            alignas(32) std::uint8_t tail[32] = {};
            std::memcpy(tail, p + at, n - at);
            input = _mm256_load_si256((const __m256i*)tail);
        }
        bool ascii = _mm256_movemask_epi8(input) == 0;
        if (!(ascii && prev_ascii)) {
            __m256i prev1 = before<1>(input, prev);
            __m256i special = _mm256_and_si256(
                _mm256_and_si256(_mm256_shuffle_epi8(b1_high, high_nibbles(prev1)),
                                 _mm256_shuffle_epi8(b1_low, _mm256_and_si256(prev1, low_mask))),
                _mm256_shuffle_epi8(b2_high, high_nibbles(input)));
            __m256i third = _mm256_subs_epu8(before<2>(input, prev), _mm256_set1_epi8((char)(0xE0 - 0x80)));
            __m256i fourth = _mm256_subs_epu8(before<3>(input, prev), _mm256_set1_epi8((char)(0xF0 - 0x80)));
            __m256i must23 = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8((char)0x80));
            error = _mm256_or_si256(error, _mm256_xor_si256(must23, special));
        }
        if (at >= n)
            break;
        prev = input;
        prev_ascii = ascii;
    }
    return _mm256_testz_si256(error, error);
}

#endif

}  // namespace

std::size_t first_invalid_utf8(std::string_view text) {
#if OMBIX_HAVE_WIDE
    // Checked 32 bytes at a time; the position of a fault is then found
    // character by character.
    if (core::wide_vectors && utf8_valid_wide((const std::uint8_t*)text.data(), text.size()))
        return std::string_view::npos;
#endif
    return core::first_invalid_utf8(text);
}

std::size_t count_newlines(const char* data, std::size_t n) {
    const u8* p = (const u8*)data;
    const u8* end = p + n;
    std::size_t count = 0;
#if defined(__SSE2__)
    const __m128i nl = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        // Up to 255 blocks add into byte counters, then the counters are summed.
        __m128i acc = _mm_setzero_si128();
        std::size_t blocks = std::min<std::size_t>((std::size_t)(end - p) / 16, 255);
        for (std::size_t b = 0; b < blocks; ++b, p += 16)
            acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)p), nl));
        __m128i sums = _mm_sad_epu8(acc, zero);
        count += (std::size_t)_mm_cvtsi128_si64(sums) + (std::size_t)_mm_extract_epi16(sums, 4);
    }
#endif
    for (; p < end; ++p)
        count += *p == '\n';
    return count;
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

namespace {

constexpr std::string_view FRAME = "+++";
constexpr std::string_view TARGET_LABEL = "Target IP address: ";

// The first occurrence of `needle` (not empty) in [from, to), or null.
// Sixteen positions are tried at once by comparing the needle's first and
// last bytes at each (few positions pass both), and only those are compared
// in full.
const char* search(const char* from, const char* to, std::string_view needle) {
    std::size_t m = needle.size();
    if ((std::size_t)(to - from) < m)
        return nullptr;
    const char* last_start = to - m;  // the last position the needle fits at
    const char* p = from;
#if defined(__SSE2__)
    if (m >= 2) {
        const __m128i first = _mm_set1_epi8(needle[0]);
        const __m128i last = _mm_set1_epi8(needle[m - 1]);
        for (; p + 16 <= last_start + 1; p += 16) {
            __m128i a = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)p), first);
            __m128i b = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(p + m - 1)), last);
            unsigned mask = (unsigned)_mm_movemask_epi8(_mm_and_si128(a, b));
            while (mask) {
                int bit = __builtin_ctz(mask);
                if (std::memcmp(p + bit + 1, needle.data() + 1, m - 2) == 0)
                    return p + bit;
                mask &= mask - 1;
            }
        }
    }
#endif
    std::size_t rest = (std::size_t)(to - p);
    if (rest < m)
        return nullptr;
    return (const char*)::memmem(p, rest, needle.data(), needle.size());
}

// One pass over a window.  The buffer always begins at the start of a line;
// each round reads more, takes the whole lines it holds (the region), and
// carries the unfinished last line over to the next round.
class WindowScan {
  public:
    WindowScan(core::File& file, std::string_view host, const TargetOracle& oracle, std::size_t buffer_size)
        : file_(file), host_(host), oracle_(oracle), buf_(std::max<std::size_t>(buffer_size, 64), '\0') {}

    ScanResult run(std::uint64_t start, std::int64_t limit) {
        // A few bytes before the window tell where its first unit of text
        // starts, as the line reader sees it.
        std::size_t lead = core::utf8_lead(start);
        std::uint64_t next_read = start - lead;
        std::size_t len = 0;
        std::size_t from = 0;  // where the buffer's first line starts
        bool first_round = true;
        bool eof = false;
        for (;;) {
            std::size_t want = buf_.size() - len;
            std::size_t got = file_.read_at(buf_.data() + len, want, next_read);
            next_read += got;
            len += got;
            eof = got < want;
            if (first_round) {
                // The line reader skips the unit of text it starts in.
                from = lead < len ? core::utf8_boundary(std::string_view(buf_.data(), len), lead) : len;
                buf_abs_ = start - lead;
                if (limit > 0) {
                    std::uint64_t first = buf_abs_ + from;
                    cut_ = first + (std::uint64_t)limit < first ? UINT64_MAX : first + (std::uint64_t)limit;
                }
                first_round = false;
            }
            // The region: whole lines, or all that is left at the end of the file.
            std::size_t region = len;
            if (!eof) {
                const char* nl = (const char*)::memrchr(buf_.data() + from, '\n', len - from);
                if (!nl) {
                    // One line longer than the buffer: grow it until the line fits.
                    std::string bigger(buf_.size() * 2, '\0');
                    std::memcpy(bigger.data(), buf_.data(), len);
                    buf_.swap(bigger);
                    continue;
                }
                region = (std::size_t)(nl - buf_.data()) + 1;
            }
            // The window's last line is the one that holds byte cut_.
            bool last_round = eof;
            if (cut_ < buf_abs_ + region) {
                std::size_t at = (std::size_t)(cut_ - buf_abs_);
                const char* nl = (const char*)std::memchr(buf_.data() + at, '\n', region - at);
                region = nl ? (std::size_t)(nl - buf_.data()) + 1 : region;
                last_round = true;
            }
            std::string_view text(buf_.data() + from, region - from);
            if (std::size_t bad = first_invalid_utf8(text); bad != std::string_view::npos) {
                std::size_t at = from + bad;
                std::size_t ls = line_start_before(from, at);
                const char* nl = (const char*)std::memchr(buf_.data() + at, '\n', region - at);
                std::size_t le = nl ? (std::size_t)(nl - buf_.data()) + 1 : region;
                return ScanResult{{}, std::string(buf_.data() + ls, le - ls)};
            }
            scan_region(from, region);
            if (last_round)
                break;
            // Carry the unfinished line over.
            std::memmove(buf_.data(), buf_.data() + region, len - region);
            buf_abs_ += region;
            len -= region;
            from = 0;
        }
        // An execution still open after the last line is dropped.
        return ScanResult{std::move(done_), std::nullopt};
    }

  private:
    struct Open {
        Execution e;
        std::uint64_t header_at;                  // file position of the header line
        std::optional<std::uint64_t> tenth_end;   // end of the tenth line from the header
    };

    std::size_t line_start_before(std::size_t floor, std::size_t at) const {
        if (at <= floor)
            return floor;
        const char* nl = (const char*)::memrchr(buf_.data() + floor, '\n', at - floor);
        return nl ? (std::size_t)(nl - buf_.data()) + 1 : floor;
    }

    // Passes over the whole lines of [p, to) without testing them.
    void skip_lines(std::size_t p, std::size_t to) {
        if (to <= p)
            return;
        std::size_t n = count_newlines(buf_.data() + p, to - p);
        if (open_ && !open_->tenth_end && open_->e.start_line + 9 < line_ + n) {
            // The tenth line of an execution that may need its text ends here.
            std::size_t k = open_->e.start_line + 9 - line_;
            const char* q = buf_.data() + p;
            for (;; ++q) {
                q = (const char*)std::memchr(q, '\n', (std::size_t)(buf_.data() + to - q));
                if (k-- == 0)
                    break;
            }
            open_->tenth_end = buf_abs_ + (std::size_t)(q - buf_.data()) + 1;
        }
        line_ += n;
    }

    // Where the next line that can matter starts looking, from p.
    const char* next_candidate(const char* p, const char* end) const {
        if (!open_)
            return search(p, end, FRAME);
        const char* h = search(p, end, host_);
        if (open_->e.execute_type == "ping" && !open_->e.title) {
            const char* t = search(p, h ? h : end, TARGET_LABEL);
            if (t)
                return t;
        }
        return h;
    }

    void scan_region(std::size_t p, std::size_t end) {
        const char* base = buf_.data();
        while (p < end) {
            const char* hit = next_candidate(base + p, base + end);
            if (!hit) {
                skip_lines(p, end);
                return;
            }
            std::size_t ls = line_start_before(p, (std::size_t)(hit - base));
            skip_lines(p, ls);
            const char* nl = (const char*)std::memchr(base + ls, '\n', end - ls);
            std::size_t le = nl ? (std::size_t)(nl - base) + 1 : end;
            test_line(std::string_view(base + ls, le - ls), buf_abs_ + ls);
            if (open_ && !open_->tenth_end && line_ == open_->e.start_line + 9)
                open_->tenth_end = buf_abs_ + le;
            ++line_;
            p = le;
        }
    }

    // The three tests of one line, in order: close, ping target, header.
    void test_line(std::string_view line, std::uint64_t at) {
        std::string_view s = strip(line);
        int record = -1;  // not asked yet
        auto is_record = [&]() -> bool {
            if (record < 0)
                record = is_record_line(s, host_) ? 1 : 0;
            return record == 1;
        };
        if (open_ && is_record())
            close(s, at);
        if (open_ && open_->e.execute_type == "ping" && !open_->e.title) {
            PingTarget t = match_ping_ip(s);
            if (t.verdict == Verdict::yes) {
                open_->e.title = std::string(t.ip);
                open_->e.title_from_target = true;
            } else if (t.verdict == Verdict::undecided) {
                if (std::optional<std::string> ip = oracle_(s)) {
                    open_->e.title = std::move(*ip);
                    open_->e.title_from_target = true;
                }
            }
            return;
        }
        if (s.find(FRAME) == std::string_view::npos || !is_record())
            return;
        std::optional<Header> h = match_header(message(s));
        if (!h)
            return;
        Open o;
        o.e.start_line = line_;
        if (auto t = get_time(s))
            o.e.start_time = std::string(*t);
        o.e.device = std::string(h->device);
        o.e.execute_type = std::string(h->execute_type);
        if (h->title)
            o.e.title = std::string(*h->title);
        o.header_at = at;
        open_ = std::move(o);
    }

    void close(std::string_view s, std::uint64_t at) {
        Execution& e = open_->e;
        e.end_line = line_;
        if (auto t = get_time(s))
            e.stop_time = std::string(*t);
        if (!e.title) {
            // The lines from the header on, read again from the file when
            // they lie in an earlier round of the buffer.
            std::size_t n = e.end_line - e.start_line;
            std::uint64_t until = n <= 10 ? at : *open_->tenth_end;
            std::size_t length = (std::size_t)(until - open_->header_at);
            if (open_->header_at >= buf_abs_)  // still in the buffer
                e.logs.assign(buf_.data() + (open_->header_at - buf_abs_), length);
            else
                file_.pread_into(e.logs, length, open_->header_at);
            if (n <= 10)
                e.logs.resize(rstrip(e.logs).size());
            else
                e.logs.append("(truncate)");
        }
        done_.push_back(std::move(e));
        open_.reset();
    }

    core::File& file_;
    std::string_view host_;
    const TargetOracle& oracle_;
    std::string buf_;
    std::uint64_t buf_abs_ = 0;     // file position of buf_[0]
    std::uint64_t cut_ = UINT64_MAX;  // the window ends with the line holding this byte
    std::size_t line_ = 0;          // index of the line being looked at
    std::optional<Open> open_;
    std::vector<Execution> done_;
};

}  // namespace

ScanResult scan_window(core::File& file, std::uint64_t start, std::int64_t limit, std::string_view host,
                       const TargetOracle& oracle, std::size_t buffer_size) {
    return WindowScan(file, host, oracle, buffer_size).run(start, limit);
}

}  // namespace ombix::parser_base::scan
