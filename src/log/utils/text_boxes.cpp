// banner, title and str_shortener: argument checks with the messages callers
// grep for, then the layout in text_layout.cpp.
#include <string>
#include <vector>

#include "text_layout.hpp"
#include "utils.hpp"

namespace ombix::utils {
namespace {

using layout::Align;
using layout::Text;

// "<prefix><value> is a <class ...>".
[[noreturn]] void raise_not_a(const char* prefix, nb::handle value) {
    // For width 3.0 the message reads "width must be an int. 3.0 is a <class 'float'>".
    nb::object text = nb::str(prefix) + nb::str(value) + nb::str(" is a ") + nb::str(value.type());
    tk::raise_args(PyExc_TypeError, nb::make_tuple(text));
}

// The type is checked before the length, which counts code points: a margin "--" gives "... is not
// of size 1 but of size 2".
void check_margin(nb::handle margin, const char* type_prefix, const char* size_prefix) {
    if (!PyUnicode_Check(margin.ptr()))
        raise_not_a(type_prefix, margin);
    Py_ssize_t size = PyUnicode_GET_LENGTH(margin.ptr());
    if (size != 1) {
        nb::object text = nb::str(size_prefix) + nb::str(margin) + nb::str(" is not of size 1 but of size ") +
                          nb::str(nb::int_(size));
        tk::raise_args(PyExc_ValueError, nb::make_tuple(text));
    }
}

// PyLong_Check accepts int subclasses, so True and False pass as widths or paddings.
void check_int(nb::handle value, const char* type_prefix) {
    if (!PyLong_Check(value.ptr()))
        raise_not_a(type_prefix, value);
}

// An accepted width or padding as a count.  No text can be 2**62 characters
// wide, so counts beyond that are refused as too large to draw.
std::int64_t extent(nb::handle value) {
    // Integers beyond long long already fail here with the interpreter's OverflowError; the bound
    // below narrows the accepted range to ±2**62.
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        tk::rethrow();
    constexpr long long bound = (long long)1 << 62;
    if (v > bound || v < -bound)
        tk::raise(PyExc_OverflowError, "cannot fit 'int' into an index-sized integer");
    return v;
}

// Copies the characters into UTF-32 whatever storage kind the str uses, so the layout code sees
// one code point per element.
std::u32string code_points(PyObject* s) {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    std::u32string out((std::size_t)n, U'\0');
    for (Py_ssize_t i = 0; i < n; ++i)
        out[(std::size_t)i] = PyUnicode_READ(kind, data, i);
    return out;
}

// The interpreter stores the result in the narrowest kind that holds its characters, so the
// returned str is an ordinary one.
nb::object to_str(const std::u32string& s) {
    return tk::check(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), (Py_ssize_t)s.size()));
}

// The lines of `text`, as its splitlines method gives them.  A plain str is
// split here; anything else (a subclass, or an object that only has the
// method) is asked.  A line that is not text cannot be drawn: the failure is
// kept until the alignment has been read, where the drawing would fail.
struct Lines {
    std::u32string whole;               // a plain str's characters
    std::vector<std::u32string> owned;  // lines given by a splitlines method
    // Filled from `whole` for a plain str and from `owned` otherwise.
    std::vector<Text> lines;
    nb::object not_text;                // first non-empty line that is not a str
};

void split(nb::handle text, Lines& out) {
    if (PyUnicode_CheckExact(text.ptr())) {
        out.whole = code_points(text.ptr());
        out.lines = layout::split_lines(out.whole);
        return;
    }
    nb::object lines = text.attr("splitlines")();
    for (nb::handle line : lines) {
        if (PyUnicode_Check(line.ptr())) {
            out.owned.push_back(code_points(line.ptr()));
        } else if (!out.not_text.is_valid() && PyObject_Length(line.ptr()) != 0) {
            if (PyErr_Occurred())
                tk::rethrow();
            out.not_text = nb::borrow(line);
        }
    }
    // Iterating the result can itself end with an error set, which is raised here rather than
    // ignored.
    if (PyErr_Occurred())
        tk::rethrow();
    // `lines` is built only after `owned` has stopped growing.
    for (const std::u32string& line : out.owned)
        out.lines.push_back(line);
}

// lower() is called first, so an align without that method fails before a stored non-text line is
// reported; any value other than "left" or "right" in any case, including the default "center",
// centres the text.
Align read_align(nb::handle align, const Lines& lines) {
    nb::object lowered = align.attr("lower")();
    if (lines.not_text.is_valid()) {
        nb::object text = nb::str("can only concatenate str (not \"{}\") to str")
                              .format(lines.not_text.type().attr("__name__"));
        tk::raise_args(PyExc_TypeError, nb::make_tuple(text));
    }
    if (lowered.equal(nb::str("left")))
        return Align::left;
    if (lowered.equal(nb::str("right")))
        return Align::right;
    return Align::centre;
}

nb::object banner(nb::handle text, nb::handle width, nb::handle padding, nb::handle h_margin, nb::handle v_margin,
                  nb::handle align) {
    // v_margin is checked before h_margin, and then width before padding, so the first bad
    // argument in that order names the error.
    check_margin(v_margin, "v_marging must be a string. ", "The size of v_margin must be of size 1. ");
    check_margin(h_margin, "h_marging must be a string. ", "The size of h_margin must be of size 1. ");
    check_int(width, "width must be an int. ");
    check_int(padding, "padding must be an int. ");
    // Two more columns are reserved for the vertical margins: width 10 with padding 8 gives an
    // effective 10, and 10 <= 10 is refused.
    nb::object effective = tk::check(PyNumber_Add(padding.ptr(), nb::int_(2).ptr()));
    if (width <= effective) {
        nb::object text = nb::str("The width of the banner is ") + nb::str(width) +
                          nb::str(", with a padding of size ") + nb::str(effective) +
                          nb::str(". The padding is too big for the width of the banner. +2 to the padding has "
                                  "been added for the horizontal margin");
        tk::raise_args(PyExc_ValueError, nb::make_tuple(text));
    }
    // Counts are read only after every check has passed, and each margin's single character is
    // taken as its fill.
    layout::BannerShape shape{extent(width), extent(padding), PyUnicode_READ_CHAR(h_margin.ptr(), 0),
                              PyUnicode_READ_CHAR(v_margin.ptr(), 0), Align::centre};
    Lines lines;
    split(text, lines);
    // Pieces are cut before the alignment is read, so a cutting failure is raised ahead of a bad
    // align or a non-text line.
    std::vector<Text> pieces = layout::cut_pieces(lines.lines, layout::banner_piece_length(shape));
    shape.align = read_align(align, lines);
    return to_str(layout::banner(pieces, shape));
}

nb::object title(nb::handle text, nb::handle width, nb::handle padding, nb::handle margin, nb::handle align) {
    check_margin(margin, "marging must be a string. ", "The size of margin must be of size 1. ");
    check_int(width, "width must be an int. ");
    check_int(padding, "padding must be an int. ");
    // A title reserves no margin columns: width only has to exceed padding itself.
    if (width <= padding) {
        nb::object text = nb::str("The width of the title is ") + nb::str(width) +
                          nb::str(", with a padding of size ") + nb::str(padding) +
                          nb::str(". The padding is too big for the width of the title. ");
        tk::raise_args(PyExc_ValueError, nb::make_tuple(text));
    }
    layout::TitleShape shape{extent(width), extent(padding), PyUnicode_READ_CHAR(margin.ptr(), 0), Align::centre};
    Lines lines;
    split(text, lines);
    std::vector<Text> pieces = layout::cut_pieces(lines.lines, layout::title_piece_length(shape));
    shape.align = read_align(align, lines);
    return to_str(layout::title(pieces, shape));
}

// Works on anything with a length and slices, as the interpreter's own
// operators would: nothing is tested.
nb::object str_shortener(nb::handle text, nb::handle limit, nb::handle subst) {
    auto length = [](nb::handle v) {
        Py_ssize_t n = PyObject_Length(v.ptr());
        if (n < 0)
            tk::rethrow();
        return nb::int_(n);
    };
    // The limit is raised to at least len(subst) + 1: for "abcdefgh", limit 2 and subst "..." the
    // bound becomes 4, the cut stops at 1 and the result is "a...".
    nb::object least = tk::check(PyNumber_Add(length(subst).ptr(), nb::int_(1).ptr()));
    nb::object bound = nb::borrow(limit);
    if (bound < least)
        bound = least;
    // A text no longer than the bound is returned as the same object; with limit 5 the same text
    // gives stop 2 and "ab...", five characters.
    if (!(length(text) > bound))
        return nb::borrow(text);
    nb::object stop = tk::check(PyNumber_Subtract(bound.ptr(), length(subst).ptr()));
    nb::object cut = tk::check(PySlice_New(nullptr, stop.ptr(), nullptr));
    nb::object head = tk::check(PyObject_GetItem(text.ptr(), cut.ptr()));
    return tk::check(PyNumber_Add(head.ptr(), subst.ptr()));
}

}  // namespace

void define_banner(nb::module_& m) {
    // Defaults: width 80, padding 8, h_margin "-", v_margin "|", align "center".
    tk::def_function(m, "banner", &banner,
                     "Returns a framed banner of the text, every line `width` characters wide.\n\n"
                     "    logger.info(banner(\"Starting the test\"))\n",
                     nb::arg("text"), nb::arg("width") = 80, nb::arg("padding") = 8, nb::arg("h_margin") = "-",
                     nb::arg("v_margin") = "|", nb::arg("align") = "center");
}

void define_title_and_shortener(nb::module_& m) {
    tk::def_function(m, "title", &title,
                     "Returns the text as title lines of `width` characters filled with `margin`.\n\n"
                     "    logger.info(title(\"Test results\"))\n",
                     nb::arg("text"), nb::arg("width") = 80, nb::arg("padding") = 2, nb::arg("margin") = "=",
                     nb::arg("align") = "center");
    // str_shortener takes limit 80 and subst "..." unless given.
    tk::def_function(m, "str_shortener", &str_shortener,
                     "Returns `text` cut to `limit` characters, its end replaced by `subst`, when it is longer.",
                     nb::arg("text"), nb::arg("limit") = 80, nb::arg("subst") = "...");
}

}  // namespace ombix::utils
