#include "common/common.h"

#include <cstdio>

void appendJsonEscaped(std::string& out, std::string_view text)
{
    out.reserve(out.size() + text.size());
    for (const char c : text) {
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
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%g", value);
    out.append(buf, static_cast<std::size_t>(n));
}

std::string formatNumber(double value)
{
    std::string out;
    appendNumber(out, value);
    return out;
}
