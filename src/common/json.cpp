#include "common/common.h"

#include <cmath>
#include <cfloat>
#include <cstdio>

void appendJsonEscaped(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size();) {
        // A strict decoder rejects the whole text for one bad byte: each byte of an
        // invalid sequence becomes U+FFFD instead.
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            out += kReplacementCharacter;
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        const char c = text[i++];
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            // Other control bytes have no short escape; the clients never need them.
            if (static_cast<unsigned char>(c) >= 0x20) out += c;
        }
    }
}

std::string jsonEscape(std::string_view text)
{
    std::string out;
    appendJsonEscaped(out, text);
    return out;
}

void appendNumber(std::string& out, double value)
{
    // JSON has no NaN or infinity: whatever produced one, the text stays valid.
    if (std::isnan(value)) value = 0;
    else if (std::isinf(value)) value = value > 0 ? DBL_MAX : -DBL_MAX;
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%g", value);
    out.append(buf, static_cast<std::size_t>(n));
}

std::string formatNumber(double value)
{
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%g", value);
    return std::string(buf, static_cast<std::size_t>(n));
}
