#pragma once
// The total seconds of a run time "H:M:S" as the standard library's time
// difference gives them (timedelta(hours=H, minutes=M, seconds=S)
// .total_seconds()), rounding and ties included, computed without it.  Each
// function answers only for the values it covers exactly and leaves the rest
// (empty result) to the library.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace ombix::core {

// Largest whole-second value a time difference holds (999999999 days).
inline constexpr long long MAX_DELTA_SECONDS = 999999999LL * 86400;

// timedelta(hours=h, minutes=m, seconds=s).total_seconds() for fractional
// seconds, computed as the standard library's time difference computes it:
// the whole units and the whole microseconds of the fraction are counted
// exactly, the sub-microsecond rest is rounded to the nearest microsecond, a
// tie to the even total.  Empty for values this does not cover (then the
// library is to be asked).
inline std::optional<double> fractional_runtime_total(long long h, long long m, double seconds) {
    if (std::llabs(h) >= (1LL << 20) || std::llabs(m) >= (1LL << 26) || !(std::fabs(seconds) < 8589934592.0))
        return std::nullopt;
    long long us = h * 3600000000LL + m * 60000000LL;
    double whole_seconds = 0;
    double fraction = std::modf(seconds, &whole_seconds);
    us += (long long)whole_seconds * 1000000LL;
    double leftover = 0;
    if (fraction != 0.0) {
        double whole_us = 0;
        leftover = std::modf(fraction * 1e6, &whole_us);
        us += (long long)whole_us;
    }
    if (leftover != 0.0) {
        double rounded = std::round(leftover);
        if (std::fabs(rounded - leftover) == 0.5) {
            long long odd = us & 1;
            rounded = 2.0 * std::round((leftover + (double)odd) * 0.5) - (double)odd;
        }
        us += (long long)rounded;
    }
    // The total is the microseconds divided by a million, rounded once.
    if (std::llabs(us) >= (1LL << 53))
        return std::nullopt;
    return (double)us / 1e6;
}

// The same for whole seconds: their exact sum.
inline std::optional<double> whole_runtime_total(long long h, long long m, long long s) {
    const long long limit = 1LL << 40;
    if (std::llabs(h) >= limit || std::llabs(m) >= limit || std::llabs(s) >= limit)
        return std::nullopt;
    long long total = h * 3600 + m * 60 + s;
    if (std::llabs(total) >= MAX_DELTA_SECONDS)
        return std::nullopt;
    return (double)total;
}

namespace detail {

// An optional sign and 1 to 15 ASCII digits at the front of `text`, taken off it.
inline std::optional<long long> leading_integer(std::string_view& text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::size_t first = i;
    long long value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - first < 15)
        value = value * 10 + (text[i++] - '0');
    if (i == first || (i < text.size() && text[i] >= '0' && text[i] <= '9'))
        return std::nullopt;
    text.remove_prefix(i);
    return negative ? -value : value;
}

}  // namespace detail

// The total of a run time written plainly, "H:M:S" or "H:M:S.F" with ASCII
// digits and optional signs (as results files write it), the fields read as
// int() and float() read them; empty for any other text, which the general
// reading takes.
inline std::optional<double> plain_runtime_total(std::string_view text) {
    std::optional<long long> h = detail::leading_integer(text);
    if (!h || text.empty() || text[0] != ':')
        return std::nullopt;
    text.remove_prefix(1);
    std::optional<long long> m = detail::leading_integer(text);
    if (!m || text.empty() || text[0] != ':')
        return std::nullopt;
    text.remove_prefix(1);
    std::string_view field = text;
    std::optional<long long> s = detail::leading_integer(text);
    if (!s)
        return std::nullopt;
    if (text.empty())
        return whole_runtime_total(*h, *m, *s);
    if (text[0] != '.' || text.size() < 2 || text.size() > 31)
        return std::nullopt;
    for (char c : text.substr(1))
        if (c < '0' || c > '9')
            return std::nullopt;
    bool negative = field[0] == '-';
    if (field[0] == '+' || field[0] == '-')
        field.remove_prefix(1);
    // Correctly rounded, as float() reads a decimal text.
    double seconds = 0;
    auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), seconds, std::chars_format::fixed);
    if (error != std::errc() || end != field.data() + field.size())
        return std::nullopt;
    return fractional_runtime_total(*h, *m, negative ? -seconds : seconds);
}

}  // namespace ombix::core
