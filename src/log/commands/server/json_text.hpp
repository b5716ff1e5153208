#pragma once
// JSON string literals written byte for byte as the interpreter's json
// module writes them with its defaults (ensure_ascii): the section log page
// is one large text, and the generic encoder escapes it one character at a
// time.  Free of Python: the caller hands over the code units of a str.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ombix::server {

namespace json_detail {

// Characters written as they stand: printable ASCII except '"' and '\\'.
inline bool plain(std::uint32_t c) { return ((c - 0x20u) < 0x5fu) & (c != '"') & (c != '\\'); }

inline void append_u(std::string& out, std::uint32_t unit) {
    static const char hex[] = "0123456789abcdef";
    char buf[6] = {'\\', 'u', hex[(unit >> 12) & 0xf], hex[(unit >> 8) & 0xf], hex[(unit >> 4) & 0xf],
                   hex[unit & 0xf]};
    out.append(buf, 6);
}

inline void append_escaped(std::string& out, std::uint32_t c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (c >= 0x10000) {  // a surrogate pair, as json writes it
        std::uint32_t v = c - 0x10000;
        append_u(out, 0xd800 | ((v >> 10) & 0x3ff));
        append_u(out, 0xdc00 | (v & 0x3ff));
    } else {
        append_u(out, c);
    }
}

// Sixteen bytes of code units at a time (GCC/Clang vector extensions, which
// map to SSE2 or NEON).
typedef std::uint8_t Units1 __attribute__((vector_size(16)));
typedef std::uint16_t Units2 __attribute__((vector_size(16)));
typedef std::uint32_t Units4 __attribute__((vector_size(16)));
template <typename Unit>
struct Block;
template <>
struct Block<std::uint8_t> {
    using type = Units1;
};
template <>
struct Block<std::uint16_t> {
    using type = Units2;
};
template <>
struct Block<std::uint32_t> {
    using type = Units4;
};

// Whether every unit of the 16 bytes at `p` is plain.
template <typename Unit>
inline bool block_plain(const Unit* p) {
    using V = typename Block<Unit>::type;
    V v;
    std::memcpy(&v, p, sizeof v);
    auto special = ((v - (Unit)0x20) >= (Unit)0x5f) | (v == (Unit)'"') | (v == (Unit)'\\');
    std::uint64_t words[2];
    std::memcpy(words, &special, sizeof words);
    return (words[0] | words[1]) == 0;
}

// End of the run of plain characters that starts at `i`.
template <typename Unit>
std::size_t plain_run(const Unit* units, std::size_t i, std::size_t n) {
    constexpr std::size_t per_block = 16 / sizeof(Unit);
    while (i + per_block <= n && block_plain(units + i))
        i += per_block;
    while (i < n && plain(units[i]))
        ++i;
    return i;
}

}  // namespace json_detail

// Append the JSON literal of the text `units[0..n)` (one code point per
// unit: the 1-, 2- or 4-byte form of a str), quotes included.
template <typename Unit>
void append_json_string(std::string& out, const Unit* units, std::size_t n) {
    static_assert(sizeof(Unit) == 1 || sizeof(Unit) == 2 || sizeof(Unit) == 4);
    out += '"';
    std::size_t i = 0;
    while (i < n) {
        std::size_t run = json_detail::plain_run(units, i, n);
        if (run > i) {
            if constexpr (sizeof(Unit) == 1) {
                out.append(reinterpret_cast<const char*>(units + i), run - i);
            } else {
                std::size_t at = out.size();
                out.resize(at + (run - i));
                char* dst = out.data() + at;
                for (std::size_t k = i; k < run; ++k)
                    *dst++ = static_cast<char>(units[k]);
            }
            i = run;
        }
        if (i < n)
            json_detail::append_escaped(out, units[i++]);
    }
    out += '"';
}

}  // namespace ombix::server
