#pragma once
// UTF-8 text measured and widened into the fixed-width forms the
// interpreter's strings are stored in (one, two or four bytes a character),
// so that a page of a task log becomes a string in two passes over its
// bytes: the first checks the text as strictly as the interpreter's own
// decoder does and finds its length and largest character, the second
// writes the characters.  Runs of ASCII are taken sixteen (or eight) bytes
// at a time.  The same check tells where a text stops being UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ombix::core {

struct Utf8Measure {
    std::size_t length;     // characters
    std::uint32_t largest;  // the largest character (at least 127)
};

namespace utf8_detail {

// Length of the ASCII run at the start of [p, end).
inline std::size_t ascii_run(const unsigned char* p, const unsigned char* end) {
    const unsigned char* q = p;
#if defined(__SSE2__)
    while (end - q >= 16) {
        if (_mm_movemask_epi8(_mm_loadu_si128((const __m128i*)q)))
            break;
        q += 16;
    }
#endif
    while (end - q >= 8) {
        std::uint64_t word;
        std::memcpy(&word, q, 8);
        if (word & 0x8080808080808080ULL)
            break;
        q += 8;
    }
    while (q < end && *q < 0x80)
        ++q;
    return (std::size_t)(q - p);
}

inline bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// How many of the bytes at p (a byte >= 0x80) begin a well-formed sequence
// (0 when p[0] starts none), and in `need` the length of the sequence its
// lead byte announces (0 for a byte that is no lead byte).  Well-formed as
// strictly as the interpreter's decoder judges it: no overlong form, no
// surrogate, nothing past U+10FFFF.  Sequences cut short by `end` count
// what is there.
inline std::size_t well_formed_prefix(const unsigned char* p, const unsigned char* end, std::size_t& need) {
    unsigned char c = p[0];
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0)
            lo = 0xA0;
        else if (c == 0xED)
            hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0)
            lo = 0x90;
        else if (c == 0xF4)
            hi = 0x8F;
    } else {
        need = 0;
        return 0;
    }
    std::size_t left = (std::size_t)(end - p);
    if (left < 2 || p[1] < lo || p[1] > hi)
        return 1;
    if (need == 2 || left < 3 || !cont(p[2]))
        return 2;
    if (need == 3 || left < 4 || !cont(p[3]))
        return 3;
    return 4;
}

// The character that starts at p (a byte >= 0x80), checked: its length in
// bytes, or 0 for a sequence the interpreter refuses (a stray continuation
// byte, an overlong form, a surrogate, a character past U+10FFFF, a
// sequence cut short).
inline std::size_t sequence(const unsigned char* p, const unsigned char* end, std::uint32_t& ch) {
    std::size_t need = 0;
    if (well_formed_prefix(p, end, need) != need || need == 0)
        return 0;
    if (need == 2)
        ch = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    else if (need == 3)
        ch = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    else
        ch = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
    return need;
}

// The length of the bytes at p (a byte >= 0x80 that starts no valid
// sequence) that a replacing decoder turns into one U+FFFD: the longest
// start of a well-formed sequence found there (its "maximal subpart"), at
// least the one byte.
inline std::size_t maximal_subpart(const unsigned char* p, const unsigned char* end) {
    std::size_t need = 0;
    std::size_t k = well_formed_prefix(p, end, need);
    return k ? k : 1;
}

}  // namespace utf8_detail

// The code point of the unit of text that starts at p (p < end) as a
// decoder that replaces what is no UTF-8 reads it: a character, or U+FFFD
// for the maximal subpart of an ill-formed sequence.  Its length in bytes.
inline std::size_t utf8_unit(const unsigned char* p, const unsigned char* end, std::uint32_t& ch) {
    if (*p < 0x80) {
        ch = *p;
        return 1;
    }
    if (std::size_t n = utf8_detail::sequence(p, end, ch))
        return n;
    ch = 0xFFFD;
    return utf8_detail::maximal_subpart(p, end);
}

// The first place at or after `pos` where a unit of text starts (see
// utf8_unit) in `data` (a stretch of a file: `pos` may lie inside a unit
// that starts up to three bytes before it, and a unit may run up to three
// bytes past it, so give that much around `pos` where the file has it).
// Every byte that is no continuation byte starts a unit, so the answer
// depends on these few bytes only: two pages of a file cut at the same
// place agree on which of them a unit belongs to, for any bytes, UTF-8 or
// not.  For valid UTF-8 it is the start of the next whole character.
inline std::size_t utf8_boundary(std::string_view data, std::size_t pos) {
    auto p = (const unsigned char*)data.data();
    const std::size_t n = data.size();
    if (pos >= n)
        return n;
    if (!utf8_detail::cont(p[pos]))
        return pos;
    std::size_t lo = pos >= 3 ? pos - 3 : 0;
    for (std::size_t q = pos; q > lo;) {
        --q;
        if (!utf8_detail::cont(p[q])) {
            std::uint32_t ch = 0;
            std::size_t end = q + utf8_unit(p + q, p + n, ch);
            return end > pos ? end : pos;
        }
    }
    return pos;  // a stray continuation byte: a unit of its own
}

// The length and largest character of the UTF-8 text `s`; nothing when it
// is no valid UTF-8 (the caller lets the interpreter's decoder report it).
inline std::optional<Utf8Measure> utf8_measure(std::string_view s) {
    auto p = (const unsigned char*)s.data();
    auto end = p + s.size();
    std::size_t length = 0;
    std::uint32_t largest = 127;
    while (p < end) {
        std::size_t run = utf8_detail::ascii_run(p, end);
        p += run;
        length += run;
        if (p == end)
            break;
        std::uint32_t ch = 0;
        std::size_t n = utf8_detail::sequence(p, end, ch);
        if (!n)
            return std::nullopt;
        if (ch > largest)
            largest = ch;
        p += n;
        ++length;
    }
    return Utf8Measure{length, largest};
}

// Position of the first byte at which `s` stops being UTF-8 as the
// interpreter's strict decoder reads it; npos when all of it is.
inline std::size_t first_invalid_utf8(std::string_view s) {
    auto begin = (const unsigned char*)s.data();
    auto p = begin;
    auto end = begin + s.size();
    while (p < end) {
        p += utf8_detail::ascii_run(p, end);
        if (p == end)
            break;
        std::uint32_t ch = 0;
        std::size_t n = utf8_detail::sequence(p, end, ch);
        if (!n)
            return (std::size_t)(p - begin);
        p += n;
    }
    return std::string_view::npos;
}

// Write the characters of the valid UTF-8 text `s` (as measured) to `out`,
// one unit each; `Unit` must hold its largest character.
template <typename Unit>
void utf8_widen(std::string_view s, Unit* out) {
    auto p = (const unsigned char*)s.data();
    auto end = p + s.size();
    while (p < end) {
        std::size_t run = utf8_detail::ascii_run(p, end);
        for (std::size_t k = 0; k < run; ++k)
            out[k] = (Unit)p[k];
        out += run;
        p += run;
        if (p == end)
            break;
        std::uint32_t ch = 0;
        p += utf8_detail::sequence(p, end, ch);
        *out++ = (Unit)ch;
    }
}

}  // namespace ombix::core
