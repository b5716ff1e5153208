#pragma once
// JSON string literals written byte for byte as the interpreter's json
// module writes them with its defaults (ensure_ascii), sixteen or thirty-two
// characters at a time where the processor allows: a section log page is
// one large text.
// Free of Python: the caller hands over the code units of a str.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <ombix/core/cpu_features.hpp>
#include <ombix/core/utf8_text.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ombix::server {

namespace json_detail {

// A write position at the end of `out` with room made ahead: text goes
// through `dst`, room(k) makes sure k more bytes fit (moving `dst` along
// with the buffer), finish() cuts `out` to what was written.
struct Cursor {
    std::string& out;
    char* base;
    char* dst;
    char* end;
    Cursor(std::string& text, std::size_t expected) : out(text) {
        std::size_t start = out.size();
        out.resize(start + expected);
        base = out.data();
        dst = base + start;
        end = base + out.size();
    }
    void room(std::size_t need) {
        if ((std::size_t)(end - dst) >= need)
            return;
        std::size_t used = (std::size_t)(dst - base);
        out.resize(out.size() * 2 + need);
        base = out.data();
        dst = base + used;
        end = base + out.size();
    }
    void finish() { out.resize((std::size_t)(dst - base)); }
};

// Characters written as they stand: printable ASCII except '"' and '\\'.
inline bool plain(std::uint32_t c) { return ((c - 0x20u) < 0x5fu) & (c != '"') & (c != '\\'); }

inline char* write_u(char* dst, std::uint32_t unit) {
    static const char hex[] = "0123456789abcdef";
    dst[0] = '\\';
    dst[1] = 'u';
    dst[2] = hex[(unit >> 12) & 0xf];
    dst[3] = hex[(unit >> 8) & 0xf];
    dst[4] = hex[(unit >> 4) & 0xf];
    dst[5] = hex[unit & 0xf];
    return dst + 6;
}

// The letter of the two-character escape of `c` (a backslash and "n" for a
// line feed, and the like), or 0 for a character escaped by its code.
inline char short_form(std::uint32_t c) {
    switch (c) {
        case '"': return '"';
        case '\\': return '\\';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        default: return 0;
    }
}

// The longest escape: a surrogate pair.
constexpr std::size_t MAX_ESCAPE = 12;

// Write the escape of `c` at `dst` (room for MAX_ESCAPE bytes); the end of it.
inline char* write_escaped(char* dst, std::uint32_t c) {
    if (char short_form = json_detail::short_form(c)) {
        dst[0] = '\\';
        dst[1] = short_form;
        return dst + 2;
    }
    if (c >= 0x10000) {  // a surrogate pair, as json writes it
        std::uint32_t v = c - 0x10000;
        dst = write_u(dst, 0xd800 | ((v >> 10) & 0x3ff));
        return write_u(dst, 0xdc00 | (v & 0x3ff));
    }
    return write_u(dst, c);
}

#if defined(__SSE2__)
// The 16 code units at `p` narrowed to bytes: a unit below 0x100 as itself,
// any other as a byte that is escaped (0xff, or 0 for UCS-2 units from
// 0x8000, which the signed packing clamps).
template <typename Unit>
inline __m128i narrow16(const Unit* p) {
    const __m128i* v = reinterpret_cast<const __m128i*>(p);
    if constexpr (sizeof(Unit) == 1) {
        return _mm_loadu_si128(v);
    } else if constexpr (sizeof(Unit) == 2) {
        return _mm_packus_epi16(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
    } else {
        __m128i a = _mm_packs_epi32(_mm_loadu_si128(v), _mm_loadu_si128(v + 1));
        __m128i b = _mm_packs_epi32(_mm_loadu_si128(v + 2), _mm_loadu_si128(v + 3));
        return _mm_packus_epi16(a, b);
    }
}

// Bit i set where byte i must be escaped: below 0x20, DEL, '"', '\\', and
// (compared signed) every byte from 0x80 up.
inline unsigned special_bytes(__m128i v) {
    __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    __m128i del = _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f));
    __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return (unsigned)_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(low, del), _mm_or_si128(quote, backslash)));
}
#endif

#if OMBIX_HAVE_WIDE
// special_bytes for 32 bytes.
OMBIX_WIDE inline std::uint32_t special_bytes32(__m256i v) {
    __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
    __m256i del = _mm256_cmpeq_epi8(v, _mm256_set1_epi8(0x7f));
    __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    __m256i special = _mm256_or_si256(_mm256_or_si256(low, del), _mm256_or_si256(quote, backslash));
    return (std::uint32_t)_mm256_movemask_epi8(special);
}

// The 32-byte steps of write_literal_inside for one-byte units, from `i`
// while 32 units remain.
template <class Room, class Escape>
OMBIX_WIDE inline void write_wide_steps(const unsigned char* units, std::size_t n, std::size_t& i, char*& dst,
                                        Room& room, Escape& escape) {
    while (i + 32 <= n) {
        room(32 + MAX_ESCAPE);
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(units + i));
        std::uint32_t special = special_bytes32(bytes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), bytes);
        if (special == 0) {
            dst += 32;
            i += 32;
            continue;
        }
        unsigned plain_run = (unsigned)__builtin_ctz(special);
        dst += plain_run;
        i += plain_run;
        escape(i);
    }
}
#endif

// Writes the inside of the JSON literal of `units[0..n)` at `dst`: runs of
// characters written as they stand are stored sixteen (one-byte units on
// processors with wide vectors: thirty-two) at a time, narrowed to bytes,
// and kept up to the first that needs an escape; every such character goes
// to `escape(i)`, which writes its escape at `dst` and moves `i` past it.
// `room(k)` runs before up to k bytes are written.
template <typename Unit, class Room, class Escape>
inline void write_literal_inside(const Unit* units, std::size_t n, char*& dst, Room&& room, Escape&& escape) {
    std::size_t i = 0;
#if OMBIX_HAVE_WIDE
    if constexpr (sizeof(Unit) == 1) {
        if (core::wide_vectors)
            write_wide_steps((const unsigned char*)units, n, i, dst, room, escape);
    }
#endif
#if defined(__SSE2__)
    while (i + 16 <= n) {
        room(16 + MAX_ESCAPE);
        __m128i bytes = narrow16(units + i);
        unsigned special = special_bytes(bytes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), bytes);
        if (special == 0) {
            dst += 16;
            i += 16;
            continue;
        }
        unsigned plain_run = (unsigned)__builtin_ctz(special);
        dst += plain_run;
        i += plain_run;
        escape(i);
    }
#endif
    while (i < n) {
        room(MAX_ESCAPE);
        if (plain(units[i]))
            *dst++ = (char)units[i++];
        else
            escape(i);
    }
}

}  // namespace json_detail

// Append the JSON literal of the text `units[0..n)` (one code point per
// unit: the 1-, 2- or 4-byte form of a str), quotes included.
template <typename Unit>
void append_json_string(std::string& out, const Unit* units, std::size_t n) {
    static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2 || sizeof(Unit) == 4);
    if (n < 32) {
        // A short text (most keys and values of a results tree): directly.
        char buf[32 * 12 + 2];
        char* dst = buf;
        *dst++ = '"';
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t c = units[i];
            if (json_detail::plain(c))
                *dst++ = (char)c;
            else
                dst = json_detail::write_escaped(dst, c);
        }
        *dst++ = '"';
        out.append(buf, (std::size_t)(dst - buf));
        return;
    }
    // Written through a cursor into room made ahead (a plain character is one
    // byte, an escape at most MAX_ESCAPE), the string cut to size at the end.
    json_detail::Cursor cursor(out, n + n / 16 + 2 + 32 + json_detail::MAX_ESCAPE);
    char*& dst = cursor.dst;
    *dst++ = '"';
    json_detail::write_literal_inside(
        units, n, dst, [&](std::size_t need) { cursor.room(need); },
        [&](std::size_t& i) { dst = json_detail::write_escaped(dst, units[i++]); });
    cursor.room(1);
    *dst++ = '"';
    cursor.finish();
}

// Writes the JSON literal (quotes included) of the text that the bytes
// `bytes` decode to as UTF-8 with the interpreter's "replace" error handler
// (each ill-formed sequence one U+FFFD, see core::utf8_unit), exactly as
// json.dumps writes that str, through `dst` in one pass; `room(k)` runs
// before up to k bytes are written and may move `dst`.
template <class Room>
inline void write_json_utf8(char*& dst, std::string_view bytes, Room&& room) {
    auto p = (const unsigned char*)bytes.data();
    const std::size_t n = bytes.size();
    room(1);
    *dst++ = '"';
    json_detail::write_literal_inside(p, n, dst, room, [&](std::size_t& i) {
        std::uint32_t ch = p[i];
        std::size_t len = 1;
        if (ch >= 0x80)
            len = core::utf8_unit(p + i, p + n, ch);
        dst = json_detail::write_escaped(dst, ch);
        i += len;
    });
    room(1);
    *dst++ = '"';
}

}  // namespace ombix::server
