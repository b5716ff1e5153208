// Banner and title layout on code points.
#include "text_layout.hpp"

#include <algorithm>
#include <new>

namespace ombix::utils::layout {
namespace {

// Rounds toward negative infinity, as the interpreter's v // 2 does, where C++ division would
// round toward zero: 5 gives 2 and -5 gives -(6 / 2) = -3.
std::int64_t floor_div2(std::int64_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// Builds the result, counting in int64 and refusing sizes no string can have.
class Builder {
  public:
    // A zero or negative estimate reserves nothing. An estimate that add or mul saturated to
    // INT64_MAX is above max_chars, so construction throws bad_alloc before any allocation.
    explicit Builder(std::int64_t expected) {
        if (expected > 0)
            reserve(expected);
    }
    // A count of zero or below appends nothing. This is how a fill that comes out negative, when a
    // piece is wider than its field, gives no characters.
    void repeat(char32_t c, std::int64_t count) {
        if (count > 0) {
            grow(count);
            out_.append((std::size_t)count, c);
        }
    }
    void append(Text t) {
        grow((std::int64_t)t.size());
        out_.append(t);
    }
    void put(char32_t c) { repeat(c, 1); }
    std::u32string take() { return std::move(out_); }

  private:
    // No result that large can be had: its code points alone (four bytes
    // each) would fill a tebibyte.  Refused before anything is allocated, so
    // the failure is the same MemoryError on every machine, whatever its
    // allocator does with a request it can never meet.
    static constexpr std::int64_t max_chars = (std::int64_t)1 << 38;
    void reserve(std::int64_t n) {
        if (n > max_chars)
            throw std::bad_alloc();
        out_.reserve((std::size_t)n);
    }
    // Checks the size the text would reach, not the size of this one request, so many small
    // appends are refused at the same limit as one large one.
    void grow(std::int64_t n) {
        if ((std::int64_t)out_.size() + n > max_chars)
            throw std::bad_alloc();
    }
    std::u32string out_;
};

// Checked a + b and a * b for the size estimates (saturating at the limit).
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // A sum or product that overflows becomes INT64_MAX. That is always above max_chars, so an
    // oversized estimate fails in Builder as bad_alloc rather than wrapping to a small or negative
    // reserve.
    return __builtin_add_overflow(a, b, &r) ? INT64_MAX : r;
}
std::int64_t mul(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

// These are the code points str.splitlines() ends a line at. The CR LF pair is not checked here;
// split_lines handles it.
bool is_boundary(char32_t c) {
    switch (c) {
        case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x85:
        case 0x2028: case 0x2029:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Each boundary closes the line begun at `start`, even an empty one. For example, "a\r\nb\n\nc"
// gives "a", "b", "" and "c", and empty text gives no lines. The views point into `text`, so
// `text` must outlive them.
std::vector<Text> split_lines(Text text) {
    std::vector<Text> lines;
    std::size_t start = 0, i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        char32_t c = text[i];
        if (!is_boundary(c)) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        // A CR directly followed by an LF is skipped as one boundary. Without this, "a\r\nb" would
        // give an extra empty line between "a" and "b".
        i += (c == U'\r' && i + 1 < n && text[i + 1] == U'\n') ? 2 : 1;
        start = i;
    }
    // A boundary at the very end leaves start == n, so "a\n" gives only "a". Remaining characters
    // after the last boundary form a final line.
    if (start < n)
        lines.push_back(text.substr(start));
    return lines;
}

std::vector<Text> cut_pieces(const std::vector<Text>& lines, std::int64_t length) {
    std::vector<Text> pieces;
    // A length of zero or below is cut as 1 rather than looping forever on a step of 0. For
    // example, "abcde" with length 2 gives "ab", "cd" and "e".
    const auto step = (std::size_t)std::max<std::int64_t>(length, 1);
    for (Text line : lines)
        for (std::size_t at = 0; at < line.size(); at += step)
            pieces.push_back(line.substr(at, step));
    return pieces;
}

// The two v_margin columns and the padding leave this many characters per row. For example, width
// 20 and padding 4 give 14.
std::int64_t banner_piece_length(const BannerShape& s) { return s.width - (s.padding + 2); }

std::u32string banner(const std::vector<Text>& pieces, const BannerShape& s) {
    const std::int64_t W = s.width;
    const std::int64_t L = banner_piece_length(s);
    const std::int64_t left_padding = floor_div2(s.padding);
    const std::int64_t right_padding = s.padding - left_padding;
    // Each row is width characters plus a line feed. pieces.size() + 2 counts the top and bottom
    // borders. A negative width is counted as 0.
    const std::int64_t row = std::max<std::int64_t>(W, 0) + 1;
    Builder out(mul(row, add((std::int64_t)pieces.size(), 2)));

    // A corner, width - 2 h_margin characters, and a corner. A width below 2 still gives the two
    // corners.
    auto vertical = [&] {
        out.put(U'+');
        out.repeat(s.h_margin, W - 2);
        out.put(U'+');
    };
    vertical();
    for (Text piece : pieces) {
        const auto n = (std::int64_t)piece.size();
        out.put(U'\n');
        out.put(s.v_margin);
        if (s.align == Align::centre) {
            // str.center: an odd surplus in an odd field puts the extra space on the left.
            const std::int64_t field = W - 2;
            const std::int64_t surplus = field - n;
            std::int64_t left = 0, right = 0;
            if (surplus > 0) {
                // The extra space goes left only when both surplus and field are odd. For field 9
                // and n 4, surplus 5 gives left 3 and right 2. For field 8 and n 3, surplus 5
                // gives left 2 and right 3. Centring ignores padding.
                left = surplus / 2 + (surplus & field & 1);
                right = surplus - left;
            }
            out.repeat(U' ', left);
            out.append(piece);
            out.repeat(U' ', right);
        } else {
            // The padding is split with the smaller half on the left: padding 5 gives 2 and 3. L -
            // n fills each piece out to the piece length, so every row has the same width while
            // pieces fit.
            out.repeat(U' ', left_padding);
            if (s.align == Align::right)
                out.repeat(U' ', L - n);
            out.append(piece);
            if (s.align == Align::left)
                out.repeat(U' ', L - n);
            out.repeat(U' ', right_padding);
        }
        out.put(s.v_margin);
    }
    out.put(U'\n');
    vertical();
    return out.take();
}

std::int64_t title_piece_length(const TitleShape& s) { return s.width - s.padding; }

std::u32string title(const std::vector<Text>& pieces, const TitleShape& s) {
    const std::int64_t W = s.width;
    const std::int64_t left_padding = floor_div2(s.padding);
    const std::int64_t right_padding = s.padding - left_padding;
    // One row of width + 1 per piece. This is one line feed more than the joined text needs.
    Builder out(mul(std::max<std::int64_t>(W, 0) + 1, (std::int64_t)pieces.size()));
    bool first = true;
    for (Text piece : pieces) {
        const auto n = (std::int64_t)piece.size();
        if (!first)
            out.put(U'\n');
        first = false;
        std::int64_t before, after;
        switch (s.align) {
            case Align::left:
                before = left_padding;
                after = W - (left_padding + n);
                break;
            case Align::right:
                before = W - (right_padding + n);
                after = right_padding;
                break;
            default:
                // For width 10 and a piece of 3, before is floor(7 / 2) = 3 and after is 4. When
                // the piece is wider than the width, before is negative and floor_div2 keeps the
                // remainder consistent.
                before = floor_div2(W - n);
                after = W - (n + before);
                break;
        }
        out.repeat(s.margin, before);
        out.append(piece);
        out.repeat(s.margin, after);
    }
    return out.take();
}

}  // namespace ombix::utils::layout
