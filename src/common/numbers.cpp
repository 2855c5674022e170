#include "common/common.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the longest prefix "[sign]digits[.digits][e[sign]digits]" with at least one
// mantissa digit, after leading white space; 0 when there is none. Deliberately narrower
// than strtod: no "inf", "nan" or hexadecimal forms.
std::size_t numberPrefix(std::string_view s, std::size_t start, bool allowFraction)
{
    std::size_t i = start;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) { ++i; ++digits; }
    if (allowFraction && i < s.size() && s[i] == '.') {
        std::size_t j = i + 1;
        while (j < s.size() && isDigit(s[j])) { ++j; ++digits; }
        if (digits > 0) i = j;
    }
    if (digits == 0) return 0;
    if (allowFraction && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && isDigit(s[j])) {
            while (j < s.size() && isDigit(s[j])) ++j;
            i = j;
        }
    }
    return i - start;
}

std::size_t skipSpace(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
}

} // namespace

std::optional<double> parseLeadingNumber(std::string_view text)
{
    const std::size_t start = skipSpace(text);
    const std::size_t len = numberPrefix(text, start, true);
    if (len == 0) return std::nullopt;
    const std::string number(text.substr(start, len));
    errno = 0;
    const double value = std::strtod(number.c_str(), nullptr);
    if (errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<std::int64_t> parseLeadingInteger(std::string_view text)
{
    const std::size_t start = skipSpace(text);
    const std::size_t len = numberPrefix(text, start, false);
    if (len == 0) return std::nullopt;
    const std::string number(text.substr(start, len));
    // strtoll saturates at the int64 range, which is what a huge value should mean here.
    return static_cast<std::int64_t>(std::strtoll(number.c_str(), nullptr, 10));
}
