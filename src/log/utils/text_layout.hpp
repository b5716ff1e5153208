#pragma once
// Banner and title layout on code points, free of Python objects.
//
// Texts are sequences of code points (the interpreter's characters), so
// every length, cut and fill counts characters, never bytes.  Lines are
// split at the interpreter's line boundaries, cut into pieces of a fixed
// length, and each piece is set into a row; counts below zero give no
// characters, and // is floor division, as in the interpreter.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ombix::utils::layout {

using Text = std::u32string_view;

// The lines of `text` as str.splitlines() gives them (boundaries dropped):
// LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS and PS; a boundary at the very
// end starts no further line.
std::vector<Text> split_lines(Text text);

// Every line cut, from its start, into consecutive pieces of `length`
// (> 0) characters, the last piece of a line holding what remains; an empty
// line gives no piece.
std::vector<Text> cut_pieces(const std::vector<Text>& lines, std::int64_t length);

enum class Align { left, right, centre };

struct BannerShape {
    std::int64_t width;    // every line of the box, corners and margins included
    std::int64_t padding;  // spaces beside the text in left and right alignment
    char32_t h_margin;
    char32_t v_margin;
    Align align;
};

// Length of the pieces a banner holds: width - (padding + 2).
std::int64_t banner_piece_length(const BannerShape& shape);

// The framed box: border, one row per piece, border, joined by line feeds.
std::u32string banner(const std::vector<Text>& pieces, const BannerShape& shape);

struct TitleShape {
    std::int64_t width;    // every title line
    std::int64_t padding;  // margin characters beside the text in left and right alignment
    char32_t margin;
    Align align;
};

// Length of the pieces a title holds: width - padding.
std::int64_t title_piece_length(const TitleShape& shape);

// One title line per piece, joined by line feeds; empty without pieces.
std::u32string title(const std::vector<Text>& pieces, const TitleShape& shape);

}  // namespace ombix::utils::layout
